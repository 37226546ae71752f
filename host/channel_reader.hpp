#pragma once
// One reader task per data channel: takes the channel's events in order and posts them to the
// session. It stops taking events while the bytes it posted and the session has not yet taken
// exceed the channel's cap, so the SCTP receive window pushes back on the viewer instead of the
// session's queue growing without bound.
#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/session_events.hpp"
#include "platform/webrtc/data_channel.hpp"

namespace molvex_host {

inline constexpr std::size_t kFileChannelCap = 32u << 20;  // 32 MiB of file chunks in flight
inline constexpr std::size_t kCtrlChannelCap = 4u << 20;
inline constexpr std::size_t kInputChannelCap = 1u << 20;

std::size_t channel_cap(ChannelTag tag);

class ChannelReader : public std::enable_shared_from_this<ChannelReader> {
 public:
  // `executor` must be the session's strand: the reader and the session share the resume timer.
  ChannelReader(boost::asio::any_io_executor executor, std::shared_ptr<rtc::DataChannel> channel, ChannelTag tag,
                SessionEventSender sender, std::size_t cap);
  void start();
  // The session took an event of `bytes`: the reader resumes once under its cap again.
  void release(std::size_t bytes);
  // No further posts; the task ends with its channel.
  void stop();
  std::size_t pending() const { return pending_.load(); }

 private:
  boost::asio::awaitable<void> run();

  std::shared_ptr<rtc::DataChannel> channel_;
  ChannelTag tag_;
  SessionEventSender sender_;
  std::size_t cap_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> stopped_{false};
  boost::asio::steady_timer resume_;
};

// Bytes an event weighs against the cap: its message size.
std::size_t event_bytes(const rtc::DataChannelEvent& event);

}  // namespace molvex_host
