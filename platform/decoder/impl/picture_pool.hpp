#pragma once
// Memory for decoded pictures, kept by the process across decoders. A fresh picture's pages cost a
// fault each the first time they are written (~30 µs a page on a VM, 750 pages at 1080p), just
// when the first pictures of a session are awaited: blocks are faulted in ahead (while the
// connection is made) or left by an earlier session, 2 MiB aligned and asked to be huge pages so
// that one fault maps 512 pages where the kernel allows it. A block another decoder wrote is
// cleared before a new one takes it: nothing of one session shows in the next.
// A decoder's pictures of its current size come back and are taken again every frame: the pool
// keeps as many free as that size had in flight at once (within a bound), so a stream whose
// pictures are larger than the flat limit does not map and fault in a fresh block for every frame
// (at 8192x4352 with huge pages off: 54 MiB, some 13 800 faults). A new size, or the decoder's
// end, leaves only the flat limit.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/base/named_thread.hpp"

namespace molvex_platform::decoder {

class PicturePool {
 public:
  struct Limits {
    std::size_t kept_bytes = 32u << 20;  // free blocks kept for later, at most this much ...
    std::size_t kept_blocks = 6;         // ... and this many, beside those the decoders need:
    std::size_t needed_bytes = std::size_t(640) << 20;  // at most this much together
    std::size_t needed_blocks = 16;                      // and this many for one decoder
    std::size_t decoders = 8;  // whose needs are followed (the oldest is forgotten past that)
  };
  struct Block {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;    // a multiple of 2 MiB
    std::size_t used = 0;    // bytes the last taker asked for: what it may have written
    std::uint64_t owner = 0; // the last taker; 0: never written since made or cleared
    std::uint64_t counted = 0;  // the owner's size it was taken for (its need's number); 0: none
  };

  explicit PicturePool(Limits limits);
  ~PicturePool();  // blocks still taken must have been given back
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  // A block of at least `bytes` for `owner` (non-zero), zero where another owner wrote; null when
  // memory is short. The smallest free one that fits, else a new one.
  Block* take(std::size_t bytes, std::uint64_t owner);
  // From any thread. Free blocks beyond the limits are released, the smallest first.
  void give_back(Block* block);
  // Makes and faults in blocks of at least `bytes` until `count` free ones fit, and clears the
  // free ones another owner than `owner` wrote, so `owner`'s first pictures find them ready.
  void warm(std::size_t bytes, std::size_t count, std::uint64_t owner);
  // The same on the pool's own thread, started on first use: the caller goes on (a decoder opening
  // its session meanwhile); a take before it is done makes what it needs itself. The latest
  // request replaces one not yet begun.
  void warm_later(std::size_t bytes, std::size_t count, std::uint64_t owner);
  // Until no warming is asked for or running (tests).
  void wait_warmed();
  // `owner` takes no more pictures (its decoder ends): the blocks its size needed are kept no longer.
  void forget(std::uint64_t owner);

  std::size_t free_blocks() const;
  std::size_t blocks_made() const;  // since the pool was made
  std::size_t bytes_held() const;   // of every block made and not released, taken or free

  // The process's pool, never destroyed: pictures may outlive any decoder and any static.
  static PicturePool& shared();

 private:
  static Block* make(std::size_t bytes);
  static void release(Block* block);
  void trim_locked(std::vector<Block*>& dropped);
  void warm_loop(std::stop_token stop);
  void warm_for(std::size_t bytes, std::size_t count, std::uint64_t owner, bool queued);

  // What one decoder's current picture size needs: blocks of `size` taken now, and the most that
  // were at once since the size began.
  struct Need {
    std::uint64_t owner = 0;
    std::uint64_t number = 0;  // new for every size, so blocks taken for an earlier one are told apart
    std::size_t size = 0, taken = 0, peak = 0;
  };
  Need& need_locked(std::uint64_t owner, std::size_t size);

  struct WarmRequest {
    std::size_t bytes = 0, count = 0;
    std::uint64_t owner = 0;
  };

  const Limits limits_;
  mutable std::mutex mutex_;
  std::vector<Block*> free_;
  std::size_t made_ = 0;
  std::size_t held_bytes_ = 0;
  std::vector<Need> needs_;
  std::uint64_t next_need_ = 1;
  std::optional<WarmRequest> asked_;  // not yet begun
  bool warming_ = false;
  std::uint64_t warming_owner_ = 0;  // whose request runs; 0 once that owner was forgotten
  std::condition_variable_any warm_changed_;
  molvex_core::NamedThread warmer_;  // last: stopped and joined before the rest goes
};

}  // namespace molvex_platform::decoder
