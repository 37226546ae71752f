/*
 * Reorders RTP packets by an unwrapped 64-bit sequence number, records gaps as missing packets to
 * ask for by NACK, and cuts complete frames out of the held packets. insert files each packet,
 * extends the missing set and trims the reorder window. collect_frames emits frames from
 * frame_start_ onwards, or jumps ahead to the next complete key frame. nack_pass, giveup_check and
 * keyframe_rule drive retransmission, abandonment and key-frame requests, and next_deadline tells
 * the caller when those next have work. Two token budgets, earned per packet and per second, bound
 * the gaps awaited and the NACKs sent.
 */
#include "viewer/frame_assembler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/log.hpp"

namespace molvex_viewer {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {
constexpr const char* kTarget = "molvex::native";
// The first packet lands at 2^32 + seq, so unwrapping can step back a whole cycle and still stay
// positive.
constexpr std::int64_t kFirstBase = std::int64_t(1) << 32;

std::int64_t whole_ms(Instant from, Instant to) { return duration_cast<milliseconds>(to - from).count(); }
}  // namespace

void FrameAssembler::RecoveryBudget::refill(Instant now, double packets) {
  // Credit is the given packets plus the time since the last refill at the floor rate, capped at
  // kMaxMissing. refilled never moves backwards, so an out-of-order instant earns no time credit.
  double earned = packets;
  if (refilled && now > *refilled) {
    earned += std::chrono::duration<double>(now - *refilled).count() * kRecoveryFloorPerSecond;
  }
  if (!refilled || now > *refilled) refilled = now;
  tokens = std::min(tokens + earned, static_cast<double>(kMaxMissing));
}

Instant FrameAssembler::RecoveryBudget::ready_for(Instant at_least, double n) const {
  if (tokens >= n || !refilled) return at_least;
  // The wait is the deficit earned at the floor rate alone, rounded up to a microsecond and
  // counted from the last refill.
  const auto wait = std::chrono::ceil<microseconds>(std::chrono::duration<double>((n - tokens) / kRecoveryFloorPerSecond));
  return std::max(at_least, *refilled + wait);
}

FrameAssembler::FrameAssembler(AssemblerConfig config) : config_(config) {
  // A limit of 0 becomes 1 and anything above 20 becomes 20.
  config_.nack_limit = std::clamp<std::uint32_t>(config_.nack_limit, 1, 20);
}

// For example, an RTT of 40 ms gives 60 ms between NACKs of the same packet.
microseconds FrameAssembler::retry_interval() const { return rtt_ * 5 / 4 + milliseconds(10); }

microseconds FrameAssembler::keyframe_spacing() const {
  // An RTT of 40 ms gives 500 ms; an RTT of 200 ms gives 600 ms.
  return std::max<microseconds>(rtt_ * 2 + milliseconds(200), milliseconds(500));
}

microseconds FrameAssembler::giveup_time() const {
  if (config_.fixed_giveup_ms) return milliseconds(*config_.fixed_giveup_ms);
  // With packets missing the wait is longer: an RTT of 40 ms gives 580 ms here, against 130 ms
  // below when none is missing.
  if (!missing_.empty()) return std::clamp<microseconds>(rtt_ * 12 + milliseconds(100), milliseconds(500), milliseconds(1500));
  return std::clamp<microseconds>(rtt_ * 5 / 2 + milliseconds(30), milliseconds(80), milliseconds(700));
}

// The candidate nearest the highest; of two equally near, the lower one.
std::int64_t FrameAssembler::unwrap(std::uint16_t seq) const {
  if (!highest_) return kFirstBase + seq;
  const std::int64_t h = *highest_;
  // Example: highest 2^32+65535 and seq 2 give the candidates 2^32+2-65536, 2^32+2 and 2^32+65538,
  // and the last one, 3 away, wins.
  const std::int64_t base = (h & ~std::int64_t(0xFFFF)) | seq;
  std::int64_t best = base - 65536;
  for (std::int64_t c : {base, base + 65536}) {
    if (std::llabs(c - h) < std::llabs(best - h)) best = c;
  }
  return best;
}

bool FrameAssembler::starts_keyframe(std::span<const std::uint8_t> b) const {
  if (b.empty()) return false;
  if (config_.codec == Codec::vp8) {
    auto d = vp8_descriptor(b);
    // A key frame's first packet carries the start bit and partition 0, and the key bit of the
    // frame's first byte is clear.
    return d && d->start && d->partition == 0 && b.size() > d->length && (b[d->length] & 0x01) == 0;
  }
  const std::uint8_t t = b[0] & 0x1F;
  std::uint8_t nal = 0;
  std::size_t next = 0;  // index of the byte after the NAL header
  if (t >= 1 && t <= 23) {
    nal = t;
    next = 1;
  } else if (t == 24) {
    if (b.size() < 3) return false;
    const std::size_t size = std::size_t(b[1]) << 8 | b[2];
    if (size == 0 || size + 3 > b.size()) return false;
    // Only the first aggregated unit is examined.
    nal = b[3] & 0x1F;
    next = 4;
  } else if (t == 28) {
    // Only the start fragment of a fragmented unit can begin a key frame.
    if (b.size() < 2 || !(b[1] & 0x80)) return false;
    nal = b[1] & 0x1F;
    next = 2;
  } else {
    return false;
  }
  // An SPS counts as a start, so a key frame may lead with parameter sets before its IDR slice.
  if (nal == 7) return true;
  // An IDR slice starts the picture when first_mb_in_slice is 0: ue(v) 0 is the single bit 1.
  return nal == 5 && next < b.size() && (b[next] & 0x80);
}

void FrameAssembler::erase_packet(std::map<std::int64_t, HeldPacket>::iterator it) {
  // held_bytes_ sums the payloads in packets_. Every removal goes through here or through emit to
  // keep it in step.
  held_bytes_ -= it->second.payload.size();
  packets_.erase(it);
}

void FrameAssembler::insert(QueuedPacket packet) {
  if (!first_arrival_) first_arrival_ = packet.arrival;
  const std::int64_t s = unwrap(packet.sequence);
  // A packet below the cursor, or more than kReorderWindow behind the highest, is counted as late
  // and dropped.
  if (s < cursor_ || (highest_ && s + kReorderWindow < *highest_)) {
    ++counters_.late;
    return;
  }
  if (packets_.contains(s)) {
    ++counters_.duplicates;
    return;
  }
  ++counters_.packets;
  counters_.bytes += packet.payload.size();
  last_arrival_ = packet.arrival;
  // Only accepted packets earn budget; late packets and duplicates earn none.
  waits_.refill(packet.arrival, kMissingPerPacket);
  asks_.refill(packet.arrival, kNacksPerPacket);

  if (auto m = missing_.find(s); m != missing_.end()) {
    // Tries are bucketed 0..4, with 4 taking four or more. Only a packet that was NACKed at least
    // once counts as recovered, with its wait.
    ++counters_.recover_tries[std::min<std::uint32_t>(m->second.tries, 4)];
    if (m->second.tries >= 1) {
      ++counters_.recovered;
      counters_.recover_ms_total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, whole_ms(m->second.seen, packet.arrival)));
    }
    missing_.erase(m);
  }

  if (highest_) {
    if (s > *highest_ + 1) {
      // For example, highest 100 and s 104 give a gap of 3, and 101..103 become missing.
      const std::int64_t gap = s - *highest_ - 1;
      // Each refusal (a gap too wide, too many missing, or too little budget) abandons the current
      // frame and asks for a key frame. highest_ still advances below.
      if (gap > kMaxNackGap) {
        log_gap_giveup(packet.arrival, fmt::format("缺口 {} 包（不重传）", gap));
        ++counters_.giveup_gap;
        give_up(packet.arrival);
      } else if (missing_.size() + static_cast<std::size_t>(gap) > kMaxMissing) {
        log_gap_giveup(packet.arrival, fmt::format("缺包 {} 个，超过 {}（不重传）",
                                                   missing_.size() + static_cast<std::size_t>(gap), kMaxMissing));
        ++counters_.giveup_gap;
        give_up(packet.arrival);
      } else if (static_cast<double>(gap) > waits_.tokens) {
        log_gap_giveup(packet.arrival, fmt::format("缺口 {} 包，缺包多过收到的包（不重传）", gap));
        ++counters_.giveup_gap;
        give_up(packet.arrival);
      } else {
        waits_.tokens -= static_cast<double>(gap);
        counters_.missing += static_cast<std::uint64_t>(gap);
        for (std::int64_t q = *highest_ + 1; q < s; ++q) missing_[q] = Missing{packet.arrival, std::nullopt, 0};
      }
      highest_ = s;
    } else if (s == *highest_ + 1) {
      highest_ = s;
    }
  } else {
    highest_ = s;
  }

  // Key-frame starts are indexed so collect_frames can jump to one after a loss.
  if (starts_keyframe(packet.payload)) keyframe_starts_.insert(s);
  held_bytes_ += packet.payload.size();
  packets_.emplace(s, HeldPacket{packet.arrival, std::move(packet.payload), packet.timestamp, packet.marker});
  // The pass may evict the oldest held packets when the byte cap is exceeded.
  enforce_window();
}

void FrameAssembler::log_gap_giveup(Instant at, const std::string& what) {
  // One line a second at most: a host that jumps on every packet would fill the log.
  if (gap_logged_ && at - *gap_logged_ < std::chrono::seconds(1)) {
    // Suppressed lines are counted, and the next line that is written reports how many there were.
    ++gaps_unlogged_;
    return;
  }
  if (gaps_unlogged_ == 0) {
    molvex_core::log::info(kTarget, "[viewer] 组帧器放弃：{}", what);
  } else {
    molvex_core::log::info(kTarget, "[viewer] 组帧器放弃：{}，此前 {} 次大缺口未记录", what, gaps_unlogged_);
  }
  gap_logged_ = at;
  gaps_unlogged_ = 0;
}

void FrameAssembler::enforce_window() {
  if (highest_) {
    const std::int64_t floor = std::max<std::int64_t>(0, *highest_ - kReorderWindow);
    // The cursor never trails the highest by more than the window. A frame start below that floor
    // is abandoned, because its packets can no longer be awaited.
    if (cursor_ < floor) cursor_ = floor;
    if (frame_start_ && *frame_start_ < floor) frame_start_.reset();
  }
  while (!packets_.empty()) {
    auto it = packets_.begin();
    // Eviction stops at the first packet at or above the cursor once the bytes are under the cap.
    // An evicted packet above the cursor moves the cursor past it, and the frame it belonged to
    // loses its start.
    if (it->first >= cursor_ && held_bytes_ <= kMaxHeldBytes) break;
    if (it->first >= cursor_) {
      cursor_ = it->first + 1;
      if (frame_start_ && *frame_start_ <= it->first) frame_start_.reset();
    }
    erase_packet(it);
  }
  // Key-frame starts and missing entries below the cursor can no longer matter.
  keyframe_starts_.erase(keyframe_starts_.begin(), keyframe_starts_.lower_bound(cursor_));
  missing_.erase(missing_.begin(), missing_.lower_bound(cursor_));
}

std::optional<std::int64_t> FrameAssembler::complete_from(std::int64_t start, std::int64_t* reached) const {
  // Walks consecutive sequence numbers from start. The frame ends at a marker, or just before a
  // packet with another timestamp when the marker was lost. For example, 10 and 11 with timestamp
  // A and 12 with B give 11. On a hole, reached is the last consecutive packet.
  if (reached) *reached = start;
  auto it = packets_.find(start);
  if (it == packets_.end()) return std::nullopt;
  ++scan_steps_;
  if (it->second.marker) return start;
  const std::uint32_t ts = it->second.timestamp;
  std::int64_t last = start;
  for (auto next = std::next(it); next != packets_.end(); ++next) {
    ++scan_steps_;
    if (next->first != last + 1) break;             // a hole: not complete yet
    if (next->second.timestamp != ts) return last;  // the next frame began: this one is whole
    last = next->first;
    if (next->second.marker) return last;
  }
  if (reached) *reached = last;
  return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::int64_t>> FrameAssembler::first_complete_keyframe(std::int64_t from,
                                                                                              bool inclusive) const {
  // A fresh search from the cursor includes it. A search from a frame start skips that start,
  // which was just tried.
  auto it = inclusive ? keyframe_starts_.lower_bound(from) : keyframe_starts_.upper_bound(from);
  while (it != keyframe_starts_.end()) {
    std::int64_t reached = *it;
    if (auto end = complete_from(*it, &reached)) return std::pair{*it, *end};
    // A start inside the run just walked would walk to the same hole: one walk per run, so a run
    // of key-frame starts (every packet an SPS) costs its length, not its square.
    it = keyframe_starts_.upper_bound(reached);
  }
  return std::nullopt;
}

void FrameAssembler::skip_before(std::int64_t key) {
  std::set<std::uint32_t> timestamps;
  while (!packets_.empty() && packets_.begin()->first < key) {
    auto it = packets_.begin();
    // Distinct timestamps of non-empty packets stand for the frames thrown away by the jump.
    if (!it->second.payload.empty()) timestamps.insert(it->second.timestamp);
    erase_packet(it);
  }
  counters_.jump_skipped += timestamps.size();
}

bool FrameAssembler::emit(std::int64_t start, std::int64_t end, Instant assembled, std::vector<AssembledFrame>& out) {
  // The frame start moves past this frame even when depacketising fails below.
  frame_start_ = end + 1;
  cursor_ = std::max(cursor_, end + 1);
  keyframe_starts_.erase(keyframe_starts_.begin(), keyframe_starts_.lower_bound(end + 1));
  missing_.erase(missing_.begin(), missing_.lower_bound(end + 1));
  std::vector<HeldPacket> frame;
  frame.reserve(static_cast<std::size_t>(end - start + 1));
  for (auto it = packets_.lower_bound(start); it != packets_.end() && it->first <= end;) {
    held_bytes_ -= it->second.payload.size();
    frame.push_back(std::move(it->second));
    it = packets_.erase(it);
  }
  if (frame.empty()) return false;
  DepackResult r = depacketise(config_.codec, frame, assembled);
  if (auto* err = std::get_if<DepackError>(&r)) {
    ++counters_.depack_errors;
    molvex_core::log::debug(kTarget, "[viewer] 解包失败 {}", err->text());
    return false;
  }
  auto& f = std::get<AssembledFrame>(r);
  ++counters_.frames;
  if (f.key) {
    // Seeing a key frame lets the next loss ask for one without waiting out the spacing.
    keyframe_seen_ = true;
    last_keyframe_request_.reset();
  }
  out.push_back(std::move(f));
  return true;
}

void FrameAssembler::collect_frames(Instant assembled, std::vector<AssembledFrame>& out) {
  // Each round removes at least one packet or stops, so this ends.
  for (;;) {
    if (frame_start_) {
      std::int64_t f = *frame_start_;
      // Empty-payload packets at the frame start are discarded, and the start moves past them.
      for (auto it = packets_.find(f); it != packets_.end() && it->first == f && it->second.payload.empty();) {
        erase_packet(it);
        ++f;
        it = packets_.find(f);
      }
      frame_start_ = f;
      cursor_ = std::max(cursor_, f);
      if (auto end = complete_from(f)) {
        if (!emit(f, *end, assembled, out)) {
          frame_start_.reset();
          // A frame that failed to depacketise leaves the decoder needing a key frame.
          request_keyframe(assembled);
        }
        continue;
      }
      // The next frame is not complete yet. If a complete key frame lies further on, everything
      // before it is discarded; otherwise collection waits.
      auto key = first_complete_keyframe(f, false);
      if (!key) return;
      skip_before(key->first);
      if (!emit(key->first, key->second, assembled, out)) frame_start_.reset();
      continue;
    }
    // Without a frame start, only a complete key frame can begin decoding again.
    auto key = first_complete_keyframe(cursor_, true);
    if (!key) return;
    skip_before(key->first);
    if (!emit(key->first, key->second, assembled, out)) frame_start_.reset();
  }
}

void FrameAssembler::request_keyframe(Instant now) {
  if (last_keyframe_request_ && now - *last_keyframe_request_ < keyframe_spacing()) return;
  last_keyframe_request_ = now;
  ++counters_.keyframe_requests;
  // The caller picks the request up through take_request_flag.
  request_flag_ = true;
}

void FrameAssembler::record_keyframe_request(Instant now) {
  // Records a request sent another way: it restarts the spacing, clears the pending flag, and
  // drops the frame start so that only a key frame follows.
  frame_start_.reset();
  last_keyframe_request_ = now;
  ++counters_.keyframe_requests;
  request_flag_ = false;
}

void FrameAssembler::resync() {
  // Held packets stay; only the frame start and the NACK state are dropped.
  frame_start_.reset();
  missing_.clear();
}

bool FrameAssembler::take_request_flag() { return std::exchange(request_flag_, false); }

void FrameAssembler::give_up(Instant now) {
  ++counters_.giveups;
  frame_start_.reset();
  missing_.clear();
  request_keyframe(now);
}

std::optional<Instant> FrameAssembler::oldest_waiting() const {
  if (!frame_start_ || !highest_ || *highest_ < *frame_start_) return std::nullopt;
  // With nothing missing, the wait counts from the last arrival; otherwise it counts from the
  // earliest-seen gap.
  if (missing_.empty()) return last_arrival_;
  Instant oldest = missing_.begin()->second.seen;
  for (const auto& [seq, m] : missing_) oldest = std::min(oldest, m.seen);
  missing_steps_ += missing_.size();
  return oldest;
}

bool FrameAssembler::exhausted(Instant now) const {
  const auto retry = retry_interval();
  for (const auto& [seq, m] : missing_) {
    ++missing_steps_;
    // A packet is used up once it has had every allowed NACK and a full retry interval has passed
    // since the last one.
    if (m.tries >= config_.nack_limit && m.last_nack && now - *m.last_nack >= retry) return true;
  }
  return false;
}

void FrameAssembler::giveup_check(Instant now) {
  const auto oldest = oldest_waiting();
  if (!oldest) return;  // nothing is being waited for without a frame start
  const bool used_up = exhausted(now);
  const auto waited = now - *oldest;
  const auto limit = giveup_time();
  // The frame is given up once the oldest wait reaches the limit, or some packet's NACKs are used
  // up.
  if (waited < limit && !used_up) return;
  if (used_up) {
    ++counters_.giveup_exhausted;
  } else {
    ++counters_.giveup_timer;
  }
  std::uint32_t first_tries = 0;
  if (!missing_.empty()) {
    auto earliest = missing_.begin();
    for (auto it = missing_.begin(); it != missing_.end(); ++it) {
      if (it->second.seen < earliest->second.seen) earliest = it;
    }
    missing_steps_ += missing_.size();
    first_tries = earliest->second.tries;
  }
  const auto& h = counters_.recover_tries;
  molvex_core::log::info(kTarget,
                         "[viewer] 组帧器放弃：{}，最早缺包已等 {}ms、NACK {} 次，缺 {} 包，RTT {}ms，期限 {}ms，累计 "
                         "补回次数分布 [{}, {}, {}, {}, {}] 放弃 期限{}/次数{}/缺口{}",
                         used_up ? "NACK 次数用完" : "期限到", duration_cast<milliseconds>(waited).count(), first_tries,
                         missing_.size(), duration_cast<milliseconds>(rtt_).count(),
                         duration_cast<milliseconds>(limit).count(), h[0], h[1], h[2], h[3], h[4],
                         counters_.giveup_timer, counters_.giveup_exhausted, counters_.giveup_gap);
  give_up(now);
}

void FrameAssembler::keyframe_rule(Instant now) {
  if (frame_start_) return;
  // Without a frame start, a key frame is asked for once one was seen before, or 300 ms after the
  // first packet; request_keyframe still applies the spacing.
  if (keyframe_seen_ || (first_arrival_ && now - *first_arrival_ >= milliseconds(300))) request_keyframe(now);
}

std::vector<std::uint16_t> FrameAssembler::nack_pass(Instant now) {
  std::vector<std::uint16_t> list;
  const auto retry = retry_interval();
  asks_.refill(now, 0);
  // Whole tokens bound the list, up to kMaxNackList; for example, 3.7 tokens allow 3 entries.
  const auto allowed = std::min(kMaxNackList, static_cast<std::size_t>(std::max(0.0, asks_.tokens)));
  for (auto& [seq, m] : missing_) {
    if (list.size() >= allowed) break;
    ++missing_steps_;
    // Packets never NACKed are always asked for. Others need tries left and a full retry interval
    // since their last NACK.
    if (m.last_nack && (m.tries >= config_.nack_limit || now - *m.last_nack < retry)) continue;
    ++m.tries;
    m.last_nack = now;
    // The low 16 bits give back the wire sequence number.
    list.push_back(static_cast<std::uint16_t>(seq & 0xFFFF));
  }
  asks_.tokens -= static_cast<double>(list.size());
  if (!list.empty()) {
    ++counters_.nack_lists;
    counters_.nack_packets += list.size();
  }
  return list;
}

std::optional<Instant> FrameAssembler::next_deadline() const {
  std::optional<Instant> best;
  auto consider = [&](Instant t) {
    if (!best || t < *best) best = t;
  };
  const auto retry = retry_interval();
  const auto oldest = oldest_waiting();
  const bool waiting = oldest.has_value();
  for (const auto& [seq, m] : missing_) {
    ++missing_steps_;
    if (!m.last_nack) continue;  // asked for on the next pass anyway, which runs on arrival
    // A packet whose tries are used up changes nothing on its own without a frame start: leaving it
    // in made the wait 0 and the thread spin until the next key frame.
    if (m.tries >= config_.nack_limit && !waiting) continue;
    // Not before the budget allows one more: the pass would ask for nothing.
    consider(asks_.ready_for(*m.last_nack + retry, 1));
  }
  // The give-up check is due once the oldest wait reaches the current limit.
  if (oldest) consider(*oldest + giveup_time());
  if (!frame_start_) {
    std::optional<Instant> kf;
    if (last_keyframe_request_) kf = *last_keyframe_request_ + keyframe_spacing();
    // The key-frame rule acts only once the first packet is 300 ms old or a key frame was seen.
    if (!keyframe_seen_ && first_arrival_) {
      const Instant ready = *first_arrival_ + milliseconds(300);
      kf = kf ? std::max(*kf, ready) : ready;
    }
    if (kf) consider(*kf);
  }
  // Nothing here means no timed work is pending until the next packet.
  return best;
}

}  // namespace molvex_viewer
