#pragma once
// A display provider that answers a scripted snapshot and counts the calls.
#include "platform/display/display.hpp"

namespace molvex_platform::display {

class FakeDisplayProvider final : public DisplayProvider {
 public:
  DisplaySnapshot next;
  std::size_t calls = 0;
  std::size_t last_max = 0;

  DisplaySnapshot snapshot(std::size_t max_monitors) override;
};

}  // namespace molvex_platform::display
