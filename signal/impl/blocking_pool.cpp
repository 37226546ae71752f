/*
 * Holds one two-thread pool, built on first call and shared afterwards.
 */
#include "blocking_pool.hpp"

namespace molvex_signal {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace molvex_signal
