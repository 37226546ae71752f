#pragma once
// The still-area bookkeeping of one encoding session, per 16x16 block: the quantiser each block was
// last coded at and when it last changed, from which it plans each frame's quantiser and the still
// blocks the frame re-codes finer, gives libx264 its block hints and its picture of the blocks left
// alone, and checks now and then that what the viewer holds is the screen. libx264 stays outside:
// pictures come in as planes, the frame rate's bookkeeping as a FrameQp.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "frame_qp.hpp"
#include "platform/capture/pixel_buffer.hpp"

namespace molvex_platform::encoder {

// An NV12 picture somewhere in memory (libx264's reconstruction of a frame), or none.
struct PlaneView {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* uv = nullptr;
  std::size_t y_stride = 0, uv_stride = 0;
};

class StillAreas {
 public:
  // The still target where the caller names none.
  static constexpr int kDefaultStillQp = 24;

  StillAreas(std::uint32_t width, std::uint32_t height);

  // A frame interval at the expected frame rate, and the quantiser still blocks are refined to (0:
  // the default).
  void set_rate(std::int64_t frame_us, std::uint32_t still_qp);

  std::uint32_t blocks() const { return blocks_; }
  // Per block: the same as in the picture encoded last. Filled by the caller before each frame.
  std::vector<std::uint8_t>& unchanged() { return unchanged_; }

  struct Changes {
    std::uint32_t changed = 0;  // blocks that differ from the picture encoded last
    std::uint32_t fresh = 0;    // of them, those that had been still for a while: new content
  };
  // Notes the blocks the frame at `pts_us` changes (from `unchanged()`).
  Changes note_changes(std::int64_t pts_us);

  // The quantiser three blocks in four of the still part of the picture the decoder holds (the
  // blocks unchanged for a while at `at_us`) are coded at or finer; -1 when none is known. What
  // moves is coded anew by the next frame whatever it held.
  int held_quantiser(std::int64_t at_us) const;
  // The quantiser still blocks are re-coded at.
  int refine_qp() const;
  // The quantiser blocks still for a while are re-coded at beyond the target, in still frames
  // while the rate has room.
  int finer_qp() const;
  // A change of this many blocks or more is large: its motion is worth searching for.
  std::uint32_t large_change() const { return std::max<std::uint32_t>(blocks_ / 64, 1); }
  // Whether a frame at `at_us` with nothing changed would re-code still blocks.
  bool refine_now(std::int64_t at_us, const FrameQp& qp) const;

  // The frame's quantiser, where the rate would code its `changed` blocks at `motion`, and the
  // still blocks it re-codes (`refined` of them). `have_recon`: libx264's picture of the frame
  // before is at hand, to give it back the blocks not re-coded.
  int plan_frame(std::int64_t pts_us, int motion, std::uint32_t changed, std::uint32_t& refined, const FrameQp& qp,
                 bool have_recon);
  // Of the still blocks the frame planned re-codes, those already coded at the target or finer
  // since their content last changed (re-coding them is waste).
  std::uint32_t recoded_at_target() const { return recoded_at_target_; }
  // The frame planned re-codes blocks already at the target finer (at finer_qp()).
  bool planned_finer() const { return finer_; }
  // Whether block `i` goes to libx264 flagged unchanged in the frame planned.
  bool hinted_unchanged(std::uint32_t i) const { return unchanged_[i] && !chosen_[i]; }
  // `pic` with the still blocks not re-coded as libx264 holds them (`recon`): the coarser than `qp`
  // ones, or with `all` every one. Null when no block is to be so given (or no `recon`): `pic`
  // itself goes in then. The planes have `pic`'s stride.
  const std::uint8_t* keep_coarse_blocks(const capture::PixelBuffer& pic, const PlaneView& recon, int qp, bool all);
  const std::uint8_t* held_uv() const { return held_uv_.data(); }

  // What the decoder now holds after a frame at `qp` (a key frame or not) at `pts_us`. `precise`:
  // the frame was coded with libx264's re-coding settings; `recon`: libx264's picture of it.
  void note_coded(bool key, int qp, std::int64_t pts_us, bool precise, const PlaneView& recon);
  // A large change of its own motion went out at `pts_us`.
  void note_large_change(std::int64_t pts_us) { large_change_at_ = pts_us; }
  // Whether a large change at `at_us` carries on from one before.
  bool motion_goes_on(std::int64_t at_us) const;
  // How many blocks the next frame may re-code, after one that re-coded `refined` of them and
  // brought `fresh` blocks of new content; `planned` and `after` the bits re-coding them was
  // expected to cost before and after it.
  void note_refined(std::uint32_t fresh, std::uint32_t refined, double planned, double after);

  // Whether the picture libx264 holds is due to be compared with the screen at `pts_us`.
  bool audit_due(std::int64_t pts_us) const;
  // Compares `recon` (libx264's picture of `pic`) with `pic`: blocks taken to be at the still
  // target but visibly off are marked coarse. Returns how many.
  std::uint32_t audit(std::int64_t pts_us, const capture::PixelBuffer& pic, const PlaneView& recon);

  // Blocks coded coarser than the target and still long enough to be re-coded by the next frame.
  std::uint32_t ready_blocks() const { return ready_blocks_; }
  // Blocks at the target still long enough to be re-coded finer by the next still frame.
  std::uint32_t finer_ready() const { return finer_ready_; }
  // The quantiser of the frame encoded last (-1: none).
  int last_qp() const { return last_qp_; }
  // Nothing is known of what the decoder holds (a failed encode).
  void forget();

 private:
  static constexpr std::uint8_t kUncoded = 0xff;

  // Whether block `i` of `recon` differs from what was given to libx264 in `held_y_`/`held_uv_`
  // by more than deblocking at its edges does.
  bool altered(std::uint32_t i, const PlaneView& recon) const;
  // The still frame's quantiser and the blocks it re-codes beyond the target, where none waits
  // for the target itself (plan_frame's second stage).
  int plan_finer(std::int64_t pts_us, int qp, std::uint32_t changed, std::uint32_t& refined, const FrameQp& qp_rate,
                 bool have_recon);

  std::uint32_t width_, height_;
  std::uint32_t blocks_;                    // 16x16 blocks of a picture
  std::vector<std::uint8_t> unchanged_;     // per block: the same as in the picture encoded last
  std::vector<std::uint8_t> coded_qp_;      // per block: the quantiser it was last coded at
  std::vector<std::int64_t> changed_at_;    // per block: the instant of its last change
  std::vector<std::uint8_t> chosen_;        // per block: re-coded at the refining quantiser now
  // Per block: coded at the still target or finer since its content last changed.
  std::vector<std::uint8_t> reached_;
  std::uint32_t recoded_at_target_ = 0;     // see recoded_at_target
  std::vector<std::uint32_t> candidates_;
  std::vector<std::uint8_t> held_y_, held_uv_;  // a frame's picture with still blocks as x264 holds them
  std::size_t held_stride_ = 0;
  // `held_y_` and `held_uv_` hold libx264's picture of every still block not re-coded in the frame
  // planned (the frame before's reconstruction, given back to it).
  bool held_all_ = false;
  int last_qp_ = -1;                        // the quantiser of the frame encoded last (-1: none)
  // The instant of the last large change (frames of their own in between move nothing).
  std::int64_t large_change_at_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::uint32_t refine_cap_;                // see note_refined
  int still_qp_ = kDefaultStillQp;
  // Blocks coded coarser than `still_qp_` and still long enough to be re-coded by the next frame:
  // only these make a still picture worth encoding again at the frame rate (a clock ticking on a
  // still screen does not).
  std::uint32_t ready_blocks_ = 0;
  std::uint32_t finer_ready_ = 0;           // see finer_ready
  bool finer_ = false;                      // see planned_finer
  std::int64_t frame_us_ = 0;               // a frame interval at the expected frame rate
  std::int64_t audited_at_ = 0;             // the instant of the last comparison with the screen
};

}  // namespace molvex_platform::encoder
