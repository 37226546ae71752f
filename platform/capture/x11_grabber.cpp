#include "platform/capture/x11_grabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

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
  XserverRegion damaged = 0;  // where the server last reported drawing
  int damage_event = 0;
  // Rows of the monitor drawn on since the last grab, as reported (empty when begin >= end).
  std::uint32_t dirty_begin = 0, dirty_end = 0;

  ~State() {
    if (connection && !connection->broken()) {
      if (damage) XDamageDestroy(connection->get(), damage);
      if (damaged) XFixesDestroyRegion(connection->get(), damaged);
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

bool X11Grabber::grab(PixelBuffer& out, const PixelBuffer* previous) {
  const auto taken = std::chrono::steady_clock::now();
  State& s = *state_;
  Display* dpy = s.connection->get();
  if (s.connection->broken()) return false;
  const std::uint32_t height = s.display.height;
  std::uint32_t begin = 0, end = height;
  const bool partial = previous && s.damage && s.converter->converts_rows() && previous != &out &&
                       previous->width() == out.width() && previous->height() == out.height() &&
                       previous->stride() == out.stride();
  if (partial) {
    // Whole chroma rows: a 2x2 block mixes two rows.
    begin = std::min(s.dirty_begin & ~1u, height);
    end = std::min((s.dirty_end + 1) & ~1u, height);
    if (begin >= end) begin = end = 0;
  }
  s.dirty_begin = s.dirty_end = 0;
  if (begin < end) {
    // The band lands at its own rows of the shared image: the request names its offset there.
    char* const data = s.image->data;
    const int rows = s.image->height;
    s.image->data = data + std::size_t(s.image->bytes_per_line) * begin;
    s.image->height = int(end - begin);
    Bool ok = XShmGetImage(dpy, DefaultRootWindow(dpy), s.image, s.display.x, s.display.y + int(begin), AllPlanes);
    s.image->data = data;
    s.image->height = rows;
    if (!ok || s.connection->broken()) return false;
  }
  const auto* bgrx = reinterpret_cast<const std::uint8_t*>(s.image->data);
  if (!partial) {
    s.converter->convert(bgrx, s.image->bytes_per_line, out);
    out.set_origin({PixelBuffer::next_serial(), 0, 0, 0});
    out.set_taken_at(taken);
    return true;
  }
  // Rows outside the band are as the last grab left them.
  const std::size_t stride = out.stride();
  std::copy(previous->y(), previous->y() + stride * begin, out.y());
  std::copy(previous->y() + stride * end, previous->y() + stride * height, out.y() + stride * end);
  std::copy(previous->uv(), previous->uv() + stride * (begin / 2), out.uv());
  std::copy(previous->uv() + stride * (end / 2), previous->uv() + stride * (height / 2), out.uv() + stride * (end / 2));
  if (begin < end) s.converter->convert_rows(bgrx, s.image->bytes_per_line, out, begin, end);
  // The copied rows are the previous picture's bytes: an encoder that saw it may skip them.
  out.set_origin({PixelBuffer::next_serial(), previous->origin().serial, begin, end});
  out.set_taken_at(taken);
  return true;
}

bool X11Grabber::watch_changes() {
  State& s = *state_;
  Display* dpy = s.connection->get();
  int error_base = 0, major = 0, minor = 0, fixes_event = 0;
  if (s.connection->broken() || !XDamageQueryExtension(dpy, &s.damage_event, &error_base) ||
      !XDamageQueryVersion(dpy, &major, &minor) || !XFixesQueryExtension(dpy, &fixes_event, &error_base) ||
      !XFixesQueryVersion(dpy, &major, &minor) || major < 2) {
    return false;
  }
  // The root window's damage covers every window drawn on it. Non-empty reports: one event until
  // the damage is taken, however much is drawn meanwhile.
  auto error = s.connection->trap_errors([&] {
    s.damaged = XFixesCreateRegion(dpy, nullptr, 0);
    s.damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
  });
  return !error;
}

bool X11Grabber::broken() const { return state_->connection->broken(); }

int X11Grabber::connection_fd() const { return ConnectionNumber(state_->connection->get()); }

bool X11Grabber::take_changes() {
  State& s = *state_;
  Display* dpy = s.connection->get();
  bool reported = false;
  while (!s.connection->broken() && XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == s.damage_event + XDamageNotify) reported = true;
  }
  if (!reported || s.connection->broken()) return false;
  // Taking the damage re-arms the report; only drawing that touches the grabbed monitor counts.
  XDamageSubtract(dpy, s.damage, None, s.damaged);
  XRectangle bounds{};
  int count = 0;
  XRectangle* rects = XFixesFetchRegionAndBounds(dpy, s.damaged, &count, &bounds);
  if (rects) XFree(rects);
  const long x0 = s.display.x, y0 = s.display.y;
  const long x1 = x0 + long(s.display.width), y1 = y0 + long(s.display.height);
  const bool touched = count > 0 && bounds.x < x1 && bounds.y < y1 && bounds.x + long(bounds.width) > x0 &&
                       bounds.y + long(bounds.height) > y0;
  if (touched) {
    const auto top = std::uint32_t(std::max(long(bounds.y), y0) - y0);
    const auto bottom = std::uint32_t(std::min(long(bounds.y) + long(bounds.height), y1) - y0);
    if (s.dirty_begin >= s.dirty_end) {
      s.dirty_begin = top;
      s.dirty_end = bottom;
    } else {
      s.dirty_begin = std::min(s.dirty_begin, top);
      s.dirty_end = std::max(s.dirty_end, bottom);
    }
  }
  return touched;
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
