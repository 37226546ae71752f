/*
 * Builds synthetic video for tests: an I420 picture carrying a 64-bit stamp, an H.264 encoder that
 * returns start-code framed access units, and packetisers that split H.264 or VP8 frames into
 * payloads. The payloads are then wrapped as incoming RTP packets or queued packets. A caller
 * makes a picture, encodes it, packetises the result and converts the payloads, passing the same
 * sequence counter by reference across frames.
 */
#include "viewer/testing/test_stream.hpp"

#include <algorithm>
#include <cstring>

#include "platform/decoder/annexb.hpp"

namespace molvex_viewer::test_stream {

namespace enc = molvex_platform::encoder;

// Planes are laid out Y, U, V with chroma rounded up, e.g. 5x3 gives 15 luma bytes and two 3x2
// chroma planes, 27 bytes in all.
Bytes pattern_i420(std::uint32_t w, std::uint32_t h, std::uint64_t stamp, int frame_index) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  Bytes out(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + std::size_t(w) * h;
  std::uint8_t* v = u + std::size_t(cw) * ch;
  // A soft gradient that moves a little each frame, so inter frames carry something.
  for (std::uint32_t r = 0; r < h; ++r) {
    // Luma cycles through 60..123 and shifts four steps per frame index.
    for (std::uint32_t c = 0; c < w; ++c) y[r * w + c] = static_cast<std::uint8_t>(60 + ((c + r + frame_index * 4) % 64));
  }
  std::fill(u, u + std::size_t(cw) * ch, 128);
  std::fill(v, v + std::size_t(cw) * ch, 128);
  // Paints a square clipped to the picture; chroma uses halved coordinates, so an odd start or
  // size rounds down there.
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t size, Yuv c) {
    for (std::uint32_t r = y0; r < std::min(y0 + size, h); ++r) {
      for (std::uint32_t col = x0; col < std::min(x0 + size, w); ++col) y[r * w + col] = c.y;
    }
    for (std::uint32_t r = y0 / 2; r < std::min((y0 + size) / 2, ch); ++r) {
      for (std::uint32_t col = x0 / 2; col < std::min((x0 + size) / 2, cw); ++col) {
        u[r * cw + col] = c.u;
        v[r * cw + col] = c.v;
      }
    }
  };
  // Patches sit at x 64, 224, 384 and 544, y 96, each 64 pixels wide; narrower pictures clip them.
  for (int i = 0; i < 4; ++i) fill(64 + 160 * std::uint32_t(i), 96, 64, kPatches[i]);
  // The latency bar: cell i at x = 16 + 16 i, y = 16, white when bit 63 - i is set.
  fill(8, 8, 16, {16, 128, 128});
  for (std::uint32_t i = 0; i < 64; ++i) {
    // Most significant bit first: stamp 1 lights only the last cell, at x = 16 + 16*63 = 1024.
    const bool set = (stamp >> (63 - i)) & 1;
    fill(16 + 16 * i, 16, 16, set ? Yuv{235, 128, 128} : Yuv{16, 128, 128});
  }
  return out;
}

H264Encoder::H264Encoder(std::uint32_t w, std::uint32_t h, std::unique_ptr<enc::H264Backend> backend)
    : w_(w), h_(h), backend_(backend ? std::move(backend) : enc::make_libavcodec_backend()) {
  enc::RateSettings rate;
  rate.average_bps = 20'000'000;
  rate.expected_fps = 30;
  // A nonzero status or a null sample leaves the output unchanged.
  auto made = backend_->create(enc::SessionSettings{w, h}, rate, false, [this](int status, const enc::EncodedSample* s) {
    if (status != 0 || !s) return;
    Bytes au;
    auto start = [&] { au.insert(au.end(), {0, 0, 0, 1}); };
    // Key samples get their parameter sets first, each behind a four-byte start code.
    if (s->key) {
      for (const auto& ps : s->parameter_sets) {
        start();
        au.insert(au.end(), ps.begin(), ps.end());
      }
    }
    // Sample data is a run of four-byte big-endian lengths, each followed by that many bytes; a
    // length past the end stops the walk and keeps the units before it.
    for (std::size_t off = 0; off + 4 <= s->data.size();) {
      const std::size_t len = std::size_t(s->data[off]) << 24 | std::size_t(s->data[off + 1]) << 16 |
                              std::size_t(s->data[off + 2]) << 8 | s->data[off + 3];
      off += 4;
      if (len > s->data.size() - off) break;
      start();
      au.insert(au.end(), s->data.begin() + static_cast<std::ptrdiff_t>(off),
                s->data.begin() + static_cast<std::ptrdiff_t>(off + len));
      off += len;
    }
    out_.push_back(std::move(au));
  });
  // If the backend cannot create a session, session_ stays empty and encode returns an empty
  // result.
  if (auto* s = std::get_if<std::unique_ptr<enc::H264Session>>(&made)) session_ = std::move(*s);
}

Bytes H264Encoder::encode(const Bytes& i420, bool key) {
  if (!session_) return {};
  auto pic = std::make_shared<molvex_platform::capture::PixelBuffer>(w_, h_);
  // Chroma goes into the buffer's interleaved plane, U and V alternating per column, at the
  // buffer's stride.
  const std::uint32_t cw = w_ / 2;
  for (std::uint32_t r = 0; r < h_; ++r) std::memcpy(pic->y() + r * pic->stride(), i420.data() + std::size_t(r) * w_, w_);
  const std::uint8_t* u = i420.data() + std::size_t(w_) * h_;
  const std::uint8_t* v = u + std::size_t(cw) * (h_ / 2);
  for (std::uint32_t r = 0; r < h_ / 2; ++r) {
    for (std::uint32_t c = 0; c < cw; ++c) {
      pic->uv()[r * pic->stride() + 2 * c] = u[r * cw + c];
      pic->uv()[r * pic->stride() + 2 * c + 1] = v[r * cw + c];
    }
  }
  // Only output delivered during this encode call counts; when several samples arrive, the last
  // one is returned.
  out_.clear();
  session_->encode(pic, pts_, key);
  // The stamp advances by 33333 per encoded frame.
  pts_ += 33333;
  if (out_.empty()) return {};
  return out_.back();
}

std::vector<Bytes> packetise_h264(const Bytes& au, std::size_t mtu) {
  std::vector<Bytes> out;
  // Units of types 7 and 8 are gathered, each behind a two-byte big-endian length, into one
  // payload starting with 0x78; it is flushed before the next other unit, and a payload holding
  // only 0x78 is never emitted.
  Bytes stap{0x78};
  auto flush_stap = [&] {
    if (stap.size() > 1) out.push_back(stap);
    stap = {0x78};
  };
  for (auto unit : molvex_platform::decoder::split_annexb(au)) {
    const int type = unit[0] & 0x1F;
    if (type == 7 || type == 8) {
      stap.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
      stap.push_back(static_cast<std::uint8_t>(unit.size()));
      stap.insert(stap.end(), unit.begin(), unit.end());
      continue;
    }
    flush_stap();
    // Units that fit the mtu go out whole.
    if (unit.size() <= mtu) {
      out.emplace_back(unit.begin(), unit.end());
      continue;
    }
    // Larger units are split: each piece carries this indicator, then a header with the unit's
    // type plus 0x80 on the first piece and 0x40 on the last. The unit's first byte is not copied,
    // so a 3000-byte unit at mtu 1200 yields pieces of 1198, 1198 and 603 bytes.
    const std::uint8_t indicator = (unit[0] & 0xE0) | 28;
    std::size_t off = 1;
    while (off < unit.size()) {
      const std::size_t n = std::min(mtu - 2, unit.size() - off);
      std::uint8_t header = unit[0] & 0x1F;
      if (off == 1) header |= 0x80;
      if (off + n == unit.size()) header |= 0x40;
      Bytes p{indicator, header};
      p.insert(p.end(), unit.begin() + static_cast<std::ptrdiff_t>(off), unit.begin() + static_cast<std::ptrdiff_t>(off + n));
      out.push_back(std::move(p));
      off += n;
    }
  }
  flush_stap();
  return out;
}

std::vector<Bytes> packetise_vp8(const Bytes& frame, std::uint16_t picture_id, std::size_t mtu) {
  std::vector<Bytes> out;
  std::size_t off = 0;
  while (off < frame.size()) {
    // Each packet starts with four descriptor bytes; 0x90 marks only the first packet, and the
    // picture id goes into 15 bits. At mtu 1200 a 2500-byte frame splits into 1196, 1196 and 108
    // bytes, and an empty frame yields no packets.
    const std::size_t n = std::min(mtu - 4, frame.size() - off);
    Bytes p{static_cast<std::uint8_t>(off == 0 ? 0x90 : 0x80), 0x80,
            static_cast<std::uint8_t>(0x80 | ((picture_id >> 8) & 0x7F)), static_cast<std::uint8_t>(picture_id)};
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(off), frame.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(p));
    off += n;
  }
  return out;
}

std::vector<molvex_platform::webrtc::RtpPacketIn> to_rtp(const std::vector<Bytes>& payloads, std::uint16_t& seq,
                                                         std::uint32_t timestamp, std::uint32_t ssrc) {
  std::vector<molvex_platform::webrtc::RtpPacketIn> out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    molvex_platform::webrtc::RtpPacketIn p;
    p.ssrc = ssrc;
    // seq advances through the reference, so consecutive frames continue the numbering, wrapping
    // after 65535; the marker is set on the frame's last payload and the payload type is fixed at
    // 96.
    p.seq = seq++;
    p.timestamp = timestamp;
    p.marker = i + 1 == payloads.size();
    p.payload_type = 96;
    p.payload = payloads[i];
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<QueuedPacket> to_queued(const std::vector<Bytes>& payloads, std::uint16_t& seq, std::uint32_t timestamp,
                                    Instant arrival) {
  std::vector<QueuedPacket> out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // As in to_rtp, all payloads share the arrival time and timestamp, and only the last one
    // carries the frame-end flag.
    out.push_back(QueuedPacket{arrival, payloads[i], timestamp, seq++, i + 1 == payloads.size()});
  }
  return out;
}

}  // namespace molvex_viewer::test_stream
