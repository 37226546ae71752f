#pragma once
// The client's coroutines await with this token: they get (error, result...) back instead of an
// exception, and handle every network failure as a value.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace molvex_signal {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace molvex_signal
