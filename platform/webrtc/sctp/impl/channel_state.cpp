/*
 * Keeps one data channel's state behind one mutex: the handle side queues sends and pops received
 * events, while the SCTP side moves the channel through open, closing and closed, delivers
 * messages and drains the outgoing queue. Received events flow from deliver through push_locked
 * into events_ and out through pop_locked, counted both in queued_bytes_ and in the shared budget.
 * When the channel reaches its limit the association stops reading, and a pop that brings it back
 * below asks it to read again. Owner calls and the low-buffer callback run after the mutex is
 * released.
 */
#include "platform/webrtc/sctp/impl/channel_state.hpp"

#include <boost/asio/post.hpp>

namespace molvex_platform::webrtc::impl {

ChannelState::ChannelState(std::string label, DataChannelInit init, std::weak_ptr<ChannelOwner> owner,
                           std::shared_ptr<ReceiveBudget> budget)
    : label_(std::move(label)), init_(std::move(init)), owner_(std::move(owner)), budget_(std::move(budget)) {}

// Returns what this channel still holds to the shared budget and asks the association to read
// again if that takes the budget below its limit. After abandon() queued_bytes_ is already zero,
// so nothing is returned twice.
ChannelState::~ChannelState() {
  if (budget_ && budget_->remove(queued_bytes_))
    if (auto owner = owner_.lock()) owner->request_reading();
}

std::optional<std::uint16_t> ChannelState::stream_id() const {
  std::lock_guard lock(mutex_);
  return stream_id_;
}

DataChannelState ChannelState::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// All checks use counted_bytes, not the payload size. The result is an error string or nullopt,
// and the flush is requested only after the lock is released.
std::optional<std::string> ChannelState::send(std::uint32_t ppid, std::vector<std::byte> payload,
                                              std::size_t counted_bytes) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != DataChannelState::open) return std::string("data channel is not open");
    if (counted_bytes > peer_max_message_size_) return std::string("message too large");
    if (buffered_ + counted_bytes > DataChannel::kMaxBufferedBytes) return std::string("send queue full");
    outgoing_.push_back({ppid, std::move(payload), counted_bytes});
    buffered_ += counted_bytes;
  }
  if (auto owner = owner_.lock()) owner->request_flush();
  return std::nullopt;
}

bool ChannelState::association_fully_acknowledged() const {
  auto owner = owner_.lock();
  // With no owner left there is nothing unacknowledged to wait for, so this reports true.
  return !owner || owner->fully_acknowledged();
}

std::size_t ChannelState::buffered_amount() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

void ChannelState::set_buffered_amount_low(std::size_t threshold, std::function<void()> on_low) {
  std::lock_guard lock(mutex_);
  low_threshold_ = threshold;
  on_low_ = std::move(on_low);
}

// Calls made once closing has started return at once. A channel that has no stream ID yet closes
// here and hands its Closed event to any waiting reader; otherwise it only moves to closing, and
// the association's reset later ends it through mark_closed.
void ChannelState::close_from_handle() {
  std::optional<std::uint16_t> id;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DataChannelState::closing || state_ == DataChannelState::closed) return;
    id = stream_id_;
    if (!id) {
      // Never reached the wire: nothing to reset.
      state_ = DataChannelState::closed;
      closed_pushed_ = true;
      outgoing_.clear();
      buffered_ = 0;
      events_.push_back(ChannelClosed{});
    } else {
      state_ = DataChannelState::closing;
    }
  }
  if (!id) {
    // The lock is taken again because complete_reader needs a unique_lock it can release around
    // its post.
    std::unique_lock lock(mutex_);
    complete_reader(lock);
    return;
  }
  if (auto owner = owner_.lock()) owner->request_close(*id);
}

// Drops the queued events, their share of the budget and the low-buffer callback; later deliver
// and push_locked calls discard everything. Reading resumes if this channel had stopped it or if
// freeing its bytes brought the budget below its limit.
void ChannelState::abandon() {
  std::unique_lock lock(mutex_);
  abandoned_ = true;
  events_.clear();
  const bool freed = budget_ && budget_->remove(queued_bytes_);
  queued_bytes_ = 0;
  on_low_ = nullptr;
  bool was_blocking = reader_blocked_owner_ || freed;
  reader_blocked_owner_ = false;
  lock.unlock();
  if (was_blocking)
    if (auto owner = owner_.lock()) owner->request_reading();
}

std::optional<DataChannelEvent> ChannelState::pop_locked() {
  if (events_.empty()) {
    // Once Closed has been consumed and the queue is empty, every later pop yields ChannelEnd
    // instead of nothing.
    if (closed_pushed_) return ChannelEnd{};
    return std::nullopt;
  }
  DataChannelEvent event = std::move(events_.front());
  events_.pop_front();
  // The event's weight leaves both counters, and a budget crossing is recorded for
  // take_resume_locked.
  const std::size_t weight = message_weight(event);
  queued_bytes_ -= weight;
  if (budget_ && budget_->remove(weight)) budget_freed_ = true;
  return event;
}

// Whether the association, which may have stopped reading for this channel's queue or for the
// budget, must be asked to read again; clears both reasons.
bool ChannelState::take_resume_locked() {
  // Example: at 1,100,000 queued bytes (limit 1,048,576) the flag is set; popping a 100,000-byte
  // message leaves 1,000,000, below the limit, so the flag clears and a resume is reported.
  const bool below = reader_blocked_owner_ && queued_bytes_ < kReceiveQueueBytes;
  if (below) reader_blocked_owner_ = false;
  const bool resume = below || budget_freed_;
  budget_freed_ = false;
  return resume;
}

std::optional<DataChannelEvent> ChannelState::try_pop() {
  std::unique_lock lock(mutex_);
  auto event = pop_locked();
  const bool resume = take_resume_locked();
  lock.unlock();
  if (resume)
    if (auto owner = owner_.lock()) owner->request_reading();
  return event;
}

// Waits until an event or the closed state appears, or the time runs out, then pops without
// waiting. Another reader may take the event in between, so nullopt is possible either way.
std::optional<DataChannelEvent> ChannelState::wait_pop(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mutex_);
    event_ready_.wait_for(lock, wait, [&] { return !events_.empty() || closed_pushed_; });
  }
  return try_pop();
}

// Stores one handler. If an event is already queued it is posted at once; otherwise the next call
// that queues an event completes it.
void ChannelState::start_async_read(boost::asio::any_io_executor executor,
                                    boost::asio::any_completion_handler<void(DataChannelEvent)> handler) {
  std::unique_lock lock(mutex_);
  reader_ = std::move(handler);
  reader_executor_ = std::move(executor);
  complete_reader(lock);
}

// Hands the oldest event to a waiting asynchronous reader, posted to that reader's executor: run
// inline, a reader that reads again at once would nest every queued event inside the previous one.
void ChannelState::complete_reader(std::unique_lock<std::mutex>& lock) {
  // Wakes wait_pop callers even when no asynchronous reader is set.
  event_ready_.notify_all();
  if (!reader_) return;
  auto event = pop_locked();
  if (!event) return;
  auto handler = std::move(*reader_);
  reader_.reset();
  auto executor = std::move(reader_executor_);
  reader_executor_ = {};
  const bool resume = take_resume_locked();
  lock.unlock();
  boost::asio::post(executor, [handler = std::move(handler), event = std::move(*event)]() mutable {
    std::move(handler)(std::move(event));
  });
  if (resume)
    if (auto owner = owner_.lock()) owner->request_reading();
  // Retaken because the caller's unique_lock still expects to own the mutex.
  lock.lock();
}

void ChannelState::set_stream_id(std::uint16_t id) {
  std::lock_guard lock(mutex_);
  stream_id_ = id;
}

void ChannelState::set_peer_max_message_size(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  peer_max_message_size_ = bytes;
}

void ChannelState::mark_open() {
  std::unique_lock lock(mutex_);
  // Only a connecting channel opens, and the Opened event weighs nothing in either byte count.
  if (state_ != DataChannelState::connecting) return;
  state_ = DataChannelState::open;
  push_locked(ChannelOpened{}, 0);
  complete_reader(lock);
}

void ChannelState::mark_closing() {
  std::lock_guard lock(mutex_);
  if (state_ == DataChannelState::connecting || state_ == DataChannelState::open) state_ = DataChannelState::closing;
}

void ChannelState::mark_closed() {
  std::unique_lock lock(mutex_);
  // closed_pushed_ makes this run once. Closed goes straight onto the queue without weight, so it
  // is queued even after abandon() and is never counted against the budget.
  if (closed_pushed_) return;
  state_ = DataChannelState::closed;
  outgoing_.clear();
  buffered_ = 0;
  closed_pushed_ = true;
  events_.push_back(ChannelClosed{});
  complete_reader(lock);
}

void ChannelState::deliver(DataChannelEvent event) {
  std::unique_lock lock(mutex_);
  // Messages are dropped once the handle has abandoned the channel or Closed is queued. Reaching
  // the channel limit sets reader_blocked_owner_, which over_receive_limit reports and a later pop
  // clears.
  if (abandoned_ || closed_pushed_) return;
  std::size_t bytes = message_weight(event);
  push_locked(std::move(event), bytes);
  if (queued_bytes_ >= kReceiveQueueBytes) reader_blocked_owner_ = true;
  complete_reader(lock);
}

void ChannelState::push_locked(DataChannelEvent event, std::size_t bytes) {
  if (abandoned_) return;
  events_.push_back(std::move(event));
  queued_bytes_ += bytes;
  if (budget_) budget_->add(bytes);
}

bool ChannelState::over_receive_limit() const {
  std::lock_guard lock(mutex_);
  return !abandoned_ && queued_bytes_ >= kReceiveQueueBytes;
}

void ChannelState::push_control(OutgoingMessage message) {
  std::lock_guard lock(mutex_);
  outgoing_.push_back(std::move(message));
}

OutgoingMessage* ChannelState::front_outgoing() {
  std::lock_guard lock(mutex_);
  return outgoing_.empty() ? nullptr : &outgoing_.front();
}

// The low callback fires only when this pop crosses the threshold. Example: with a threshold of
// 1000 and 1500 buffered, a 600-byte pop leaves 900 and fires; a further pop from 900 does not.
// The callback is copied so it runs outside the lock.
void ChannelState::pop_outgoing() {
  std::function<void()> fire;
  {
    std::lock_guard lock(mutex_);
    if (outgoing_.empty()) return;
    std::size_t before = buffered_;
    buffered_ -= outgoing_.front().counted_bytes;
    outgoing_.pop_front();
    if (before > low_threshold_ && buffered_ <= low_threshold_) fire = on_low_;
  }
  if (fire) fire();
}

bool ChannelState::outgoing_empty() const {
  std::lock_guard lock(mutex_);
  return outgoing_.empty();
}

bool ChannelState::ack_pending() const {
  std::lock_guard lock(mutex_);
  return ack_pending_;
}

void ChannelState::set_ack_pending(bool pending) {
  std::lock_guard lock(mutex_);
  ack_pending_ = pending;
}

}  // namespace molvex_platform::webrtc::impl
