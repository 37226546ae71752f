#include "platform/webrtc/impl/ice_socket_sends.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/base/clock.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::size_t kSentHeadBytes = 20;

std::atomic<std::uint64_t> g_refused_reported_sent{0};

// The first bytes of what the vectors hold (num_vectors -1: up to a vector with no buffer).
std::size_t sent_head(const GOutputVector* vectors, gint num_vectors, std::uint8_t* out, std::size_t want, gsize* total) {
  std::size_t have = 0;
  *total = 0;
  for (gint i = 0; vectors != nullptr && (num_vectors < 0 ? vectors[i].buffer != nullptr : i < num_vectors); ++i) {
    const std::size_t take = std::min(want - have, static_cast<std::size_t>(vectors[i].size));
    if (take > 0) std::memcpy(out + have, vectors[i].buffer, take);
    have += take;
    *total += vectors[i].size;
  }
  return have;
}

// A STUN request (class bits clear, the magic cookie): what libnice sends again on its timers.
bool is_stun_request(const std::uint8_t* head, std::size_t length) {
  return length >= kSentHeadBytes && (head[0] & 0xC0) == 0 && (head[0] & 0x01) == 0 && (head[1] & 0x10) == 0 &&
         head[4] == 0x21 && head[5] == 0x12 && head[6] == 0xA4 && head[7] == 0x42;
}

// TURN's methods libnice sends to a server: Allocate, Refresh, CreatePermission, ChannelBind.
bool is_turn_method(std::uint8_t method) { return method == 0x3 || method == 0x4 || method == 0x8 || method == 0x9; }

// A refusal from the kernel that says nothing about the way to the peer: a local firewall (EPERM,
// EACCES), no memory or buffer space for the moment (ENOMEM, ENOBUFS; GLib names the latter only
// by its text).
bool refused_for_now(const GError* error) {
  if (error == nullptr || error->domain != G_IO_ERROR) return false;
  if (error->code == G_IO_ERROR_PERMISSION_DENIED || error->code == G_IO_ERROR_NO_SPACE) return true;
  return error->code == G_IO_ERROR_FAILED && error->message != nullptr &&
         g_str_has_suffix(error->message, g_strerror(ENOBUFS));
}

using GlibSendMessage = gssize (*)(GSocket*, GSocketAddress*, GOutputVector*, gint, GSocketControlMessage**, gint, gint,
                               GCancellable*, GError**);

// GLib's own, next after ours in the lookup order; GLib's newer entry point where that fails.
gssize glib_send_message(GSocket* socket, GSocketAddress* address, GOutputVector* vectors, gint num_vectors,
                         GSocketControlMessage** messages, gint num_messages, gint flags, GCancellable* cancellable,
                         GError** error) {
  static const GlibSendMessage next = reinterpret_cast<GlibSendMessage>(dlsym(RTLD_NEXT, "g_socket_send_message"));
  if (next != nullptr) return next(socket, address, vectors, num_vectors, messages, num_messages, flags, cancellable, error);
  gsize written = 0;
  const GPollableReturn result =
      g_socket_send_message_with_timeout(socket, address, vectors, num_vectors, messages, num_messages, flags,
                                         g_socket_get_blocking(socket) ? -1 : 0, &written, cancellable, error);
  if (result == G_POLLABLE_RETURN_WOULD_BLOCK) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "Error sending message: would block");
  }
  return result == G_POLLABLE_RETURN_OK ? static_cast<gssize>(written) : -1;
}

}  // namespace

// The sockets whose TURN requests are noted, and their notes.
struct SendWatch {
  static SendWatch& get() {
    static SendWatch* watch = new SendWatch();  // never destroyed: sends may come during exit
    return *watch;
  }
  void note(int fd, const sockaddr_in& to, std::uint8_t method, const std::uint8_t* id) {
    TurnRequestsSent::Sent sent{fd, to, method, {}, molvex_core::now_ms()};
    std::memcpy(sent.id.data(), id, sent.id.size());
    std::lock_guard lock(mutex);
    for (TurnRequestsSent* log : logs) {
      if ((log->fd_ == fd || log->fd_ == TurnRequestsSent::kAnySocket) && log->add(sent) && log->on_new_) {
        log->on_new_(*log, to, method);
      }
    }
  }

  std::mutex mutex;
  std::vector<TurnRequestsSent*> logs;
  std::atomic<std::size_t> watched{0};
};

TurnRequestsSent::TurnRequestsSent(int fd, NewTransaction on_new) : fd_(fd), on_new_(std::move(on_new)) {
  SendWatch& watch = SendWatch::get();
  std::lock_guard lock(watch.mutex);
  watch.logs.push_back(this);
  watch.watched = watch.logs.size();
}

TurnRequestsSent::~TurnRequestsSent() {
  SendWatch& watch = SendWatch::get();
  std::lock_guard lock(watch.mutex);
  std::erase(watch.logs, this);
  watch.watched = watch.logs.size();
}

bool TurnRequestsSent::add(const Sent& sent) {
  for (const Sent& s : sent_) {
    if (s.id == sent.id) return false;  // a retransmission
  }
  if (sent_.size() == kMax) sent_.pop_front();
  sent_.push_back(sent);
  return true;
}

void TurnRequestsSent::adopt(const TurnRequestsSent& earlier) {
  SendWatch& watch = SendWatch::get();
  std::lock_guard lock(watch.mutex);
  for (const Sent& sent : earlier.sent_) {
    if (sent.fd == fd_) add(sent);
  }
}

bool TurnRequestsSent::sent(std::uint8_t method, const TurnTransactionId& id) const {
  SendWatch& watch = SendWatch::get();
  std::lock_guard lock(watch.mutex);
  return std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.method == method && s.id == id; });
}

std::size_t TurnRequestsSent::run(const sockaddr_in& server, std::uint8_t method, std::uint64_t gap_ms,
                                  const std::optional<TurnTransactionId>& after) const {
  SendWatch& watch = SendWatch::get();
  std::lock_guard lock(watch.mutex);
  return run_held(server, method, gap_ms, after);
}

std::size_t TurnRequestsSent::run_held(const sockaddr_in& server, std::uint8_t method, std::uint64_t gap_ms,
                                       const std::optional<TurnTransactionId>& after) const {
  std::size_t count = 0;
  std::optional<std::uint64_t> later;  // when the next newer one of the run went
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
    if (it->method != method || it->to.sin_addr.s_addr != server.sin_addr.s_addr || it->to.sin_port != server.sin_port) {
      continue;
    }
    if ((after && it->id == *after) || (later && *later - it->at_ms > gap_ms)) break;
    later = it->at_ms;
    ++count;
  }
  return count;
}

std::uint64_t refused_requests_reported_sent() { return g_refused_reported_sent.load(); }

}  // namespace molvex_platform::webrtc

using molvex_platform::webrtc::SendWatch;

// Takes the place of GLib's for the whole process (see the header); behaves as GLib's does but for
// the two cases it is here for.
extern "C" gssize g_socket_send_message(GSocket* socket, GSocketAddress* address, GOutputVector* vectors,
                                        gint num_vectors, GSocketControlMessage** messages, gint num_messages,
                                        gint flags, GCancellable* cancellable, GError** error) {
  namespace w = molvex_platform::webrtc;
  std::uint8_t head[w::kSentHeadBytes];
  gsize total = 0;
  const std::size_t length = w::sent_head(vectors, num_vectors, head, sizeof head, &total);
  // Noted before it leaves, so what a watch does about it (a kernel filter) meets its answer.
  sockaddr_in to{};
  if (SendWatch::get().watched.load() > 0 && w::is_stun_request(head, length) && head[0] == 0 &&
      w::is_turn_method(head[1]) && address != nullptr &&
      g_socket_address_to_native(address, &to, sizeof to, nullptr) && to.sin_family == AF_INET) {
    SendWatch::get().note(g_socket_get_fd(socket), to, head[1], head + 8);
  }
  GError* failure = nullptr;
  const gssize sent = w::glib_send_message(socket, address, vectors, num_vectors, messages, num_messages, flags,
                                           cancellable, &failure);
  if (sent < 0 && w::refused_for_now(failure) && w::is_stun_request(head, length)) {
    g_error_free(failure);
    ++w::g_refused_reported_sent;
    return static_cast<gssize>(total);  // lost on the way, as far as libnice can tell
  }
  if (failure != nullptr) g_propagate_error(error, failure);
  return sent;
}
