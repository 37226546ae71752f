/*
 * Returns the scripted `next` snapshot with its monitor list cut to the limit, and records the
 * call count and the last limit.
 */
#include "platform/display/testing/fake_display.hpp"

namespace molvex_platform::display {

DisplaySnapshot FakeDisplayProvider::snapshot(std::size_t max_monitors) {
  ++calls;
  last_max = max_monitors;
  DisplaySnapshot snap = next;
  if (snap.monitors && snap.monitors->size() > max_monitors) snap.monitors->resize(max_monitors);
  return snap;
}

}  // namespace molvex_platform::display
