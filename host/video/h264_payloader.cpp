/*
 * Turns one Annex B access unit into RTP payloads. split_annexb finds the NAL units, and payload
 * drops delimiters and filler. SPS and PPS are held in the payloader's members until both have
 * been seen, then go out right before the next other NAL unit, as one STAP-A or separately when
 * too large. emit_nal sends each unit whole or as FU-A fragments. Because sps_ and pps_ outlive a
 * call, parameter sets from one access unit can ride ahead of a slice in a later one.
 */
#include "host/video/h264_payloader.hpp"

#include <algorithm>

namespace molvex_host {

namespace {
constexpr std::uint8_t kStapA = 24, kFuA = 28;
constexpr std::uint8_t kAud = 9, kFiller = 12, kSps = 7, kPps = 8;
}  // namespace

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> nals;
  // Positions just past each 00 00 01, and where each start code (with its leading zeros) begins.
  std::vector<std::pair<std::size_t, std::size_t>> codes;  // (code begin, payload begin)
  for (std::size_t i = 0; i + 2 < data.size();) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      std::size_t begin = i;
      while (begin > 0 && data[begin - 1] == 0 && (codes.empty() || begin - 1 >= codes.back().second)) --begin;
      codes.emplace_back(begin, i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  // With no start code, the whole buffer is one unit, and an empty buffer gives none.
  if (codes.empty()) {
    if (!data.empty()) nals.push_back(data);
    return nals;
  }
  for (std::size_t k = 0; k < codes.size(); ++k) {
    std::size_t from = codes[k].second;
    std::size_t to = k + 1 < codes.size() ? codes[k + 1].first : data.size();
    // Adjacent start codes leave an empty span, which is skipped, so every returned unit has at
    // least its header byte.
    if (to > from) nals.push_back(data.subspan(from, to - from));
  }
  return nals;
}

std::vector<std::vector<std::uint8_t>> H264Payloader::payload(std::span<const std::uint8_t> access_unit,
                                                              std::size_t limit) {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto nal : split_annexb(access_unit)) {
    std::uint8_t type = nal[0] & 0x1F;
    if (type == kAud || type == kFiller) continue;
    // A parameter set is never sent alone; a newer one replaces one still held.
    if (type == kSps) {
      sps_.assign(nal.begin(), nal.end());
      continue;
    }
    if (type == kPps) {
      pps_.assign(nal.begin(), nal.end());
      continue;
    }
    // Both are needed; they then go directly in front of this unit and are cleared, so each pair
    // is sent once.
    if (!sps_.empty() && !pps_.empty()) {
      // STAP-A: NRI of the aggregate is the highest of its units (RFC 6184 section 5.7.1).
      std::size_t size = 1 + 2 + sps_.size() + 2 + pps_.size();
      if (size <= limit) {
        std::vector<std::uint8_t> stap;
        stap.reserve(size);
        std::uint8_t nri = std::max(sps_[0] & 0x60, pps_[0] & 0x60);
        stap.push_back(static_cast<std::uint8_t>(nri | kStapA));
        for (auto* unit : {&sps_, &pps_}) {
          // Each unit's length goes high byte first.
          stap.push_back(static_cast<std::uint8_t>(unit->size() >> 8));
          stap.push_back(static_cast<std::uint8_t>(unit->size()));
          stap.insert(stap.end(), unit->begin(), unit->end());
        }
        out.push_back(std::move(stap));
      } else {
        // Too large together, each goes alone and is fragmented if it still exceeds the limit.
        emit_nal(sps_, limit, out);
        emit_nal(pps_, limit, out);
      }
      sps_.clear();
      pps_.clear();
    }
    emit_nal(nal, limit, out);
  }
  return out;
}

void H264Payloader::emit_nal(std::span<const std::uint8_t> nal, std::size_t limit,
                             std::vector<std::vector<std::uint8_t>>& out) {
  if (nal.size() <= limit) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  // FU-A: indicator (F, NRI, type 28) and header (S, E, type) replace the NAL header byte.
  const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFuA);
  const std::uint8_t type = nal[0] & 0x1F;
  // Each fragment spends two bytes on indicator and header: limit 1188 carries 1186 bytes of the
  // unit.
  const std::size_t chunk = limit - 2;
  // Starts at 1 because the unit's own header byte is replaced by indicator and FU header; a
  // 3000-byte unit at limit 1188 gives 1186, 1186 and 627 bytes, the first with S (0x80), the last
  // with E (0x40).
  for (std::size_t at = 1; at < nal.size(); at += chunk) {
    std::size_t n = std::min(chunk, nal.size() - at);
    std::vector<std::uint8_t> fu;
    fu.reserve(n + 2);
    fu.push_back(indicator);
    std::uint8_t header = type;
    if (at == 1) header |= 0x80;
    if (at + n == nal.size()) header |= 0x40;
    fu.push_back(header);
    fu.insert(fu.end(), nal.begin() + static_cast<std::ptrdiff_t>(at), nal.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(fu));
  }
}

}  // namespace molvex_host
