#include "core/runtime.hpp"

namespace molvex_core {

Runtime::Runtime(std::size_t threads) : pool_(threads) {}

Runtime::~Runtime() {
  pool_.stop();
  pool_.join();
}

}  // namespace molvex_core
