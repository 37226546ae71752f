#pragma once
// A scripted H.264 backend: decides which creations fail, records every call, and answers each
// encode with a sample the test may shape (or none, or a failure status).
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/encoder/encoder.hpp"

namespace molvex_platform::encoder {

struct FakeSessionLog {
  SessionSettings settings;
  bool hardware = false;
  std::vector<RateSettings> rates;  // the creation's rate first
  struct Encoded {
    std::int64_t pts_us;
    bool force_key;
  };
  std::vector<Encoded> encoded;
  int warm_ups = 0;
  int completes = 0;
  bool destroyed = false;
};

class FakeH264Backend final : public H264Backend {
 public:
  std::optional<CreateFailure> hardware_failure = CreateFailure{-12, "no hardware"};
  std::optional<CreateFailure> software_failure;
  int encode_status = 0;
  int rate_status = 0;
  int hardware_requests = 0;
  // What sessions say of themselves: taken over from an earlier one.
  bool reused_sessions = false;
  // Shapes the answer to each encode; by default a sample whose key flag follows force_key (and the
  // first frame), with one SPS, one PPS and one slice.
  std::function<void(const SampleCallback&, std::int64_t pts_us, bool key)> answer;
  std::vector<std::shared_ptr<FakeSessionLog>> sessions;

  CreateResult create(const SessionSettings& settings, const RateSettings& rate, bool require_hardware,
                      SampleCallback callback) override;
  std::string software_name() const override { return "fake264"; }
};

// The default sample: SPS {0x67, 0x42}, PPS {0x68, 0xCE}, slice {0x65 or 0x41, 0x88}.
EncodedSample fake_sample(std::int64_t pts_us, bool key);

}  // namespace molvex_platform::encoder
