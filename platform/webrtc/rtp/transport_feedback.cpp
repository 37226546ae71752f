/*
 * Parses and writes the FCI of transport-wide feedback. Parsing reads the fixed header, expands
 * the status chunks into one symbol per sequence number, then reads a one- or two-byte delta for
 * each received symbol. Any short read, zero run, reserved symbol or out-of-range count yields
 * nothing. Writing first checks consecutive numbers and delta ranges, then packs the symbols into
 * run-length, one-bit or two-bit vector chunks, appends the deltas and pads to four bytes.
 */
#include "platform/webrtc/rtp/transport_feedback.hpp"

#include <algorithm>

namespace molvex_platform::webrtc::rtp {
namespace {

// Packet status symbols (draft section 3.1.1).
constexpr uint8_t kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2;
// The largest length the run chunk's 13-bit field holds.
constexpr size_t kMaxRunLength = 0x1fff;

}  // namespace

std::optional<TransportFeedback> parse_transport_feedback(uint32_t sender_ssrc, uint32_t media_ssrc, ByteView fci) {
  ByteReader r(fci);
  TransportFeedback fb;
  fb.sender_ssrc = sender_ssrc;
  fb.media_ssrc = media_ssrc;
  fb.base_sequence = r.u16();
  const size_t status_count = r.u16();
  const uint32_t ref = r.u24();
  // Sign-extends 24 bits: 0xFFFFFF becomes -1.
  fb.reference_time_64ms = (ref & 0x800000) ? int32_t(ref | 0xff000000u) : int32_t(ref);
  fb.feedback_count = r.u8();
  // A peer may claim 65 535 statuses in a few bytes of run-length chunks; a real feedback packet
  // covers a fraction of a second.
  if (!r.ok() || status_count == 0 || status_count > kMaxFeedbackStatuses) return std::nullopt;

  std::vector<uint8_t> symbols;
  symbols.reserve(status_count);
  // A chunk describing more statuses than remain is cut at status_count.
  while (symbols.size() < status_count) {
    const uint16_t chunk = r.u16();
    if (!r.ok()) return std::nullopt;
    const size_t left = status_count - symbols.size();
    if ((chunk & 0x8000) == 0) {
      const uint8_t symbol = (chunk >> 13) & 0x3;
      const size_t run = chunk & 0x1fff;
      if (run == 0) return std::nullopt;
      symbols.insert(symbols.end(), std::min(run, left), symbol);
    } else if ((chunk & 0x4000) == 0) {
      // One-bit vector: 14 symbols, highest bit first, each only 0 or 1.
      for (int i = 13; i >= 0 && symbols.size() < status_count; --i) symbols.push_back((chunk >> i) & 0x1);
    } else {
      // Two-bit vector: 7 symbols, highest pair first.
      for (int i = 6; i >= 0 && symbols.size() < status_count; --i) symbols.push_back((chunk >> (2 * i)) & 0x3);
    }
  }
  fb.packets.reserve(status_count);
  uint16_t seq = fb.base_sequence;
  for (uint8_t s : symbols) {
    TransportFeedback::Packet p;
    p.sequence_number = seq++;
    if (s == kSmallDelta) {
      p.received = true;
      // Unsigned byte of ticks: 4 becomes 1000 us.
      p.delta_us = int64_t(r.u8()) * kTwccDeltaTickUs;
    } else if (s == kLargeDelta) {
      p.received = true;
      // Signed 16-bit ticks: 0xFFFF becomes -250 us.
      p.delta_us = int64_t(int16_t(r.u16())) * kTwccDeltaTickUs;
    } else if (s != kNotReceived) {
      return std::nullopt;  // symbol 3 is reserved
    }
    // Checked after each read, so a truncated delta list rejects the whole feedback.
    if (!r.ok()) return std::nullopt;
    fb.packets.push_back(p);
  }
  return fb;  // trailing bytes are padding
}

std::optional<Bytes> write_transport_feedback_fci(const TransportFeedback& fb) {
  if (fb.packets.empty() || fb.packets.size() > 0xffff) return std::nullopt;
  std::vector<uint8_t> symbols;
  symbols.reserve(fb.packets.size());
  for (size_t i = 0; i < fb.packets.size(); ++i) {
    const auto& p = fb.packets[i];
    // Numbers must run on from base_sequence modulo 65536.
    if (p.sequence_number != uint16_t(fb.base_sequence + i)) return std::nullopt;
    if (!p.received) {
      symbols.push_back(kNotReceived);
      continue;
    }
    if (p.delta_us % kTwccDeltaTickUs != 0) return std::nullopt;
    const int64_t ticks = p.delta_us / kTwccDeltaTickUs;
    // 0 to 255 ticks fit a byte; -1 tick or 300 ticks (75 ms) need the large symbol.
    if (ticks >= 0 && ticks <= 0xff) symbols.push_back(kSmallDelta);
    else if (ticks >= -0x8000 && ticks <= 0x7fff) symbols.push_back(kLargeDelta);
    else return std::nullopt;
  }

  Bytes out;
  ByteWriter w(out);
  w.u16(fb.base_sequence);
  w.u16(uint16_t(symbols.size()));
  w.u24(uint32_t(fb.reference_time_64ms) & 0xffffff);
  w.u8(fb.feedback_count);
  size_t i = 0;
  while (i < symbols.size()) {
    size_t run = 1;
    while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < kMaxRunLength) ++run;
    const size_t window = std::min<size_t>(14, symbols.size() - i);
    const bool any_large = std::any_of(symbols.begin() + long(i), symbols.begin() + long(i + window),
                                       [](uint8_t s) { return s == kLargeDelta; });
    // A run chunk is used for 14 or more equal symbols, or when the run reaches the end; three
    // equal trailing symbols become one chunk of length 3.
    if (run >= 14 || run == symbols.size() - i) {
      w.u16(uint16_t((symbols[i] << 13) | run));
      i += run;
    } else if (!any_large) {
      uint16_t chunk = 0x8000;
      for (size_t k = 0; k < 14; ++k)
        if (k < window && symbols[i + k]) chunk |= uint16_t(1u << (13 - k));
      w.u16(chunk);
      i += window;
    } else {
      const size_t n = std::min<size_t>(7, symbols.size() - i);
      uint16_t chunk = 0xC000;
      for (size_t k = 0; k < n; ++k) chunk |= uint16_t(symbols[i + k] << (2 * (6 - k)));
      w.u16(chunk);
      i += n;
    }
  }
  // Deltas follow in symbol order, sized by the same range test that chose each symbol.
  for (const auto& p : fb.packets) {
    if (!p.received) continue;
    const int64_t ticks = p.delta_us / kTwccDeltaTickUs;
    if (ticks >= 0 && ticks <= 0xff) w.u8(uint8_t(ticks));
    else w.u16(uint16_t(int16_t(ticks)));
  }
  // Zero padding up to a multiple of 4: 13 bytes get 3.
  w.zeros((4 - out.size() % 4) % 4);
  return out;
}

}  // namespace molvex_platform::webrtc::rtp
