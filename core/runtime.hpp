#pragma once
// The multi-thread asynchronous runtime every core task runs on: an Asio thread pool.
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace molvex_core {

class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  // Stops the pool and joins its threads; handlers still queued are destroyed, not run.
  ~Runtime();
  // The same stop and join, ahead of destruction, so that several pools which post to each other
  // can all stop before any is destroyed. Calling it again does nothing.
  void stop();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace molvex_core
