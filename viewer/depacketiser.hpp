#pragma once
// RTP payloads of one frame to what the decoder takes: for H.264, start-code-separated NAL units
// (RFC 6184 packetization mode 1: single NAL unit, STAP-A, FU-A) or a VP8 frame without its payload
// descriptors (RFC 7741). H.264 units the decoder makes nothing of are left out. Malformed input is
// one of four errors, never a crash.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/decoder/annexb.hpp"
#include "platform/decoder/decoder.hpp"
#include "viewer/clock.hpp"

namespace molvex_viewer {

using molvex_platform::decoder::Codec;
using molvex_platform::decoder::split_annexb;

// A packet the assembler holds.
struct HeldPacket {
  Instant arrival;
  std::vector<std::uint8_t> payload;
  std::uint32_t timestamp = 0;
  bool marker = false;
};

struct AssembledFrame {
  std::vector<std::uint8_t> payload;
  Instant first_arrival;
  Instant last_arrival;  // of its last packet to arrive
  Instant assembled;
  std::uint32_t timestamp = 0;  // RTP
  Codec codec = Codec::h264;
  bool key = false;  // H.264: holds an IDR slice; VP8: the frame tag marks a key frame
};

enum class DepackErrorKind { empty, unsupported_nal, truncated, fragments_incomplete };

struct DepackError {
  DepackErrorKind kind = DepackErrorKind::empty;
  std::uint8_t nal_type = 0;  // for unsupported_nal
  std::string text() const;   // "空帧", "不支持的 NAL 类型 {}", "负载截断", "FU-A 分片不完整"
  bool operator==(const DepackError&) const = default;
};

using DepackResult = std::variant<AssembledFrame, DepackError>;

struct Vp8Descriptor {
  std::size_t length = 0;
  bool start = false;          // S
  std::uint8_t partition = 0;  // PID
};

// The VP8 payload descriptor at the front of a payload, or nothing when it does not fit.
std::optional<Vp8Descriptor> vp8_descriptor(std::span<const std::uint8_t> payload);

// The frame's packets in sequence order. `packets` must not be empty.
DepackResult depacketise(Codec codec, std::span<const HeldPacket> packets, Instant assembled);

// The H.264 sequence parameter set one RTP payload carries whole (a single NAL unit or inside a
// STAP-A), for a look at the picture's size before the rest of its frame has arrived.
std::optional<std::span<const std::uint8_t>> packet_sps(std::span<const std::uint8_t> payload);

}  // namespace molvex_viewer
