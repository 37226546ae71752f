#include "soft_presenter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <gdk/gdkx.h>

#include "core/base/log.hpp"
#include "frame_clock.hpp"
#include "platform/glview/presenter.hpp"
#include "soft_picture.hpp"

namespace molvex_platform::glview {
namespace {

using Rects = std::optional<std::vector<cairo_rectangle_int_t>>;

// A converted picture and where it goes, in the area's pixels as they were when it was converted;
// with the parts (image pixels) in which it differs from the picture before it, when known.
struct SoftPicture {
  SoftImage image;
  int x = 0, y = 0;
  int area_w = 0, area_h = 0;
  Rects changed;
};

// The software presenter's picture rectangle in the area's device pixels, for an area of that size;
// none without a picture, or when the picture was made for another size (a resize is on its way).
std::optional<cairo_rectangle_int_t> picture_rect(const SoftPicture& pic, int area_w, int area_h) {
  if (!pic.image || pic.area_w != area_w || pic.area_h != area_h) return std::nullopt;
  return cairo_rectangle_int_t{pic.x, pic.y, cairo_image_surface_get_width(pic.image.get()),
                               cairo_image_surface_get_height(pic.image.get())};
}

// What a new picture must repaint, in device pixels: where it differs from the picture shown when it
// takes that picture's place, else both places; none: the whole area (a place is not known for the
// area's present size).
Rects repaint_rects(const SoftPicture& next, const SoftPicture& shown, int area_w, int area_h) {
  const auto a = picture_rect(next, area_w, area_h), b = picture_rect(shown, area_w, area_h);
  if (!a || !b) return std::nullopt;
  std::vector<cairo_rectangle_int_t> rects;
  if (next.changed && a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height) {
    for (const cairo_rectangle_int_t& r : *next.changed) rects.push_back({r.x + a->x, r.y + a->y, r.width, r.height});
    // The same picture again still needs a paint, for its report: one pixel of it.
    if (rects.empty()) rects.push_back({a->x, a->y, 1, 1});
  } else {
    rects.push_back(unite(*a, *b));
  }
  return rects;
}

int area_device_width(GtkWidget* w) { return gtk_widget_get_allocated_width(w) * gtk_widget_get_scale_factor(w); }
int area_device_height(GtkWidget* w) { return gtk_widget_get_allocated_height(w) * gtk_widget_get_scale_factor(w); }

// The part of the area this paint covers, in device pixels; none when cairo cannot list it.
std::optional<std::shared_ptr<cairo_region_t>> painted_region(cairo_t* cr, int scale) {
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  std::optional<std::shared_ptr<cairo_region_t>> out;
  if (list->status == CAIRO_STATUS_SUCCESS) {
    std::shared_ptr<cairo_region_t> region(cairo_region_create(), cairo_region_destroy);
    for (int i = 0; i < list->num_rectangles; ++i) {
      const cairo_rectangle_t& r = list->rectangles[i];
      const int x0 = static_cast<int>(std::floor(r.x * scale)), y0 = static_cast<int>(std::floor(r.y * scale));
      const int x1 = static_cast<int>(std::ceil((r.x + r.width) * scale));
      const int y1 = static_cast<int>(std::ceil((r.y + r.height) * scale));
      const cairo_rectangle_int_t box{x0, y0, x1 - x0, y1 - y0};
      cairo_region_union_rectangle(region.get(), &box);
    }
    out = std::move(region);
  }
  cairo_rectangle_list_destroy(list);
  return out;
}

void paint_backdrop(cairo_t* cr, double width, double height) {
  // CSS angles turn clockwise from "to top"; the gradient line spans the box's corners along it.
  const double angle = 160.0 * G_PI / 180.0;
  const double dx = std::sin(angle), dy = -std::cos(angle);
  const double half = (std::abs(width * dx) + std::abs(height * dy)) / 2;
  const double cx = width / 2, cy = height / 2;
  cairo_pattern_t* p = cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
  cairo_pattern_add_color_stop_rgb(p, 0, kBackdropFrom[0], kBackdropFrom[1], kBackdropFrom[2]);
  cairo_pattern_add_color_stop_rgb(p, 1, kBackdropTo[0], kBackdropTo[1], kBackdropTo[2]);
  cairo_save(cr);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_pattern_destroy(p);
}

class SoftPresenter final : public PictureView::Impl {
 public:
  void prepare(int picture_w, int picture_h, const PictureDraw& where, const std::function<bool()>& give_way) override {
    SoftPicture place;
    const SoftTarget target = soft_target(where, place);
    std::lock_guard lock(convert_mutex);
    converter_.prepare(picture_w, picture_h, target, give_way);
  }

  void work_on(const PictureDraw& draw) override {
    worked_ = {};
    if (!draw.frame) return;
    // Converted here, off the main thread, at the size it is shown at.
    const SoftTarget target = soft_target(draw, worked_);
    SoftConversion converted = converter_.convert(*draw.frame, target);
    worked_.image = std::move(converted.image);
    worked_.changed = std::move(converted.changed);
  }

  void hand_over_locked(const PictureDraw&) override {
    // What changed on the screen since the picture shown: this picture's differences and those of
    // the pictures it replaced, which were never shown.
    SoftPicture& image = worked_;
    if (image.image) {
      if (changes_lost_) {
        image.changed.reset();
      } else if (const SoftPicture& r = pending_image_; r.image && image.changed) {
        if (r.changed) {
          image.changed->insert(image.changed->end(), r.changed->begin(), r.changed->end());
          // A main thread that takes no pictures for a while must not collect parts without end.
          if (image.changed->size() > 32) {
            cairo_rectangle_int_t all = image.changed->front();
            for (const cairo_rectangle_int_t& c : *image.changed) all = unite(all, c);
            image.changed->assign(1, all);
          }
        } else {
          image.changed.reset();
        }
      }
      changes_lost_ = false;
    } else if (pending_image_.image) {
      // A picture replaced by a clear took its differences along, so the next picture's own
      // differences (against that picture) do not tell what changed on the screen.
      changes_lost_ = true;
    }
    replaced_ = std::exchange(pending_image_, std::move(worked_));
  }

  // Releases the replaced picture here, on the submitting thread, not on the main thread.
  void drop_work() override {
    replaced_ = {};
    worked_ = {};
  }

  void take_locked(const std::optional<PictureDraw>&) override { taken_ = std::move(pending_image_); }

  // Asks GTK to repaint what the waiting picture changes, then paints it at once.
  void request_paint() override {
    queue_picture_paint();
    paint_now();
  }

  void restart() override {
    current.reset();
    current_image_ = {};
    gtk_widget_queue_draw(area);
  }

  void release(GtkWidget*) override { current_image_ = {}; }

  void clear_pending_locked() override { pending_image_ = {}; }

  // Main thread, at attach: converts to the area's size from the first picture on.
  void note_area(GtkWidget* widget) {
    if (gtk_widget_get_allocated_width(widget) > 1) {
      area_w_ = area_device_width(widget);
      area_h_ = area_device_height(widget);
    }
  }

  gboolean draw(GtkWidget* widget, cairo_t* cr);

 private:
  SoftTarget soft_target(const PictureDraw& draw, SoftPicture& image) const;
  void queue_picture_paint();
  void paint_now();

  // Main thread.
  SoftPicture current_image_;  // the current picture, ready to paint
  SoftPicture taken_;
  std::uint64_t unsynced_pixels_ = ~std::uint64_t{0} / 2;  // painted since the last XSync; the first paint syncs
  // mutex: the waiting picture, converted by the submitting thread.
  SoftPicture pending_image_;
  bool changes_lost_ = false;
  // convert_mutex.
  SoftConverter converter_;
  SoftPicture worked_, replaced_;
  // The area's size in device pixels, as last allocated, so pictures are converted to it.
  std::atomic<int> area_w_{0}, area_h_{0};
};

// The picture's target: the page's box in drawable pixels, mapped onto the area's device pixels
// (they differ while a resize is on its way); its place and the area's size go into `image`.
SoftTarget SoftPresenter::soft_target(const PictureDraw& draw, SoftPicture& image) const {
  const int dw = std::max(1, draw.drawable_w), dh = std::max(1, draw.drawable_h);
  image.area_w = area_w_ > 0 ? area_w_.load() : dw;
  image.area_h = area_h_ > 0 ? area_h_.load() : dh;
  const double rx = double(image.area_w) / dw, ry = double(image.area_h) / dh;
  image.x = static_cast<int>(std::lround(draw.x * rx));
  image.y = static_cast<int>(std::lround(draw.y * ry));
  return SoftTarget{draw.u0, draw.v0, draw.u1, draw.v1, static_cast<int>(std::lround(draw.w * rx)),
                    static_cast<int>(std::lround(draw.h * ry)), draw.nearest, draw.bt709};
}

// Everything GTK repaints costs the X server a fill, the web view's layer blended over it and a copy
// to the window, so only the picture's place is invalidated, not the area (which spans the window).
void SoftPresenter::queue_picture_paint() {
  GtkWidget* w = area;
  const int aw = area_device_width(w), ah = area_device_height(w);
  Rects rects;
  {
    std::lock_guard lock(mutex);
    if (pending) rects = repaint_rects(pending_image_, current_image_, aw, ah);
  }
  if (!rects) {
    gtk_widget_queue_draw(w);
    return;
  }
  // The widget's own pixels, rounded outward.
  const int scale = gtk_widget_get_scale_factor(w);
  for (const cairo_rectangle_int_t& r : *rects) {
    const int x0 = r.x / scale, y0 = r.y / scale;
    const int x1 = (r.x + r.width + scale - 1) / scale, y1 = (r.y + r.height + scale - 1) / scale;
    gtk_widget_queue_draw_area(w, x0, y0, x1 - x0, y1 - y0);
  }
}

// Paints the queued picture at once instead of at the frame clock's next paint. The clock keeps its
// paints on a grid of display refreshes whose phase against the arriving pictures is arbitrary,
// which held each picture 0-16 ms (9 ms in some runs) for no gain: without a compositor nothing on
// X11 is synchronised to that grid.
void SoftPresenter::paint_now() {
  if (!area || !gtk_widget_is_drawable(area)) return;
  GtkWidget* top = gtk_widget_get_toplevel(area);
  GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
  if (!window) return;
  const auto start = std::chrono::steady_clock::now();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(window, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (presented.empty()) return;  // nothing was drawn: the frame clock paints it as usual
  // The paint's requests go to the X server now, not whenever the main loop next waits for events.
  gdk_display_flush(gdk_window_get_display(window));
  timing.painted(start, std::chrono::steady_clock::now());
  flush_presented(*this);
  log_timing(*this);
}

// The paint: the picture was converted to the size it is shown at by the submitting thread, so this
// only copies pixels (a plain blit when the drawable matches the area).
gboolean SoftPresenter::draw(GtkWidget* widget, cairo_t* cr) {
  Taken taken = take_pending(*this);
  const bool next = taken.next.has_value();
  const int scale = gtk_widget_get_scale_factor(widget);
  const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  if (next) {
    // A new picture waits until the X server has done the ones before once they add up to the
    // area's pixels. cairo hands each picture to the server through shared memory and takes new
    // segments while older ones are still queued, so a server that falls behind (a loaded machine)
    // collected 300 MB of them and pictures seconds old; waiting keeps it about one area behind at
    // most, and the render thread replaces what it cannot take. A strip changing at the display's
    // rate waits once in a hundred paints, not in each (a round trip and two wake-ups a picture).
    GdkDisplay* display = gtk_widget_get_display(widget);
    const std::uint64_t area_pixels = std::uint64_t(std::max(1, width * scale)) * std::uint64_t(std::max(1, height * scale));
    if (unsynced_pixels_ >= area_pixels && GDK_IS_X11_DISPLAY(display)) {
      XSync(gdk_x11_display_get_xdisplay(display), False);
      unsynced_pixels_ = 0;
    }
    const bool has_frame = taken.next->frame.has_value();
    if (has_frame) taken.next->frame->keep.reset();  // converted already: the decoder may reuse its planes
    SoftPicture image = has_frame ? std::move(taken_) : SoftPicture{};
    taken_ = {};
    // A picture that came after the repaint was asked for may need more than this paint covers (it
    // moved, or the area was asked only for a part): the rest follows in a paint of the whole area.
    const auto need = repaint_rects(image, current_image_, width * scale, height * scale);
    const auto painted = painted_region(cr, scale);
    auto covered = [&](const cairo_rectangle_int_t& r) {
      return painted && cairo_region_contains_rectangle(painted->get(), &r) == CAIRO_REGION_OVERLAP_IN;
    };
    bool enough = covered({0, 0, width * scale, height * scale});
    if (!enough && need) enough = std::all_of(need->begin(), need->end(), covered);
    if (!enough) gtk_widget_queue_draw(widget);
    current_image_ = std::move(image);
    make_current(*this, taken);
  }
  taken_ = {};
  area_w_ = width * scale;
  area_h_ = height * scale;
  // What this paint sends the server, for the next picture's wait.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  unsynced_pixels_ += static_cast<std::uint64_t>(std::max(0.0, (x1 - x0) * scale) * std::max(0.0, (y1 - y0) * scale));
  cairo_set_source_rgb(cr, 0, 0, 0);
  const SoftPicture& pic = current_image_;
  if (!pic.image || pic.area_w <= 0 || pic.area_h <= 0) {
    paint_backdrop(cr, width, height);
  } else {
    cairo_surface_t* image = pic.image.get();
    const int iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
    cairo_save(cr);
    // Device pixels as the user space. The picture was made for the area's size: a plain copy. Only
    // while the area has just changed size is it stretched, until the next picture.
    const bool same_size = pic.area_w == width * scale && pic.area_h == height * scale;
    cairo_scale(cr, double(width) / pic.area_w, double(height) / pic.area_h);
    // Black around the picture only: under it the picture replaces every pixel.
    cairo_rectangle(cr, 0, 0, pic.area_w, pic.area_h);
    cairo_rectangle(cr, pic.x, pic.y, iw, ih);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_source_surface(cr, image, pic.x, pic.y);
    cairo_pattern_set_filter(cairo_get_source(cr), same_size ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, pic.x, pic.y, iw, ih);
    cairo_fill(cr);
    cairo_restore(cr);
    drawn.fetch_add(1);
  }
  if (next && !presented.empty()) presented.back().times.render_end = std::chrono::steady_clock::now();
  return TRUE;
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  return static_cast<SoftPresenter*>(static_cast<ImplPtr*>(data)->get())->draw(widget, cr);
}

}  // namespace

ImplPtr make_soft_presenter(GtkWidget* widget) {
  auto impl = std::make_shared<SoftPresenter>();
  impl->area = widget;
  gtk_widget_show(widget);
  gtk_widget_realize(widget);
  impl->note_area(widget);
  connect_view(widget, "draw", G_CALLBACK(on_draw), impl);
  molvex_core::log::info(kViewLog, "[native] 画面视图已就绪（软件绘制；OpenGL 为 {}）", gl_renderer_name());
  return impl;
}

}  // namespace molvex_platform::glview
