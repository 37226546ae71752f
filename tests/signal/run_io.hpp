/*
 * Runs a coroutine test body on a fresh io_context for at most a time limit and returns its value.
 * It also supplies assert macros that end the coroutine with co_return instead of returning from a
 * function. The body is spawned with use_future, so its result or exception arrives through a
 * future once run_for returns.
 */
#pragma once
// Runs a test body written as a coroutine on its own io_context, bounded in time.
#include <chrono>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace molvex_signal::testing {

template <class T>
T run_io(boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context ioc;
  auto result = boost::asio::co_spawn(ioc, std::move(body), boost::asio::use_future);
  // run_for returns when the body has finished and no work is left, or when the limit expires,
  // whichever comes first.
  ioc.run_for(limit);
  // A zero wait only checks readiness. If the body is still pending, the test records a failure,
  // stops the context and returns a default T, so T must be default-constructible.
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish in time";
    ioc.stop();
    if constexpr (!std::is_void_v<T>) return T{};
    else return;
  }
  // get rethrows any exception the coroutine ended with, so it reaches gtest as a test error.
  return result.get();
}

}  // namespace molvex_signal::testing

// gtest's ASSERT_* return from the function, which a coroutine may not: these co_return instead.
#define CO_ASSERT_TRUE(cond, ...)                                                   \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      ADD_FAILURE() << "expected true: " #cond " " __VA_OPT__(<<) __VA_ARGS__;       \
      co_return;                                                                    \
    }                                                                               \
  } while (0)
#define CO_ASSERT_FALSE(cond, ...)                                                  \
  do {                                                                              \
    if (cond) {                                                                     \
      ADD_FAILURE() << "expected false: " #cond " " __VA_OPT__(<<) __VA_ARGS__;      \
      co_return;                                                                    \
    }                                                                               \
  } while (0)
