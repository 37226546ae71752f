#include "platform/glview/impl/soft_picture.hpp"
#include "platform/glview/impl/picture_diff.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace molvex_platform::glview {
namespace {

// An I420 picture with rows wider than the picture, as decoders leave them.
struct Planes {
  int w, h, ys, cs;
  std::vector<std::uint8_t> y, u, v;
  Planes(int width, int height) : w(width), h(height), ys(width + 40), cs((width + 1) / 2 + 24) {
    y.resize(static_cast<std::size_t>(ys) * h);
    u.resize(static_cast<std::size_t>(cs) * ((h + 1) / 2));
    v.resize(u.size());
  }
  PictureFrame frame() const {
    PictureFrame f;
    f.width = w, f.height = h;
    f.y = y.data(), f.u = u.data(), f.v = v.data();
    f.y_stride = ys, f.u_stride = f.v_stride = cs;
    return f;
  }
  // New random content in a rectangle (picture pixels) and the chroma under it.
  void paint(std::mt19937& rng, int x0, int y0, int rw, int rh) {
    std::uniform_int_distribution<int> byte(16, 240);
    for (int r = y0; r < y0 + rh; ++r)
      for (int c = x0; c < x0 + rw; ++c) y[static_cast<std::size_t>(r) * ys + c] = static_cast<std::uint8_t>(byte(rng));
    for (int r = y0 / 2; r < (y0 + rh + 1) / 2; ++r)
      for (int c = x0 / 2; c < (x0 + rw + 1) / 2; ++c) {
        u[static_cast<std::size_t>(r) * cs + c] = static_cast<std::uint8_t>(byte(rng));
        v[static_cast<std::size_t>(r) * cs + c] = static_cast<std::uint8_t>(byte(rng));
      }
  }
};

std::vector<std::uint32_t> pixels_of(cairo_surface_t* s) {
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::vector<std::uint32_t> out(static_cast<std::size_t>(w) * h);
  for (int r = 0; r < h; ++r)
    std::memcpy(&out[static_cast<std::size_t>(r) * w], cairo_image_surface_get_data(s) + static_cast<std::ptrdiff_t>(r) * stride,
                static_cast<std::size_t>(w) * 4);
  return out;
}

struct ScaleCase {
  const char* name;
  int pic_w, pic_h;
  SoftTarget target;
};

// Random parts of the picture change, frame after frame, while the screen holds on to zero to two
// images at random (so images come back from the pool holding older conversions). Every image must
// equal a whole conversion of its picture (nothing stale, nothing missing), and every pixel that
// differs from the image before must lie inside the parts reported changed (so painting only those
// misses nothing). Pictures come numbered with the block rows unchanged since the number before, as
// the decoder tells them, and now and then a numbered picture with changes of its own is never
// given: its rows are unchanged against it, not against the picture converted before.
TEST(SoftConverterTest, ConvertingOnlyTheChangedBlocksGivesTheWholeConversion) {
  const ScaleCase cases[] = {
      {"1:1", 320, 184, {0, 0, 1, 1, 320, 184, true, false}},
      {"x0.669 like 1080p in the default window", 642, 362, {0, 0, 1, 1, 429, 242, false, false}},
      {"enlarged x1.75", 200, 120, {0, 0, 1, 1, 350, 210, false, true}},
      {"zoomed part", 400, 240, {0.25f, 0.1f, 0.75f, 0.9f, 333, 320, false, false}},
      {"under half", 640, 360, {0, 0, 1, 1, 150, 84, false, false}},
      {"odd size", 333, 191, {0, 0, 1, 1, 301, 177, false, false}},
  };
  std::mt19937 rng(4049);
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Planes pic(c.pic_w, c.pic_h);
    pic.paint(rng, 0, 0, pic.w, pic.h);
    SoftConverter converter;
    std::deque<SoftImage> on_screen;
    std::vector<std::uint32_t> before;
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> still;
    auto change = [&] {
      still.assign(static_cast<std::size_t>((pic.h + 15) / 16), 1);
      // None to four parts change, from a pixel to a fifth of the picture, anywhere; now and then
      // nothing does.
      const int parts = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int i = 0; i < parts; ++i) {
        const int rw = std::uniform_int_distribution<int>(1, pic.w / 5)(rng);
        const int rh = std::uniform_int_distribution<int>(1, pic.h / 5)(rng);
        const int y0 = std::uniform_int_distribution<int>(0, pic.h - rh)(rng);
        pic.paint(rng, std::uniform_int_distribution<int>(0, pic.w - rw)(rng), y0, rw, rh);
        std::fill(still.begin() + y0 / 16, still.begin() + (y0 + rh - 1) / 16 + 1, 0);
      }
      ++sequence;
    };
    for (int frame = 0; frame < 80; ++frame) {
      SCOPED_TRACE(testing::Message() << "frame " << frame);
      if (frame > 0 && std::uniform_int_distribution<int>(0, 4)(rng) == 0) change();  // never given
      if (frame > 0) change(); else ++sequence;
      PictureFrame given = pic.frame();
      given.sequence = sequence;
      if (frame > 0) given.still_rows = still;
      SoftConversion got = converter.convert(given, c.target);
      ASSERT_TRUE(got.image);
      SoftConverter whole;
      SoftConversion want = whole.convert(pic.frame(), c.target);
      const std::vector<std::uint32_t> now = pixels_of(got.image.get());
      ASSERT_EQ(now, pixels_of(want.image.get()));
      const int w = cairo_image_surface_get_width(got.image.get());
      if (frame > 0) {
        ASSERT_TRUE(got.changed.has_value()) << "the same picture and shape: the changed parts are known";
        for (std::size_t p = 0; p < now.size(); ++p) {
          if (now[p] == before[p]) continue;
          const int x = static_cast<int>(p) % w, y = static_cast<int>(p) / w;
          const bool inside = std::any_of(got.changed->begin(), got.changed->end(), [&](const cairo_rectangle_int_t& r) {
            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
          });
          ASSERT_TRUE(inside) << "pixel " << x << "," << y << " changed outside the parts reported";
        }
      }
      before = now;
      on_screen.push_back(std::move(got.image));
      const int keep = std::uniform_int_distribution<int>(0, 2)(rng);
      while (static_cast<int>(on_screen.size()) > keep) on_screen.pop_front();
    }
  }
}

// The rows the decoder marks unchanged are not compared at all (the cost of finding a strip falls
// with them), but only for the picture numbered right after the last one compared: a picture that
// skipped one, or whose marks do not fit its size, is compared whole.
TEST(PictureDiffTest, RowsMarkedUnchangedAreLeftOutOnlyRightAfterThePictureBefore) {
  std::mt19937 rng(7);
  Planes pic(320, 184);  // 12 block rows, the last one half
  pic.paint(rng, 0, 0, pic.w, pic.h);
  PictureDiff diff;
  auto update = [&](std::uint64_t sequence, std::vector<std::uint8_t> still) {
    PictureFrame f = pic.frame();
    f.sequence = sequence;
    f.still_rows = still;
    auto rects = diff.update(f);
    std::vector<int> rows;  // block rows reported
    if (rects)
      for (const cairo_rectangle_int_t& r : *rects)
        for (int y = r.y; y < r.y + r.height; y += 16) rows.push_back(y / 16);
    return rows;
  };
  auto all_but = [](std::initializer_list<int> rows) {
    std::vector<std::uint8_t> still(12, 1);
    for (int r : rows) still[static_cast<std::size_t>(r)] = 0;
    return still;
  };
  EXPECT_TRUE(update(1, {}).empty());
  pic.paint(rng, 10, 50, 30, 10);  // row 3
  pic.paint(rng, 10, 180, 30, 4);  // row 11
  EXPECT_EQ(update(2, all_but({3, 11})), (std::vector<int>{3, 11}));
  // A row marked unchanged is not looked at.
  pic.paint(rng, 100, 114, 30, 10);  // row 7
  EXPECT_EQ(update(3, all_but({})), std::vector<int>{});
  // Picture 4 was never given (row 5 changed in it); picture 5's marks say nothing about row 5
  // against picture 3, nor about row 7 which the last compare left out.
  pic.paint(rng, 100, 85, 30, 6);  // row 5
  EXPECT_EQ(update(5, all_but({})), (std::vector<int>{5, 7}));
  pic.paint(rng, 0, 0, 5, 5);  // row 0
  EXPECT_EQ(update(6, std::vector<std::uint8_t>(11, 1)), std::vector<int>{0}) << "marks of another size";
  pic.paint(rng, 0, 20, 5, 5);  // row 1
  EXPECT_EQ(update(0, std::vector<std::uint8_t>(12, 1)), std::vector<int>{1}) << "no number";
}

// The work follows what changed: a 1024x16 strip of a 1080p picture shown in the default window
// (x0.669) or 1:1 writes a few strips of the image, not the image.
TEST(SoftConverterTest, AStripThatChangesConvertsAboutTheStrip) {
  for (const SoftTarget& t : {SoftTarget{0, 0, 1, 1, 1285, 723, false, true}, SoftTarget{0, 0, 1, 1, 1920, 1080, true, true}}) {
    SCOPED_TRACE(t.width);
    std::mt19937 rng(49);
    Planes pic(1920, 1080);
    pic.paint(rng, 0, 0, 64, 64);
    SoftConverter converter;
    std::deque<SoftImage> on_screen;
    for (int frame = 0; frame < 4; ++frame) {  // the pool's images each hold a conversion now
      on_screen.push_back(converter.convert(pic.frame(), t).image);
      if (on_screen.size() > 2) on_screen.pop_front();
    }
    const std::uint64_t start = converter.written();
    constexpr int kFrames = 20;
    for (int frame = 0; frame < kFrames; ++frame) {
      pic.paint(rng, 100, 40, 1024, 16);
      on_screen.push_back(converter.convert(pic.frame(), t).image);
      if (on_screen.size() > 2) on_screen.pop_front();
    }
    const double per_frame = double(converter.written() - start) / kFrames;
    // A strip of the image, at most a few times over (the images in turn catch up with what the
    // others got), with the filter's margin: far below the image's own pixels.
    EXPECT_LT(per_frame, 0.05 * t.width * t.height) << per_frame << " pixels a frame";
  }
}

// Page faults taken by this thread so far.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// A converter prepared for a picture's size and place converts its first picture without waiting
// for new memory pages (on a busy machine 100-300 ms for a 1080p picture), and every image is still
// the whole conversion of its picture through random partial changes (prepared buffers and images
// are never taken for a conversion they do not hold).
TEST(SoftConverterTest, APreparedConverterTakesNoNewPagesForItsFirstPictureAndConvertsTheSame) {
  const ScaleCase cases[] = {
      {"1080p in the default window", 1920, 1080, {0, 0, 1, 1, 1285, 723, false, true}},
      {"1:1", 1920, 1080, {0, 0, 1, 1, 1920, 1080, true, true}},
      {"under half", 1920, 1080, {0, 0, 1, 1, 800, 450, false, false}},
      {"zoomed part", 1920, 1080, {0.25f, 0.1f, 0.75f, 0.9f, 1200, 900, false, false}},
  };
  std::mt19937 rng(4050);
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Planes pic(c.pic_w, c.pic_h);
    pic.paint(rng, 0, 0, 256, 256);
    SoftConverter plain;
    long at = minor_faults();
    SoftConversion first_plain = plain.convert(pic.frame(), c.target);
    const long plain_faults = minor_faults() - at;
    ASSERT_TRUE(first_plain.image);

    SoftConverter prepared;
    prepared.prepare(c.pic_w, c.pic_h, c.target);
    at = minor_faults();
    SoftConversion first = prepared.convert(pic.frame(), c.target);
    const long prepared_faults = minor_faults() - at;
    ASSERT_TRUE(first.image);
    // Memory an earlier case freed may come back already mapped, which leaves the unprepared count
    // small too; a new picture's buffers and images are thousands of pages.
    EXPECT_LE(prepared_faults, plain_faults / 8 + 16) << prepared_faults << " faults, unprepared " << plain_faults;
    EXPECT_EQ(pixels_of(first.image.get()), pixels_of(first_plain.image.get()));

    std::deque<SoftImage> on_screen{first.image};
    for (int frame = 0; frame < 6; ++frame) {
      SCOPED_TRACE(testing::Message() << "frame " << frame);
      const int rw = std::uniform_int_distribution<int>(1, 400)(rng), rh = std::uniform_int_distribution<int>(1, 200)(rng);
      pic.paint(rng, std::uniform_int_distribution<int>(0, c.pic_w - rw)(rng),
                std::uniform_int_distribution<int>(0, c.pic_h - rh)(rng), rw, rh);
      SoftConversion got = prepared.convert(pic.frame(), c.target);
      ASSERT_TRUE(got.image);
      SoftConverter whole;
      ASSERT_EQ(pixels_of(got.image.get()), pixels_of(whole.convert(pic.frame(), c.target).image.get()));
      on_screen.push_back(std::move(got.image));
      if (on_screen.size() > 2) on_screen.pop_front();
    }
  }
}

// A preparation told to give way (the first picture is decoded) still finishes what the first
// conversion needs, which then takes no new pages, and leaves the further images wherever it is:
// images touched in part are still right for the conversions that follow.
TEST(SoftConverterTest, APreparationCutShortAnywhereConvertsTheSame) {
  const SoftTarget targets[] = {{0, 0, 1, 1, 1285, 723, false, true}, {0, 0, 1, 1, 800, 450, false, false}};
  std::mt19937 rng(4051);
  for (const SoftTarget& t : targets) {
    long plain_faults = 0;
    {
      Planes pic(1920, 1080);
      pic.paint(rng, 0, 0, 256, 256);
      SoftConverter plain;
      const long at = minor_faults();
      ASSERT_TRUE(plain.convert(pic.frame(), t).image);
      plain_faults = minor_faults() - at;
    }
    for (int asks : {0, 1, 3, 9}) {
      SCOPED_TRACE(testing::Message() << t.width << " wide, giving way at ask " << asks);
      Planes pic(1920, 1080);
      pic.paint(rng, 0, 0, 256, 256);
      SoftConverter converter;
      int asked = 0;
      converter.prepare(1920, 1080, t, [&] { return asked++ >= asks; });
      EXPECT_LE(asked, asks + 1) << "asked on after it was told to give way";
      std::deque<SoftImage> on_screen;
      for (int frame = 0; frame < 5; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        if (frame > 0) pic.paint(rng, std::uniform_int_distribution<int>(0, 1500)(rng), std::uniform_int_distribution<int>(0, 800)(rng), 300, 200);
        const long at = minor_faults();
        SoftConversion got = converter.convert(pic.frame(), t);
        if (frame == 0) {
          // Most of the pages are there already: 0-400 new ones here against 1 500-4 500 unprepared,
          // up to 900 on a busy machine (a preparation cut short mid-way leaves part of a buffer);
          // one cut before the first conversion's share takes them all.
          EXPECT_LE(minor_faults() - at, plain_faults / 3) << "unprepared " << plain_faults;
        }
        ASSERT_TRUE(got.image);
        SoftConverter whole;
        ASSERT_EQ(pixels_of(got.image.get()), pixels_of(whole.convert(pic.frame(), t).image.get()));
        on_screen.push_back(std::move(got.image));
        if (on_screen.size() > 2) on_screen.pop_front();
      }
    }
  }
}

}  // namespace
}  // namespace molvex_platform::glview
