// What the first picture of a fresh process costs, against the same work once the process is warm:
// libx264 directly (as the host encodes: a throw-away picture before the connection, then key
// frames of new grabs) and libavcodec's H.264 decoder (as the viewer decodes: prepared, then the
// first key frame), each step with its wall time and the page faults of the whole process.
// One cold start per process: run it several times.
//   cold_start_bench [width height]      (default 1920 1080)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/pixel_buffer.hpp"
#include "platform/decoder/decoder.hpp"
#include "platform/encoder/encoder.hpp"

namespace {

namespace cap = molvex_platform::capture;
namespace dec = molvex_platform::decoder;
namespace enc = molvex_platform::encoder;
using Clock = std::chrono::steady_clock;

long faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Step {
  Clock::time_point t0 = Clock::now();
  long f0 = faults();
  double c0 = cpu_ms();
  void print(const char* what) const {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("%-34s %7.1f ms (CPU %6.1f ms) %6ld faults\n", what, ms, cpu_ms() - c0, faults() - f0);
  }
};

// A desktop-like picture: flat areas, text-like rows of edges, a gradient, and a box at `shift`.
cap::PixelBufferRef screen(std::uint32_t w, std::uint32_t h, std::uint32_t shift) {
  auto pic = std::make_shared<cap::PixelBuffer>(w, h);
  std::uint8_t* y = pic->y();
  std::uint8_t* uv = pic->uv();
  const std::size_t stride = pic->stride();
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      std::uint8_t v = 235;
      if (r < h / 3) v = std::uint8_t(40 + (c + r) % 160);
      else if ((r / 12) % 2 == 0 && ((c * 7 + r * 3) % 11) < 4) v = 30;
      if (c >= 200 + shift && c < 400 + shift && r >= h / 2 && r < h / 2 + 200) v = 90;
      y[r * stride + c] = v;
    }
  }
  for (std::uint32_t r = 0; r < h / 2; ++r) {
    for (std::uint32_t c = 0; c < w; c += 2) {
      uv[r * stride + c] = std::uint8_t(128 + (r < h / 6 ? (c % 40) : 0));
      uv[r * stride + c + 1] = 128;
    }
  }
  return pic;
}

std::vector<std::uint8_t> annexb(const enc::EncodedSample& s) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  std::vector<std::uint8_t> out;
  for (const auto& set : s.parameter_sets) {
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), set.begin(), set.end());
  }
  for (std::size_t i = 0; i + 4 <= s.data.size();) {
    const std::size_t n = (std::size_t(s.data[i]) << 24) | (std::size_t(s.data[i + 1]) << 16) |
                          (std::size_t(s.data[i + 2]) << 8) | s.data[i + 3];
    if (i + 4 + n > s.data.size()) break;
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), s.data.begin() + long(i + 4), s.data.begin() + long(i + 4 + n));
    i += 4 + n;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t w = argc > 2 ? std::uint32_t(std::atoi(argv[1])) : 1920;
  const std::uint32_t h = argc > 2 ? std::uint32_t(std::atoi(argv[2])) : 1080;
  std::vector<cap::PixelBufferRef> pics;
  for (std::uint32_t i = 0; i < 6; ++i) pics.push_back(screen(w, h, i * 8));
  std::vector<std::vector<std::uint8_t>> frames;

  auto backend = enc::make_x264_backend();
  const enc::RateSettings rate{5'000'000, 30, 0, 1.0, 0};
  auto session_of = [&] {
    auto made = backend->create({w, h}, rate, false, [&](int status, const enc::EncodedSample* s) {
      if (status == 0 && s) frames.push_back(annexb(*s));
    });
    return std::get<std::unique_ptr<enc::H264Session>>(std::move(made));
  };
  std::int64_t pts = 0;
  {
    Step s;
    auto session = session_of();
    s.print("encoder: open");
    for (int i = 0; i < 4; ++i) {
      Step e;
      session->encode(pics[std::size_t(i)], pts += 33'000, i <= 1);
      e.print(i == 0 ? "encoder: throw-away (key)" : i == 1 ? "encoder: first shown (key)" : "encoder: next");
    }
  }
  {
    Step s;
    auto session = session_of();
    s.print(session->reused() ? "encoder 2: open (warm)" : "encoder 2: open");
    for (int i = 0; i < 3; ++i) {
      Step e;
      session->encode(pics[std::size_t(3 + i)], pts += 33'000, i == 0);
      e.print(i == 0 ? "encoder 2: first shown (key)" : "encoder 2: next");
    }
  }
  // frames: throw-away key, key, two inter, key, two inter. The viewer's stream: key, inter, inter.
  if (frames.size() < 4) {
    std::fprintf(stderr, "encoder gave %zu frames\n", frames.size());
    return 1;
  }
  for (int round = 1; round <= 2; ++round) {
    Step s;
    auto decoder = std::get<std::unique_ptr<dec::VideoDecoder>>(dec::make_decoder(dec::Codec::h264));
    decoder->prepare();
    s.print(round == 1 ? "decoder: made and prepared" : "decoder 2: made and prepared");
    for (std::size_t i = 1; i < 4; ++i) {
      Step d;
      auto result = decoder->decode(frames[i], i == 1);
      if (!std::holds_alternative<dec::DecodedPicture>(result)) {
        std::fprintf(stderr, "frame %zu gave no picture\n", i);
        return 1;
      }
      d.print(i == 1 ? (round == 1 ? "decoder: first key frame" : "decoder 2: first key frame")
                     : (round == 1 ? "decoder: next" : "decoder 2: next"));
    }
  }
  return 0;
}
