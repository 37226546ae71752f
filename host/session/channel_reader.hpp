#pragma once
// One reader task per data channel: takes the channel's events in order and posts them to the
// session. It stops taking events while the bytes it posted and the session has not yet taken
// exceed the channel's cap, or their count reaches kReaderMessageCap, so the SCTP receive window
// pushes back on the viewer instead of the session's queue growing without bound. A message weighs
// rtc::message_weight: an empty one still counts.
#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/session/session_events.hpp"
#include "platform/webrtc/data_channel.hpp"

namespace molvex_host {

inline constexpr std::size_t kFileChannelCap = 32u << 20;  // 32 MiB of file chunks in flight
inline constexpr std::size_t kCtrlChannelCap = 4u << 20;
inline constexpr std::size_t kInputChannelCap = 1u << 20;
// Events posted and not yet taken, per channel: above what the byte caps allow for file chunks.
inline constexpr std::size_t kReaderMessageCap = 4096;

std::size_t channel_cap(ChannelTag tag);

class ChannelReader : public std::enable_shared_from_this<ChannelReader> {
 public:
  // `executor` must be the session's strand: the reader and the session share the resume timer.
  ChannelReader(boost::asio::any_io_executor executor, std::shared_ptr<rtc::DataChannel> channel, ChannelTag tag,
                SessionEventSender sender, std::size_t cap);
  void start();
  // The session took an event of `bytes`: the reader resumes once under its caps again.
  void release(std::size_t bytes);
  // No further posts; the task ends with its channel.
  void stop();
  std::size_t pending() const { return pending_.load(); }

 private:
  boost::asio::awaitable<void> run();
  bool over_caps() const;

  std::shared_ptr<rtc::DataChannel> channel_;
  ChannelTag tag_;
  SessionEventSender sender_;
  std::size_t cap_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> pending_events_{0};
  std::atomic<bool> stopped_{false};
  boost::asio::steady_timer resume_;
};

}  // namespace molvex_host
