#pragma once
// When the viewer last connected, on the session's clock: the one record of it, written by the
// session once per connection and read by two threads. The encoder thread takes each connection up
// (a key frame at once, of a picture grabbed since); the RTP sender drops every frame encoded
// before it, which went to no one. Kept twice, one copy per thread, the two writes once came in
// the order that let a warm encoder's key frame reach the sender before the sender knew of the
// connection: dropped as a frame from before it, the viewer stayed without a picture until it
// asked for another key frame. One write cannot come in the wrong order.
#include <atomic>
#include <cstdint>
#include <optional>

#include "media/captured_frame.hpp"

namespace molvex_host {

class ConnectionMark {
 public:
  using MonoTime = molvex_media::MonoTime;

  // The viewer has connected at `at`. The instant is stored before the count, so whoever sees the
  // new count sees this instant (or a later one).
  void set(MonoTime at) {
    at_.store(at.time_since_epoch().count());
    count_.fetch_add(1);
  }
  // Connections marked so far (0: none yet). Tells one connection from the next even when both
  // came at the same instant (a clock a test holds still).
  std::uint64_t count() const { return count_.load(); }
  std::optional<MonoTime> at() const {
    const auto at = at_.load();
    if (at == 0) return std::nullopt;
    return MonoTime(MonoTime::duration(at));
  }
  // Whether a frame encoded at `encoded_at` was encoded for the connected viewer: after the last
  // connection, never before the first.
  bool covers(MonoTime encoded_at) const {
    const auto at = at_.load();
    return at != 0 && encoded_at.time_since_epoch().count() >= at;
  }

 private:
  std::atomic<MonoTime::rep> at_{0};  // steady-clock ticks; 0 before the first connection
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace molvex_host
