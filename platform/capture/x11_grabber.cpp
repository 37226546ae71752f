#include "platform/capture/x11_grabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "platform/capture/bgrx_to_nv12.hpp"
#include "platform/display/x11_monitors.hpp"
#include "platform/xdisplay/x_connection.hpp"

namespace molvex_platform::capture {

struct X11Grabber::State {
  std::unique_ptr<xdisplay::XConnection> connection;
  XShmSegmentInfo shm{};
  bool shm_attached = false;
  XImage* image = nullptr;
  std::unique_ptr<BgrxToNv12> converter;
  ShareableDisplay display;
  StreamConfig config;
  Damage damage = 0;
  int damage_event = 0;
  // Where the monitor was drawn on since the last grab, as reported (picture coordinates).
  RectSet drawn;
  // The last grabs, oldest first: what each took anew (nothing listed: all of it).
  struct Grabbed {
    std::uint64_t serial = 0;
    bool whole = false;
    std::vector<PixelRect> rects;
  };
  std::deque<Grabbed> history;
  X11Grabber::GrabCost cost;  // of the last grab

  ~State() {
    if (connection && !connection->broken()) {
      if (damage) XDamageDestroy(connection->get(), damage);
    }
    if (connection && shm_attached && !connection->broken()) XShmDetach(connection->get(), &shm);
    if (image) {
      image->data = nullptr;  // the shared segment is not Xlib's to free
      XDestroyImage(image);
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    connection.reset();
  }
};

namespace {

bool is_bgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
         image->blue_mask == 0xff && image->byte_order == LSBFirst;
}

}  // namespace

std::unique_ptr<X11Grabber> X11Grabber::create(const std::string& display_name, const ShareableDisplay& display,
                                               const StreamConfig& config, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return nullptr;
  };
  if (display.width == 0 || display.height == 0 || config.width < 2 || config.height < 2) {
    return fail("抓屏尺寸无效");
  }
  auto state = std::make_unique<State>();
  state->display = display;
  state->config = config;
  std::string open_error;
  state->connection = xdisplay::XConnection::open(display_name, &open_error);
  if (!state->connection) return fail(open_error);
  Display* dpy = state->connection->get();
  if (!XShmQueryExtension(dpy)) return fail("X 服务器不支持 MIT-SHM");

  int screen = DefaultScreen(dpy);
  state->image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, nullptr,
                                 &state->shm, display.width, display.height);
  if (!state->image) return fail("XShmCreateImage 失败");
  if (!is_bgrx(state->image)) return fail(fmt::format("不支持的像素格式（{} 位）", state->image->bits_per_pixel));
  std::size_t bytes = std::size_t(state->image->bytes_per_line) * state->image->height;
  state->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (state->shm.shmid < 0) return fail("shmget 失败");
  state->shm.shmaddr = static_cast<char*>(shmat(state->shm.shmid, nullptr, 0));
  if (state->shm.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(state->shm.shmid, IPC_RMID, nullptr);
    return fail("shmat 失败");
  }
  // Touched now, while the session is still being set up: the pages exist before the first grab,
  // which otherwise pays for faulting in and zeroing the whole segment in the X server and again
  // here (some 70 ms and 50 ms on a busy machine) just when the first picture is wanted.
  std::memset(state->shm.shmaddr, 0, bytes);
  state->image->data = state->shm.shmaddr;
  state->shm.readOnly = False;
  XShmAttach(dpy, &state->shm);
  XSync(dpy, False);
  // Marked for removal at once: the segment goes away with its last user even if we crash.
  shmctl(state->shm.shmid, IPC_RMID, nullptr);
  if (auto x_error = state->connection->take_error()) return fail("XShmAttach 失败：" + *x_error);
  state->shm_attached = true;

  state->converter = BgrxToNv12::create(display.width, display.height, config.width, config.height, config.bt709);
  if (!state->converter) return fail("sws_getContext 失败");
  return std::unique_ptr<X11Grabber>(new X11Grabber(std::move(state)));
}

X11Grabber::X11Grabber(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Grabber::~X11Grabber() = default;

namespace {

// Grabs this many times back are remembered: enough for the pictures the stream lends out.
constexpr std::size_t kGrabHistory = 16;
// A picture says what changed since this many pictures before it (the encoder may have missed some).
constexpr std::size_t kOriginBases = 4;

void copy_rect(const PixelBuffer& from, PixelBuffer& to, const PixelRect& r) {
  const std::size_t stride = to.stride();
  std::uint8_t* y = to.y();
  std::uint8_t* uv = to.uv();
  for (std::uint32_t row = r.y; row < r.bottom(); ++row) {
    std::copy_n(from.y() + stride * row + r.x, r.width, y + stride * row + r.x);
  }
  for (std::uint32_t row = r.y / 2; row < (r.bottom() + 1) / 2; ++row) {
    std::copy_n(from.uv() + stride * row + r.x, r.width, uv + stride * row + r.x);
  }
}

// What changed after the grab numbered `serial` up to the last one remembered; none when that grab
// is forgotten or a whole grab came since.
std::optional<RectSet> changed_after(const std::deque<X11Grabber::State::Grabbed>& history, std::uint64_t serial,
                                     std::size_t limit) {
  auto it = std::find_if(history.begin(), history.end(), [&](const auto& g) { return g.serial == serial; });
  if (serial == 0 || it == history.end()) return std::nullopt;
  RectSet changed(limit);
  for (++it; it != history.end(); ++it) {
    if (it->whole) return std::nullopt;
    changed.add(it->rects);
  }
  return changed;
}

}  // namespace

bool X11Grabber::grab_rect(const PixelRect& r, PixelBuffer& out) {
  State& s = *state_;
  Display* dpy = s.connection->get();
  // The rectangle lands packed at the start of the shared segment: the request says its size.
  XImage& image = *s.image;
  const int width = image.width, height = image.height, bytes_per_line = image.bytes_per_line;
  image.width = int(r.width);
  image.height = int(r.height);
  image.bytes_per_line = int(r.width) * 4;
  const auto asked = std::chrono::steady_clock::now();
  Bool ok = XShmGetImage(dpy, DefaultRootWindow(dpy), &image, s.display.x + int(r.x), s.display.y + int(r.y), AllPlanes);
  s.cost.server += std::chrono::steady_clock::now() - asked;
  image.width = width;
  image.height = height;
  image.bytes_per_line = bytes_per_line;
  if (!ok || s.connection->broken()) return false;
  s.converter->convert_rect(reinterpret_cast<const std::uint8_t*>(image.data), int(r.width) * 4, r, out);
  return true;
}

bool X11Grabber::grab(PixelBuffer& out, const PixelBuffer* previous) {
  const auto taken = std::chrono::steady_clock::now();
  State& s = *state_;
  Display* dpy = s.connection->get();
  if (s.connection->broken()) return false;
  const bool partial = previous && s.damage && s.converter->converts_parts() && previous != &out &&
                       previous->width() == out.width() && previous->height() == out.height() &&
                       previous->stride() == out.stride() && !s.history.empty() &&
                       s.history.back().serial == previous->origin().serial;
  // Drawing reported from here on is taken by the next grab; drawing before it by this one.
  if (s.damage) XDamageSubtract(dpy, s.damage, None, None);
  std::vector<PixelRect> rects = s.drawn.rects();
  s.drawn.clear();
  const std::uint64_t serial = PixelBuffer::next_serial();
  s.cost = {};
  if (!partial) {
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), s.image, s.display.x, s.display.y, AllPlanes) ||
        s.connection->broken()) {
      return false;
    }
    s.cost.server = std::chrono::steady_clock::now() - taken;
    s.converter->convert(reinterpret_cast<const std::uint8_t*>(s.image->data), s.image->bytes_per_line, out);
    out.set_origin({serial, {}});
    out.set_taken_at(taken);
    s.history.push_back({serial, true, {}});
    if (s.history.size() > kGrabHistory) s.history.pop_front();
    return true;
  }
  // The buffer holds an older picture of this stream (or anything): what changed since is copied
  // from the last picture, then what was drawn on is grabbed anew.
  const std::uint64_t held = std::as_const(out).origin().serial;
  if (held != previous->origin().serial) {
    if (auto stale = changed_after(s.history, held, 16)) {
      // A part grabbed anew below needs no copy first: a region changing every frame costs one
      // pass, not a copy and a grab.
      auto grabbed_anew = [&](const PixelRect& r) {
        return std::any_of(rects.begin(), rects.end(), [&](const PixelRect& g) { return intersect(g, r) == r; });
      };
      for (const PixelRect& r : stale->rects()) {
        if (!grabbed_anew(r)) copy_rect(*previous, out, r);
      }
    } else {
      copy_rect(*previous, out, {0, 0, out.width(), out.height()});
    }
  }
  s.cost.rects = rects.size();
  for (const PixelRect& r : rects) {
    if (!grab_rect(r, out)) return false;
  }
  // The copied parts are the earlier pictures' bytes: an encoder that saw one may skip them.
  PictureOrigin origin{serial, {{previous->origin().serial, rects}}};
  for (auto it = s.history.rbegin() + 1; it != s.history.rend() && origin.since.size() < kOriginBases; ++it) {
    auto since = changed_after(s.history, it->serial, 8);
    if (!since) break;
    since->add(rects);
    origin.since.push_back({it->serial, since->rects()});
  }
  out.set_origin(origin);
  out.set_taken_at(taken);
  s.history.push_back({serial, false, std::move(rects)});
  if (s.history.size() > kGrabHistory) s.history.pop_front();
  return true;
}

bool X11Grabber::watch_changes() {
  State& s = *state_;
  if (s.damage) return !s.connection->broken();
  Display* dpy = s.connection->get();
  int error_base = 0, major = 0, minor = 0;
  if (s.connection->broken() || !XDamageQueryExtension(dpy, &s.damage_event, &error_base) ||
      !XDamageQueryVersion(dpy, &major, &minor)) {
    return false;
  }
  // The root window's damage covers every window drawn on it. Delta reports: each drawing's
  // rectangles, once until the damage is taken (at each grab), with no request of ours in between,
  // so a part redrawn a thousand times a second costs one event a grab.
  auto error = s.connection->trap_errors(
      [&] { s.damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportDeltaRectangles); });
  return !error;
}

X11Grabber::GrabCost X11Grabber::last_grab_cost() const { return state_->cost; }

bool X11Grabber::broken() const { return state_->connection->broken(); }

bool X11Grabber::usable() {
  State& s = *state_;
  if (s.connection->broken()) return false;
  auto error = s.connection->trap_errors([] {});
  return !error && !s.connection->take_error() && !s.connection->broken();
}

const ShareableDisplay& X11Grabber::display() const { return state_->display; }
const StreamConfig& X11Grabber::config() const { return state_->config; }

int X11Grabber::connection_fd() const { return ConnectionNumber(state_->connection->get()); }

bool X11Grabber::take_changes() {
  State& s = *state_;
  Display* dpy = s.connection->get();
  const PixelRect monitor{0, 0, s.display.width, s.display.height};
  bool touched = false;
  while (!s.connection->broken() && XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type != s.damage_event + XDamageNotify) continue;
    // Only drawing on the grabbed monitor counts, in its own coordinates.
    const XRectangle& a = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
    const long x0 = std::max<long>(a.x, s.display.x), y0 = std::max<long>(a.y, s.display.y);
    const long x1 = std::min<long>(long(a.x) + a.width, long(s.display.x) + s.display.width);
    const long y1 = std::min<long>(long(a.y) + a.height, long(s.display.y) + s.display.height);
    if (x1 <= x0 || y1 <= y0) continue;
    const PixelRect r{std::uint32_t(x0 - s.display.x), std::uint32_t(y0 - s.display.y), std::uint32_t(x1 - x0),
                      std::uint32_t(y1 - y0)};
    s.drawn.add(even_within(r, monitor.width, monitor.height));
    touched = true;
  }
  return touched && !s.connection->broken();
}

std::optional<std::string> X11Grabber::take_error() {
  auto error = state_->connection->take_error();
  if (!error && state_->connection->broken()) error = "X 服务器连接已断开";
  if (!error) error = "XShmGetImage 失败";
  return error;
}

const std::optional<std::string>& X11Grabber::color_matrix_error() const {
  return state_->converter->color_matrix_error();
}

std::variant<std::vector<ShareableDisplay>, std::string> x11_shareable_displays(const std::string& display_name) {
  std::string error;
  auto connection = xdisplay::XConnection::open(display_name, &error);
  if (!connection) return error;
  if (!XShmQueryExtension(connection->get())) return std::string("X 服务器不支持 MIT-SHM");
  auto monitors = display::read_x11_monitors(connection->get(), 64);
  if (!monitors) return std::string("读取 XRandR 显示器失败");
  std::vector<ShareableDisplay> displays;
  for (const auto& m : monitors->monitors) {
    if (!m.mode) continue;
    displays.push_back(ShareableDisplay{m.id, std::int32_t(m.bounds.x), std::int32_t(m.bounds.y), m.mode->width,
                                        m.mode->height});
  }
  return displays;
}

}  // namespace molvex_platform::capture
