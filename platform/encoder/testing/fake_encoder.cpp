/*
 * Test double for the H.264 backend. `create` returns the scripted failure for the hardware or
 * software path, or opens a session whose `FakeSessionLog` it shares with the backend's
 * `sessions`. Each session call is appended to that log. `encode` answers through the test's
 * `answer` function or with `fake_sample`. Sessions hold the backend by reference, so it must
 * outlive them.
 */
#include "platform/encoder/testing/fake_encoder.hpp"

namespace molvex_platform::encoder {

namespace {

class FakeH264Session final : public H264Session {
 public:
  FakeH264Session(FakeH264Backend& backend, std::shared_ptr<FakeSessionLog> log, SampleCallback callback)
      : backend_(backend), log_(std::move(log)), callback_(std::move(callback)) {}
  // The log is shared, so a test can read this flag after the session is gone.
  ~FakeH264Session() override { log_->destroyed = true; }

  bool warm_up(capture::PixelBufferRef) override {
    ++log_->warm_ups;
    return true;
  }
  int encode(capture::PixelBufferRef, std::int64_t pts_us, bool force_key) override {
    log_->encoded.push_back({pts_us, force_key});
    // The call is logged before the scripted status returns, so failed encodes are counted too.
    if (backend_.encode_status != 0) return backend_.encode_status;
    // `encoded` already holds this call, so a size of 1 marks the session's first frame.
    bool key = force_key || log_->encoded.size() == 1;
    if (backend_.answer) {
      backend_.answer(callback_, pts_us, key);
    } else {
      EncodedSample sample = fake_sample(pts_us, key);
      callback_(0, &sample);
    }
    return 0;
  }
  int apply_rate(const RateSettings& rate) override {
    log_->rates.push_back(rate);
    return backend_.rate_status;
  }
  void complete_frames() override { ++log_->completes; }
  bool reused() const override { return backend_.reused_sessions; }

 private:
  FakeH264Backend& backend_;
  std::shared_ptr<FakeSessionLog> log_;
  SampleCallback callback_;
};

}  // namespace

EncodedSample fake_sample(std::int64_t pts_us, bool key) {
  EncodedSample sample;
  sample.pts_us = pts_us;
  sample.key = key;
  sample.parameter_sets = {{0x67, 0x42}, {0x68, 0xCE}};
  sample.nal_length_size = 4;
  sample.data = {0, 0, 0, 2, std::uint8_t(key ? 0x65 : 0x41), 0x88};
  return sample;
}

CreateResult FakeH264Backend::create(const SessionSettings& settings, const RateSettings& rate,
                                     bool require_hardware, SampleCallback callback) {
  // Counted before the failure check, so requests that fail are included.
  if (require_hardware) ++hardware_requests;
  if (require_hardware && hardware_failure) return *hardware_failure;
  if (!require_hardware && software_failure) return *software_failure;
  auto log = std::make_shared<FakeSessionLog>();
  log->settings = settings;
  log->hardware = require_hardware;
  log->rates.push_back(rate);
  sessions.push_back(log);
  return std::unique_ptr<H264Session>(new FakeH264Session(*this, log, std::move(callback)));
}

}  // namespace molvex_platform::encoder
