// Screen to H.264 and back, under tests/tools/with-xvfb: a white patch on a black screen is captured,
// scaled, encoded, decoded, and found where it was drawn.
#include "media/capture_source.hpp"
#include "media/video_encoder.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <condition_variable>
#include <mutex>

namespace {

TEST(CaptureToEncoder, PatchSurvivesTheRoundTrip) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x000000;
  // Override-redirect keeps any window manager from moving or decorating the windows, so the
  // pixels sit exactly where they are placed.
  Window back = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, back);
  attrs.background_pixel = 0xFFFFFF;
  // The white patch starts at the screen centre and fills the lower-right quarter of the 1920x1080
  // screen.
  Window patch = XCreateWindow(dpy, DefaultRootWindow(dpy), 960, 540, 480, 270, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, patch);
  // XSync waits until the server has handled the map requests, so the first captured frame already
  // shows both windows.
  XSync(dpy, False);

  auto displays = molvex_media::list_displays();
  ASSERT_FALSE(displays.empty());
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<molvex_media::CapturedFrame> captured;
  // A maximum width of 1280 fits 1920x1080 to 1280x720. The callback keeps only the first frame
  // and wakes the waiting thread.
  auto started = molvex_media::start_capture(displays[0], 1280, 30, [&](molvex_media::CapturedFrame f) {
    std::lock_guard lock(mutex);
    if (!captured) captured = std::move(f);
    cv.notify_all();
  });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<molvex_media::CaptureSource>>(started));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return captured.has_value(); }));
  }
  // Stopping the source before encoding means no further frames reach the callback while the test
  // reads captured.
  std::get<std::unique_ptr<molvex_media::CaptureSource>>(started).reset();
  ASSERT_EQ(captured->width, 1280u);
  ASSERT_EQ(captured->height, 720u);

  std::vector<molvex_media::EncodedFrame> encoded;
  auto created = molvex_media::VideoEncoder::create(
      {1280, 720, 4'000'000, 30}, [&](molvex_media::EncodedFrame f) { encoded.push_back(std::move(f)); },
      std::chrono::steady_clock::now());
  auto& encoder = std::get<std::unique_ptr<molvex_media::VideoEncoder>>(created);
  // The frame is forced to be a key frame, so it decodes on its own; encode gives no error text on
  // success.
  ASSERT_FALSE(encoder->encode(*captured, true));
  // Destroying the encoder flushes it, and only after that is the single encoded frame in the
  // vector.
  encoder.reset();
  ASSERT_EQ(encoded.size(), 1u);

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  av_new_packet(packet, int(encoded[0].bytes.size()));
  std::copy(encoded[0].bytes.begin(), encoded[0].bytes.end(), packet->data);
  ASSERT_EQ(avcodec_send_packet(ctx, packet), 0);
  // A null packet puts the decoder into draining, so receive_frame gives back the frame it still
  // holds.
  avcodec_send_packet(ctx, nullptr);
  ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0);
  EXPECT_EQ(frame->width, 1280);
  EXPECT_EQ(frame->height, 720);
  // Reads the Y plane using linesize, which may be wider than the picture width.
  auto luma = [&](int x, int y) { return int(frame->data[0][y * frame->linesize[0] + x]); };
  // The patch covers (640, 360) to (960, 540) at 1280x720.
  EXPECT_NEAR(luma(800, 450), 235, 4);  // white, limited range
  // These two points lie outside the patch, one above-left and one below-right.
  EXPECT_NEAR(luma(300, 200), 16, 4);   // black
  EXPECT_NEAR(luma(1100, 650), 16, 4);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  XCloseDisplay(dpy);
}

}  // namespace
