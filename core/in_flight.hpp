#pragma once
// Bytes and count of messages on their way somewhere (into a session's queue, to a page), each
// counted by a hold that travels with it until the last copy of the hold's pointer goes. A
// producer asks `fits` before it sends; the consumer gives the room back by dropping the hold.
#include <atomic>
#include <cstddef>
#include <memory>

namespace molvex_core {

struct InFlightLimits {
  std::size_t bytes = 0;
  std::size_t messages = 0;
};

class InFlight {
 public:
  std::size_t bytes() const { return bytes_.load(); }
  std::size_t messages() const { return messages_.load(); }
  // Whether one more message of `weight` bytes stays within `limits`.
  bool fits(std::size_t weight, InFlightLimits limits) const {
    return messages() < limits.messages && bytes() + weight <= limits.bytes;
  }

 private:
  friend class InFlightHold;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> messages_{0};
};

class InFlightHold {
 public:
  InFlightHold(std::shared_ptr<InFlight> flight, std::size_t bytes) : flight_(std::move(flight)), bytes_(bytes) {
    flight_->bytes_ += bytes_;
    flight_->messages_ += 1;
  }
  ~InFlightHold() {
    flight_->bytes_ -= bytes_;
    flight_->messages_ -= 1;
  }
  InFlightHold(const InFlightHold&) = delete;
  InFlightHold& operator=(const InFlightHold&) = delete;
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<InFlight> flight_;
  std::size_t bytes_;
};
using InFlightHoldPtr = std::shared_ptr<const InFlightHold>;

}  // namespace molvex_core
