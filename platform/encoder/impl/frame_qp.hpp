#pragma once
// Frame-level rate control: one quantiser per frame, chosen from what the last frames cost against
// the target rate. libx264's own rate control estimates every frame's cost on a half-size copy of
// it first, which on a screen costs about as much as encoding the blocks that changed; this one
// only needs the sizes of the frames already out and how many blocks of the next one changed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace molvex_platform::encoder {

struct FrameQpRate {
  double bits_per_second = 0;
  double fps = 0;
  double limit_bits = 0;     // at most this many bits ...
  double limit_seconds = 1;  // ... in any window this long
};

class FrameQp {
 public:
  // libx264 goes beyond H.264's 51 by dropping more of the coefficients.
  static constexpr int kMinQp = 12, kMaxQp = 52;

  explicit FrameQp(const FrameQpRate& rate) { set_rate(rate); }
  void set_rate(const FrameQpRate& rate);
  // Whether the caller set a limit at all (a test stream may not): without one no frame is held or
  // coded again for it.
  bool limited() const { return rate_.limit_bits > 0; }

  // The quantiser for a frame taken at `at_us` (microseconds, any origin), of which `changed` of
  // `blocks` blocks may differ from the frame before (all of them in a key frame).
  int choose(std::int64_t at_us, bool key, std::uint32_t changed, std::uint32_t blocks) const;
  // What that frame came to once encoded with `qp`, `refined` of its unchanged blocks re-coded at
  // `refine_qp` besides; `fresh` of its changed blocks had been still for a while before.
  void encoded(std::int64_t at_us, bool key, int qp, std::size_t bytes, std::uint32_t changed, std::uint32_t blocks,
               std::uint32_t refined = 0, int refine_qp = 0, std::uint32_t fresh = 0);

  // Bits a frame at `at_us` whose `changed` blocks are coded at `qp` may spend besides on re-coding
  // still blocks, once the changed blocks are paid for. None for a key frame.
  double spare_bits(std::int64_t at_us, bool key, int qp, std::uint32_t changed) const;
  // The earliest instant from `at_us` on at which a frame with no block changed may spend `bits` on
  // re-coding; none when no frame ever may at this rate.
  std::optional<std::int64_t> spare_from(std::int64_t at_us, double bits) const;
  // What the limit leaves above the rate at `at_us`: a frame of more bits breaks it.
  double room_left(std::int64_t at_us) const;
  // Whether nothing above the rate is left in the bucket at `at_us`, and from when none is.
  bool drained(std::int64_t at_us) const { return level_at(at_us) <= 0; }
  std::int64_t drained_from(std::int64_t at_us) const;
  // Whether the bucket at `at_us` is beyond what the limit leaves above the rate (a frame now would
  // break the limit), and the instant from which it no longer is.
  bool over_limit(std::int64_t at_us) const;
  std::int64_t within_limit_from(std::int64_t at_us) const;
  // The bits a key frame at `at_us` is aimed at.
  double key_target_bits(std::int64_t at_us) const;
  // What one frame at `at_us` may take where it is worth more than its share (a large change of
  // new content, a key frame the viewer asked for): what the limit leaves above the rate but two
  // frames' worth, so the frames after it still go out, and no more than 0.3 s of the rate.
  double burst_bits(std::int64_t at_us) const;
  // The quantiser at which a frame of `changed` blocks, `fresh` of them new content after
  // stillness, is expected to cost at most `bits`: new content costs what it was seen to cost.
  int fresh_qp(double bits, std::uint32_t fresh, std::uint32_t changed) const;
  // What `changed` blocks of new content are expected to cost at `qp`, in bits: at least what
  // re-coding as many still blocks would, since a change learnt on motion that libx264 predicts
  // well (a scroll) says little of what content it cannot predict costs.
  double change_bits(int qp, std::uint32_t changed) const;
  // What re-coding one still block at `qp` is expected to cost, in bits.
  double refine_bits(int qp) const;
  // A still frame that re-coded `refined` blocks already at the still target finer, at `qp`, and
  // what re-coding one such block at `qp` is expected to cost (learnt apart: from a picture at the
  // target the residual is small, and it would make re-coding coarse blocks look cheap).
  void encoded_finer(std::int64_t at_us, int qp, std::size_t bytes, std::uint32_t refined);
  double finer_bits(int qp) const;
  // Whether that expectation comes from frames already sent rather than a guess.
  bool refine_cost_known() const { return refine_cost_ > 0; }

  // Bits sent beyond the target rate so far, drained at the target rate (for tests).
  double level_bits() const { return level_; }

 private:
  void add(std::int64_t at_us, double bits);  // a frame of `bits` into the bucket
  double level_at(std::int64_t at_us) const;
  // The bits of the frames sent within the limit's window before `at_us`.
  double window_bits(std::int64_t at_us) const;
  // The earliest instant from `at_us` on at which the bucket holds `bits` or less.
  std::int64_t level_falls_to(std::int64_t at_us, double bits) const;
  double per_frame_bits() const;
  double room_bits() const;
  double refine_allowance(double level) const;

  FrameQpRate rate_;
  double level_ = 0;             // the leaky bucket: bits above the target rate, never below 0
  std::int64_t level_us_ = 0;    // when `level_` was last brought up to date
  bool timed_ = false;           // `level_us_` holds a frame's instant
  std::deque<std::pair<std::int64_t, double>> recent_;  // (instant, bits) of the frames within the window
  double key_cost_ = 0;          // bits a changed block costs at quantiser 0, by frame kind (0: unknown)
  double delta_cost_ = 0;
  double refine_cost_ = 0;       // bits re-coding a still block costs at quantiser 0 (0: unknown)
  double fresh_cost_ = 0;        // bits a block of new content costs at quantiser 0 (0: unknown)
  double finer_share_ = 0;       // re-coding at the target finer, as a share of re-coding to it (0: unknown)
  int last_delta_qp_ = 0;        // the quantiser of the last frame that was not a key frame (0: none)
  std::int64_t last_delta_us_ = 0;  // and its instant
};

}  // namespace molvex_platform::encoder
