#pragma once
// How a key frame that came out beyond its bits is coded again: the quantiser of each try after
// the first, from what the tries before came to. Every try is an IDR and nothing of one that is
// coded again goes out, so a key frame may be tried several times (at a cost in time only).
#include <optional>

namespace molvex_platform::encoder {

class KeyRecode {
 public:
  // `target`: the bits the key frame is aimed at. `allowance` > 0: the key frame keeps the picture
  // the viewer held (see key_start_qp) and may take that many bits and no more; 0: it may come out
  // at up to twice `target`.
  KeyRecode(double target, double allowance);
  // After a try at `qp` that came to `bits`: the quantiser of the next try, or none when this one
  // goes out.
  std::optional<int> next(int qp, double bits);

 private:
  double target_, limit_;
  bool held_;
  int tries_ = 0;
  int tried_qp_ = -1;  // the try before the last one
  double tried_bits_ = 0;
};

}  // namespace molvex_platform::encoder
