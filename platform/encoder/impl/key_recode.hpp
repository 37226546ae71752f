#pragma once
// How a key frame is coded again until it fits its bits: the quantiser of each try after the first,
// from what the tries before came to. Every try is an IDR and nothing of one that is coded again
// goes out, so a key frame may be tried several times (at a cost in time only: a 1080p key frame
// takes libx264 5-20 ms).
#include <optional>
#include <utility>

namespace molvex_platform::encoder {

class KeyRecode {
 public:
  // A key frame the viewer asked for after the first: as fine as `allowance` bits allow, and no
  // finer than `floor` (the quantiser the picture it had was refined to).
  static KeyRecode within(double allowance, int floor);
  // The first key frame, of content not costed yet: aimed at `target` bits, coded again only when
  // it comes out beyond twice that.
  static KeyRecode aimed_at(double target);

  // After a try at `qp` that came to `bits`: the quantiser of the next try, or none when this one
  // goes out. The last try may repeat an earlier one (the finest that fitted, after a coarser
  // one): libx264 codes a picture the same way again.
  std::optional<int> next(int qp, double bits);
  int tries() const { return tries_; }
  double limit() const { return limit_; }

 private:
  KeyRecode(double target, double limit, int floor, bool search);

  double target_, limit_;
  int floor_;
  bool search_;        // look for the finest quantiser that fits, both ways
  int tries_ = 0;
  bool final_ = false;  // the try under way is the one that goes out
  std::optional<std::pair<int, double>> fit_;   // the finest try that fitted (quantiser, bits)
  std::optional<std::pair<int, double>> over_;  // the coarsest try that did not
  std::optional<std::pair<int, double>> last_;  // the try before the last one
};

}  // namespace molvex_platform::encoder
