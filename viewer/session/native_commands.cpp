/*
 * Implements the page's native commands. Each command looks up the caller's session through the
 * manager and checks its arguments. It then either changes render-side state or sends on one of
 * the session's data channels under the session's send mutex. Channel sends share find_channel and
 * send_on. A file send streams a picked file in fixed pieces while keeping the channel queue near
 * a mark. Blocking waits poll the buffered amount every millisecond against a deadline.
 */
#include "viewer/session/native_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "platform/glview/picture_view.hpp"
#include "viewer/layout.hpp"
#include "viewer/session/native_stats.hpp"
#include "viewer/session/quality_choice.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {
namespace {

std::optional<double> number(const Json& v, const char* key) {
  // A non-object, a missing key or a non-number value all read as absent.
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::variant<std::shared_ptr<rtc::DataChannel>, std::string> find_channel(NativeSessionState& s,
                                                                          const std::string& label) {
  std::shared_lock lock(s.channels_mutex);
  auto it = s.channels.find(label);
  // The map is read under a shared lock; the returned shared pointer keeps the channel usable
  // after the lock is released.
  if (it == s.channels.end()) return fmt::format("通道 {} 不存在", label);
  return it->second;
}

// A header value with any byte outside tab and 32..126 counts as no label at all.
std::string channel_label(const std::optional<std::string>& header) {
  if (!header) return {};
  // For example, "ctrl\n" becomes the empty label because of the newline; tab is the only control
  // byte allowed.
  for (unsigned char c : *header)
    if (c != '\t' && (c < 32 || c > 126)) return {};
  return *header;
}

// Waits, bounded, until SCTP has taken all but kDcDrainTo bytes of the channel's queue.
void wait_drained(const rtc::DataChannel& ch) {
  const auto until = std::chrono::steady_clock::now() + kDcDrainWait;
  // Ends when the queue falls to kDcDrainTo, when the channel leaves the open state, or after 200
  // ms, whichever comes first; the caller is not told which.
  while (ch.buffered_amount() > kDcDrainTo && ch.state() == rtc::DataChannelState::open &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits until the channel's queue is at or below `mark`, at most until `until`; false when it did
// not get there.
bool wait_queue_below(const rtc::DataChannel& ch, std::size_t mark, std::chrono::steady_clock::time_point until) {
  // A queue already at or below the mark returns true at once, without checking the channel state.
  while (ch.buffered_amount() > mark) {
    if (ch.state() != rtc::DataChannelState::open || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads exactly `out.size()` bytes at `offset`; an error text otherwise (a file cut short too).
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so the loop resumes at offset + done; EINTR is
    // retried.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    // Zero bytes means the file ended before the range was filled.
    if (n == 0) return std::string("文件变短了");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

template <class Send>
CommandResult send_on(NativeSessionState& s, const std::string& label, Send send, bool drain = false) {
  auto channel = find_channel(s, label);
  if (auto* e = std::get_if<std::string>(&channel)) return *e;
  auto& ch = std::get<std::shared_ptr<rtc::DataChannel>>(channel);
  {
    // Only the send holds send_mutex. All messages of one call go out together, and the drain wait
    // below blocks no other sender.
    std::lock_guard lock(s.send_mutex);
    if (auto error = send(*ch)) return fmt::format("发送失败：{}", *error);
  }
  if (drain) wait_drained(*ch);
  // On success, the answer is the channel's buffered amount after the send and any drain.
  return Json(ch->buffered_amount());
}

}  // namespace

CommandResult native_attach(NativeManager& mgr, const std::string& label) {
  auto session = mgr.session_of_caller(label);
  if (auto* e = std::get_if<std::string>(&session)) return *e;
  // A lookup error comes back as its text; otherwise the answer is attach's own result.
  return std::get<SessionPtr>(session)->state()->page.attach();
}

CommandResult native_layout(NativeManager& mgr, const std::string& label, const Json& v) {
  auto session = mgr.session_of_caller(label);
  if (auto* e = std::get_if<std::string>(&session)) return *e;
  auto x = number(v, "x"), y = number(v, "y"), w = number(v, "w"), h = number(v, "h");
  auto vw = number(v, "vw"), vh = number(v, "vh");
  // All six of these must be numbers; only dpr has a default, 1.
  if (!x || !y || !w || !h || !vw || !vh) return std::string("布局参数无效");
  const double dpr = number(v, "dpr").value_or(1.0);
  // visible is true unless given as boolean false, and original is false unless given as boolean
  // true; values of other types are ignored.
  const bool visible = !(v.contains("visible") && v["visible"].is_boolean() && !v["visible"].get<bool>());
  const bool original = v.contains("original") && v["original"].is_boolean() && v["original"].get<bool>();
  // Finiteness is checked after narrowing to float: 1e300 is finite as a double but not as a float.
  auto layout = make_layout(*x, *y, *w, *h, *vw, *vh, dpr, visible, original);
  if (!layout) return std::string("布局参数无效");
  // Debug only: the page's box is what the picture must fill (the window tests read it back).
  molvex_core::log::debug("molvex::native", "[viewer] 页面布局 {} x={} y={} w={} h={} vw={} vh={} dpr={} visible={} original={}",
                          label, layout->x, layout->y, layout->w, layout->h, layout->vw, layout->vh, layout->dpr,
                          layout->visible, layout->original);

  auto& state = *std::get<SessionPtr>(session)->state();
  // A session without video accepts the layout, drops it, and still answers null.
  if (state.video) render_set_layout(*state.video, *layout);
  return Json(nullptr);
}

CommandResult native_close(NativeManager& mgr, const std::string& label) {
  // close_session runs for any viewer label, without first looking up a session.
  if (!is_viewer_label(label)) return std::string("禁止访问");
  mgr.close_session(label, std::nullopt);
  return Json(nullptr);
}

CommandResult native_lat(NativeManager& mgr, const std::string& label, std::optional<bool> on,
                         std::optional<std::vector<float>> probe) {
  // The numbers arrive narrowed to float: 1e300 from the page is infinity here. Such a region is
  // refused before anything is applied (the render thread would only clamp it).
  if (probe && !std::all_of(probe->begin(), probe->end(), [](float f) { return std::isfinite(f); })) {
    return std::string("布局参数无效");
  }
  auto session = mgr.session_of_caller(label);
  if (auto* e = std::get_if<std::string>(&session)) return *e;
  auto& state = *std::get<SessionPtr>(session)->state();
  Json out = Json::array();
  if (!state.video) return out;
  // A probe list of any length other than four, such as an empty one, clears the region.
  if (probe) {
    std::optional<ProbeRegion> region;
    if (probe->size() == 4) region = ProbeRegion{(*probe)[0], (*probe)[1], (*probe)[2], (*probe)[3]};
    render_set_probe_region(*state.video, region);
  }
  // The region is set before the probe is switched, and samples are read after both.
  if (on) render_set_latency_probe(*state.video, *on);
  for (const LatencyReading& r : render_latency_samples(*state.video)) {
    // Samples with neither a capture time nor a brightness are not returned.
    if (!r.probe || (!r.probe->capture_valid && !r.probe->brightness_valid)) continue;
    Json s = Json::object();
    s["capture"] = r.probe->capture_valid ? r.probe->capture_ms : 0;
    s["recv"] = r.received_ms;
    s["assembled"] = r.assembled_ms;
    s["decoded"] = r.decoded_ms;
    s["presented"] = r.presented_ms;
    s["probe"] = r.probe->brightness_valid ? Json(r.probe->brightness) : Json(nullptr);
    s["est"] = r.estimated;
    out.push_back(std::move(s));
  }
  return out;
}

CommandResult native_stats(NativeManager& mgr, const std::string& label) {
  auto session = mgr.session_of_caller(label);
  if (auto* e = std::get_if<std::string>(&session)) return *e;
  return native_stats_list(*std::get<SessionPtr>(session)->state());
}

CommandResult native_dc_send(NativeManager& mgr, const std::string& label, const std::string& ch,
                             const std::string& text) {
  // The size check runs before the session lookup, so an oversized text is refused whoever calls.
  if (text.size() > kMaxDcText) return std::string("消息过大");
  auto session = mgr.session_of_caller(label);
  if (auto* e = std::get_if<std::string>(&session)) return *e;
  auto& state = *std::get<SessionPtr>(session)->state();
  // A "ctrl" text from which chosen_frame_rate reads a rate also updates the video's stream rate
  // before the text is sent.
  if (ch == "ctrl" && state.video)
    if (auto fps = chosen_frame_rate(text)) state.video->stream_fps.store(*fps);
  return send_on(state, ch, [&](rtc::DataChannel& c) { return c.send_text(text); });
}

CommandResult native_dc_send_bin(NativeManager& mgr, const std::string& label,
                                 std::optional<std::span<const std::uint8_t>> body,
                                 const std::optional<std::string>& channel_header) {
  auto session = mgr.session_of_caller(label);
  if (auto* e = std::get_if<std::string>(&session)) return *e;
  // An invalid header gives the empty label, which find_channel looks up like any other.
  const std::string ch = channel_label(channel_header);
  if (!body) return std::string("需要二进制请求体");
  if (body->size() > kMaxDcBinary) return std::string("一次发送的数据过大");
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(body->data()), body->size());
  return send_on(*std::get<SessionPtr>(session)->state(), ch, [&](rtc::DataChannel& c) -> std::optional<std::string> {
    // All or nothing as far as the queue can tell: a body that does not fit is refused whole.
    if (c.buffered_amount() + bytes.size() > rtc::DataChannel::kMaxBufferedBytes) return std::string("send queue full");
    // An empty body still goes out as one empty message.
    if (bytes.empty()) return c.send_binary(bytes);
    // A 40000-byte body goes out as 16384, 16384 and 7232 bytes.
    for (std::size_t off = 0; off < bytes.size(); off += kDcBinaryPiece) {
      if (auto error = c.send_binary(bytes.subspan(off, std::min(kDcBinaryPiece, bytes.size() - off)))) return error;
    }
    return std::nullopt;
  }, /*drain=*/true);
}

CommandResult native_dc_buffered(NativeManager& mgr, const std::string& label, const std::string& ch) {
  auto session = mgr.session_of_caller(label);
  if (auto* e = std::get_if<std::string>(&session)) return *e;
  auto channel = find_channel(*std::get<SessionPtr>(session)->state(), ch);
  // A missing channel answers 0 rather than an error.
  if (std::holds_alternative<std::string>(channel)) return Json(0);
  return Json(std::get<std::shared_ptr<rtc::DataChannel>>(channel)->buffered_amount());
}

std::optional<std::uint64_t> json_count(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    // 2^53 bounds the range in which every whole number is exact in a double, as the page's
    // numbers are.
    if (n <= (std::uint64_t{1} << 53)) return n;
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    // Negative integers are refused.
    if (n >= 0 && n <= (std::int64_t{1} << 53)) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (!v->is_number_float()) return std::nullopt;
  const double d = v->get<double>();
  // NaN fails every comparison, so the negated test refuses it. 3.0 gives 3, 3.5 and -1.0 give
  // none, and -0.0 gives 0.
  if (!(d >= 0 && d <= 9007199254740992.0) || std::floor(d) != d) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

CommandResult native_dc_send_file(NativeManager& mgr, const std::string& label, const std::string& ch,
                                  const FileRange& range) {
  auto session = mgr.session_of_caller(label);
  if (auto* e = std::get_if<std::string>(&session)) return *e;
  // size - offset is computed only once offset <= size is known, so it cannot wrap. For example,
  // size 100, offset 90 and length 20 fail because 20 > 10; a length of 0 passes.
  if (!range.size || !range.offset || !range.length || *range.length > kMaxDcFileRange ||
      *range.offset > *range.size || *range.length > *range.size - *range.offset)
    return std::string("文件范围无效");
  // The framing texts obey the same limit as native_dc_send.
  if ((range.start && range.start->size() > kMaxDcText) || (range.end && range.end->size() > kMaxDcText))
    return std::string("消息过大");
  const std::uint64_t size = *range.size, offset = *range.offset, length = *range.length;
  // The file is found among the window's picks by name and current size, never by a path from the
  // page.
  auto path = mgr.chosen_files().find(label, range.name, size);
  if (!path) {
    // The page reads it and carries its bytes instead, at a fraction of the rate.
    molvex_core::log::info("molvex::native", "[viewer] {} 不是本窗口选中或拖入的文件，由页面读取", range.name);
    return std::string(kDcFileNotChosen);
  }
  auto channel = find_channel(*std::get<SessionPtr>(session)->state(), ch);
  if (auto* e = std::get_if<std::string>(&channel)) return *e;
  auto& c = *std::get<std::shared_ptr<rtc::DataChannel>>(channel);

  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  // Every failure from here to the stat check answers kDcFileNotChosen, so the page reads the file
  // itself; nothing has been sent yet.
  if (fd < 0) return std::string(kDcFileNotChosen);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The opened file is checked again, since it may have changed after find: it must still be a
  // regular file of the given size.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
    return std::string(kDcFileNotChosen);

  auto& state = *std::get<SessionPtr>(session)->state();
  bool started = false, ended = false;
  // start goes out before any byte of the range, and its lock is released before the loop begins.
  if (range.start) {
    std::lock_guard lock(state.send_mutex);
    if (auto error = c.send_text(*range.start)) return fmt::format("发送失败：{}", *error);
    started = true;
  }
  std::uint64_t sent = 0;
  std::vector<std::byte> piece;
  // Once the queue is full the call ends by this time, whatever it sent: a narrow link takes pieces
  // one by one as fast as the call waits for room, and the page must hear from it (progress, a
  // cancel) well before the whole range went.
  const auto until = std::chrono::steady_clock::now() + kDcDrainWait;
  while (sent < length) {
    // A closed channel is an error. A deadline reached while the channel is still open ends the
    // loop with what was sent so far.
    if (!wait_queue_below(c, kDcFileQueueMark, until)) {
      if (c.state() != rtc::DataChannelState::open) return std::string("发送失败：通道已关闭");
      break;  // the peer holds back: the page waits for the low mark and asks for the rest
    }
    // The last piece is shorter; for example, 20000 bytes left go as 16384, then 3616.
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kDcBinaryPiece, length - sent)));
    if (auto error = read_at(fd, offset + sent, piece)) return fmt::format("读取文件失败：{}", *error);
    // The lock is taken per piece, so other senders can slip messages in between pieces.
    std::lock_guard lock(state.send_mutex);
    if (auto error = c.send_binary(piece)) return fmt::format("发送失败：{}", *error);
    sent += piece.size();
  }
  // end goes only when the sent bytes reach the file's end. For a 20 MiB file, offset 16 MiB with
  // length 4 MiB sends it, while an earlier range does not. A zero-length range at offset equal to
  // size sends it at once.
  if (range.end && offset + sent == size) {
    std::lock_guard lock(state.send_mutex);
    if (auto error = c.send_text(*range.end)) return fmt::format("发送失败：{}", *error);
    ended = true;
  }
  Json out = Json::object();
  // sent counts from the offset, and buffered is read after the loop.
  out["sent"] = sent;
  out["buffered"] = c.buffered_amount();
  out["started"] = started;
  out["ended"] = ended;
  return out;
}

}  // namespace molvex_viewer
