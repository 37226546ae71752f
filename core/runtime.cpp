/*
 * Owns the thread pool; destruction and stop both stop, then join it.
 */
#include "core/runtime.hpp"

namespace molvex_core {

Runtime::Runtime(std::size_t threads) : pool_(threads) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  pool_.stop();
  pool_.join();
}

}  // namespace molvex_core
