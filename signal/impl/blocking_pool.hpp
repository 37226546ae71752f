#pragma once
#include <boost/asio/thread_pool.hpp>

namespace molvex_signal {

// A small pool for blocking work (proxy detection may start a subprocess) that must stay off the
// asynchronous runtime's workers.
boost::asio::thread_pool& blocking_pool();

}  // namespace molvex_signal
