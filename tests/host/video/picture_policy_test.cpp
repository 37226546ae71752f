// What the encoder thread encodes next, alone on a clock of the test's own: each case is a
// situation the thread has met, and what it did there (milliseconds from an arbitrary start; the
// viewer connects at 2000 ms where it connects at all; 30 frames a second).
#include <gtest/gtest.h>

#include "host/video/picture_policy.hpp"

namespace molvex_host {
namespace {

using namespace std::chrono_literals;
using molvex_media::MonoTime;

MonoTime at(std::int64_t ms) { return MonoTime(100s) + std::chrono::milliseconds(ms); }
const MonoTime::duration kFrame = std::chrono::duration_cast<MonoTime::duration>(1s) / 30;

struct PictureCase {
  const char* name;
  PictureInputs in;
  PictureChoice expected;
};

std::string describe(const PictureChoice& choice) {
  if (std::holds_alternative<TakeGrab>(choice)) return "take the newest grab";
  if (std::holds_alternative<SendLastAgain>(choice)) return "send the last again";
  const auto& wait = std::get<WaitUntil>(choice);
  if (!wait.at) return "wait for a change";
  return "wait until " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(*wait.at - at(0)).count()) +
         " us";
}

void expect_choices(const std::vector<PictureCase>& cases) {
  for (const auto& c : cases) {
    const auto got = next_picture(c.in);
    EXPECT_EQ(got, c.expected) << c.name << ": " << describe(got) << ", expected " << describe(c.expected);
  }
}

// Before the viewer connects, the frames would only be dropped by the sender: once the encoder has
// done its one-time work nothing is encoded, neither grabs nor a still screen's repeats.
TEST(PicturePolicy, BeforeTheConnectionOnlyAColdEncodersFirstPictureIsEncoded) {
  expect_choices({
      {"a cold encoder's first grab: encoded, its one-time work done before the viewer waits for it",
       {.now = at(0), .frame_interval = kFrame, .newest = at(0), .new_grab = true, .before_connection = true},
       TakeGrab{}},
      {"a later grab is only kept",
       {.now = at(300), .frame_interval = kFrame, .newest = at(300), .new_grab = true, .before_connection = true,
        .encoder_warm = true, .last_encode = at(0)},
       WaitUntil{}},
      {"no still repeat, however long since the last encode",
       {.now = at(1000), .frame_interval = kFrame, .newest = at(300), .before_connection = true, .encoder_warm = true,
        .last_encode = at(0), .keyframe_due = true},
       WaitUntil{}},
      {"an encoder warmed by an earlier session or on a blank picture encodes no grab at all",
       {.now = at(100), .frame_interval = kFrame, .newest = at(100), .new_grab = true, .before_connection = true,
        .encoder_warm = true},
       WaitUntil{}},
      {"a session that does not hold pictures back encodes every grab",
       {.now = at(300), .frame_interval = kFrame, .newest = at(300), .new_grab = true, .encoder_warm = true,
        .last_encode = at(0)},
       TakeGrab{}},
  });
}

// The viewer's first picture is a grab begun at most one frame interval before the connection; an
// older one waits up to 1.5 s for the grab asked for on connecting, then goes out after all, with
// its own capture instant (taking the grab, not stamping it now).
TEST(PicturePolicy, TheFirstPictureAfterConnectingIsARecentGrabOrWaitsForOne) {
  expect_choices({
      {"a grab within a frame interval before the connection: at once",
       {.now = at(2000), .frame_interval = kFrame, .newest = at(1980), .first_for = at(2000), .last_encode = at(1980)},
       TakeGrab{}},
      {"a grab kept while not connected, a frame interval old: at once",
       {.now = at(610), .frame_interval = kFrame, .newest = at(600), .encoder_warm = true, .first_for = at(610)},
       TakeGrab{}},
      {"the picture from while the connection was made waits for the new grab",
       {.now = at(2000), .frame_interval = kFrame, .newest = at(0), .first_for = at(2000), .last_encode = at(1800)},
       WaitUntil{at(3500)}},
      {"nor does a still repeat or a key frame due send it",
       {.now = at(2300), .frame_interval = kFrame, .newest = at(0), .first_for = at(2000), .last_encode = at(1800),
        .keyframe_due = true},
       WaitUntil{at(3500)}},
      {"a grab begun before the connection, handed over after it, counts by when it began",
       {.now = at(2010), .frame_interval = kFrame, .newest = at(1900), .new_grab = true, .first_for = at(2000),
        .last_encode = at(1800)},
       WaitUntil{at(3500)}},
      {"one begun within a frame interval before it is recent",
       {.now = at(2010), .frame_interval = kFrame, .newest = at(1980), .new_grab = true, .first_for = at(2000),
        .last_encode = at(1800)},
       TakeGrab{}},
      {"the new grab",
       {.now = at(2010), .frame_interval = kFrame, .newest = at(2010), .new_grab = true, .first_for = at(2000),
        .last_encode = at(1800)},
       TakeGrab{}},
      {"no new grab within 1.5 s: the old picture after all, with its own instant",
       {.now = at(3500), .frame_interval = kFrame, .newest = at(0), .first_for = at(2000), .last_encode = at(1800)},
       TakeGrab{}},
      {"no picture at all yet: the first grab, by the same rule",
       {.now = at(2000), .frame_interval = kFrame, .first_for = at(2000)},
       WaitUntil{}},
  });
}

// A still screen: the last picture again every 200 ms, at once for a key frame, and at the frame
// rate while the encoder refines still areas, from when it can.
TEST(PicturePolicy, AStillScreensLastPictureGoesOutAgainAtLeastFiveTimesASecond) {
  expect_choices({
      {"a new grab: at once",
       {.now = at(1010), .frame_interval = kFrame, .newest = at(1010), .new_grab = true, .encoder_warm = true,
        .last_encode = at(1000)},
       TakeGrab{}},
      {"nothing new: 200 ms after the last encode",
       {.now = at(1100), .frame_interval = kFrame, .newest = at(900), .encoder_warm = true, .last_encode = at(1000)},
       WaitUntil{at(1200)}},
      {"then",
       {.now = at(1200), .frame_interval = kFrame, .newest = at(900), .encoder_warm = true, .last_encode = at(1000)},
       SendLastAgain{}},
      {"a key frame due: at once",
       {.now = at(1050), .frame_interval = kFrame, .newest = at(900), .encoder_warm = true, .last_encode = at(1000),
        .keyframe_due = true},
       SendLastAgain{}},
      {"refining: at the frame rate",
       {.now = at(1010), .frame_interval = kFrame, .newest = at(900), .encoder_warm = true, .last_encode = at(1000),
        .refine_at = at(1000)},
       WaitUntil{at(1000) + kFrame}},
      {"refining once the rate lets it",
       {.now = at(1010), .frame_interval = kFrame, .newest = at(900), .encoder_warm = true, .last_encode = at(1000),
        .refine_at = at(1120)},
       WaitUntil{at(1120)}},
      {"refining later than the 200 ms",
       {.now = at(1010), .frame_interval = kFrame, .newest = at(900), .encoder_warm = true, .last_encode = at(1000),
        .refine_at = at(1500)},
       WaitUntil{at(1200)}},
      {"nothing encoded yet, nothing grabbed",
       {.now = at(1010), .frame_interval = kFrame}, WaitUntil{}},
  });
}

}  // namespace
}  // namespace molvex_host
