#pragma once
// The session's queues between threads and its one awaiting reader (on the session's strand).
#include "core/mpsc_queue.hpp"

namespace molvex_host {

template <class T>
using EventFifo = molvex_core::MpscQueue<T>;

}  // namespace molvex_host
