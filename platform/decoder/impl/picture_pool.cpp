/*
 * Hands out picture memory as 2 MiB-aligned anonymous mappings that are faulted in when made, and
 * keeps returned blocks on a free list for later takers, all under one mutex. Mapping, faulting,
 * clearing and unmapping happen outside that lock. For each owner's current size, a Need record
 * counts the blocks taken now and the most taken at once. trim_locked keeps that many free blocks
 * of the size beside the flat limits. warm and warm_later make blocks ahead of need; warm_later
 * does so on a thread started on first use.
 */
#include "picture_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace molvex_platform::decoder {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kPage = 4096;

// Rounds up to whole huge pages: 3 MiB becomes 4 MiB, and exactly 2 MiB stays 2 MiB.
std::size_t round_to_huge(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

PicturePool::PicturePool(Limits limits) : limits_(limits) {}

PicturePool::~PicturePool() {
  warmer_ = {};  // stopped and joined: nothing is warmed from here on
  for (Block* b : free_) release(b);
}

PicturePool& PicturePool::shared() {
  // Allocated and never deleted, so no destructor runs at exit while a picture's buffer can still
  // call give_back.
  static PicturePool* pool = new PicturePool(Limits{});
  return *pool;
}

PicturePool::Block* PicturePool::make(std::size_t bytes) {
  // The 1 TiB bound keeps size + kHugePage from overflowing; zero bytes are refused.
  if (bytes == 0 || bytes > (std::size_t(1) << 40)) return nullptr;
  const std::size_t size = round_to_huge(bytes);
  // Mapped with a huge page's worth to spare, then cut to a 2 MiB aligned range: only aligned
  // ranges can be huge pages.
  void* mapped = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* begin = static_cast<std::uint8_t*>(mapped);
  // Example: a mapping at 1 MiB past a 2 MiB boundary gives head = 1 MiB and tail = 2 MiB - head =
  // 1 MiB, both unmapped; an already aligned mapping has no head and a 2 MiB tail.
  auto* aligned = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > begin) ::munmap(begin, std::size_t(aligned - begin));
  const std::size_t tail = std::size_t(begin + size + kHugePage - (aligned + size));
  if (tail > 0) ::munmap(aligned + size, tail);
  ::madvise(aligned, size, MADV_HUGEPAGE);  // refused where huge pages are off: 4 KiB pages then
  // Faulted in now, by the one who makes it: a write to each page (one per huge page would do
  // where they are granted).
  for (std::size_t at = 0; at < size; at += kPage) static_cast<volatile std::uint8_t*>(aligned)[at] = 0;
  // With nothrow, a failed allocation returns null like a failed mmap, and the mapping is
  // unmapped.
  auto* block = new (std::nothrow) Block{aligned, size, 0, 0};
  if (!block) ::munmap(aligned, size);
  return block;
}

void PicturePool::release(Block* block) {
  ::munmap(block->data, block->size);
  delete block;
}

PicturePool::Need& PicturePool::need_locked(std::uint64_t owner, std::size_t size) {
  auto it = std::find_if(needs_.begin(), needs_.end(), [&](const Need& n) { return n.owner == owner; });
  if (it == needs_.end()) {
    // A new owner past the decoders limit evicts the front entry, the oldest added; the emptiness
    // check keeps a limit of 0 from erasing an empty vector.
    if (needs_.size() >= limits_.decoders && !needs_.empty()) needs_.erase(needs_.begin());
    needs_.push_back({owner, 0, 0, 0, 0});
    it = needs_.end() - 1;
  }
  // A size change restarts taken and peak under a fresh number, so give_back of blocks taken for
  // the old size no longer lowers the new count.
  if (it->size != size) *it = {owner, next_need_++, size, 0, 0};
  return *it;
}

PicturePool::Block* PicturePool::take(std::size_t bytes, std::uint64_t owner) {
  Block* block = nullptr;
  std::uint64_t counted = 0;
  {
    std::lock_guard lock(mutex_);
    if (bytes > 0 && bytes <= (std::size_t(1) << 40)) {
      Need& need = need_locked(owner, round_to_huge(bytes));
      // peak holds the most blocks this size had in flight at once; trim_locked keeps that many.
      need.peak = std::max(need.peak, ++need.taken);
      counted = need.number;
    }
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if ((*it)->size >= bytes && (best == free_.end() || (*it)->size < (*best)->size)) best = it;
    }
    if (best != free_.end()) {
      block = *best;
      free_.erase(best);
    }
  }
  if (!block) {
    // Made outside the lock, because mapping and faulting in every page can take milliseconds.
    block = make(bytes);
    std::lock_guard lock(mutex_);
    if (!block) {
      for (Need& n : needs_) {
        // Undoes this call's count by number; if the need was reset or evicted meanwhile, nothing
        // matches.
        if (n.number == counted && n.taken > 0) --n.taken;
      }
      return nullptr;
    }
    ++made_;
    held_bytes_ += block->size;
  }
  // Cleared outside the lock: the block is this taker's alone now.
  const bool same = block->owner == owner;
  // Only the used bytes can hold another owner's pixels. For the same owner, used grows to the
  // larger request, so a later clear covers all it wrote: 3 MiB then 5 MiB in one 6 MiB block
  // leaves used at 5 MiB.
  if (block->owner != 0 && !same) std::memset(block->data, 0, block->used);
  block->used = same ? std::max(block->used, bytes) : bytes;
  block->owner = owner;
  block->counted = counted;
  return block;
}

void PicturePool::give_back(Block* block) {
  std::vector<Block*> dropped;
  {
    std::lock_guard lock(mutex_);
    for (Need& n : needs_) {
      // Lowers the count only while the need still has the number the block was taken under.
      if (block->counted != 0 && n.number == block->counted && n.taken > 0) --n.taken;
    }
    block->counted = 0;
    free_.push_back(block);
    trim_locked(dropped);
  }
  for (Block* b : dropped) release(b);
}

void PicturePool::forget(std::uint64_t owner) {
  std::vector<Block*> dropped;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(needs_, [&](const Need& n) { return n.owner == owner; });
    if (asked_ && asked_->owner == owner) asked_.reset();
    // A queued warm_for that is still running then records no need for this owner.
    if (warming_owner_ == owner) warming_owner_ = 0;  // what it warms stays within the flat limits
    trim_locked(dropped);
  }
  for (Block* b : dropped) release(b);
}

void PicturePool::trim_locked(std::vector<Block*>& dropped) {
  // Free blocks of a decoder's current size, as many as it had in flight beyond those it holds now,
  // stay for its next pictures; the needs together within their bound.
  std::vector<Block*> spare = free_;
  std::size_t needed_bytes = 0;
  for (const Need& n : needs_) {
    // Example: peak 3 with 2 still taken keeps one free block of that size; reserved bytes across
    // all needs stay within needed_bytes.
    std::size_t want = std::min(n.peak, limits_.needed_blocks);
    want = want > n.taken ? want - n.taken : 0;
    for (auto it = spare.begin(); it != spare.end() && want > 0;) {
      if ((*it)->size == n.size && needed_bytes + n.size <= limits_.needed_bytes) {
        needed_bytes += n.size;
        it = spare.erase(it);
        --want;
      } else {
        ++it;
      }
    }
  }
  // The others within the flat limits, the smallest going first.
  std::sort(spare.begin(), spare.end(), [](Block* a, Block* b) { return a->size > b->size; });
  std::size_t spare_bytes = 0;
  for (Block* b : spare) spare_bytes += b->size;
  // The sort is by descending size, so the smallest block is at the back and goes first. Example:
  // eight spare 2 MiB blocks with kept_blocks 6 drop two.
  while (!spare.empty() && (spare.size() > limits_.kept_blocks || spare_bytes > limits_.kept_bytes)) {
    Block* smallest = spare.back();
    spare.pop_back();
    spare_bytes -= smallest->size;
    // held_bytes_ drops now, but the caller unmaps the dropped blocks only after unlocking.
    held_bytes_ -= smallest->size;
    dropped.push_back(smallest);
  }
  std::erase_if(free_, [&](Block* b) { return std::find(dropped.begin(), dropped.end(), b) != dropped.end(); });
}

void PicturePool::warm(std::size_t bytes, std::size_t count, std::uint64_t owner) { warm_for(bytes, count, owner, false); }

void PicturePool::warm_for(std::size_t bytes, std::size_t count, std::uint64_t owner, bool queued) {
  std::vector<Block*> dirty;
  std::size_t fitting = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = free_.begin(); it != free_.end();) {
      // Blocks another owner wrote are pulled out and cleared outside the lock; this owner's own
      // and never-written blocks stay in place.
      if ((*it)->owner != 0 && (*it)->owner != owner) {
        dirty.push_back(*it);
        it = free_.erase(it);
        continue;
      }
      if ((*it)->size >= bytes) ++fitting;
      ++it;
    }
  }
  std::vector<Block*> ready;
  for (Block* b : dirty) {
    std::memset(b->data, 0, b->used);
    b->owner = 0;
    b->used = 0;
    if (b->size >= bytes) ++fitting;
    ready.push_back(b);
  }
  std::size_t made = 0;
  for (; fitting < count; ++fitting, ++made) {
    Block* b = make(bytes);
    // A failed make ends warming with fewer blocks than count.
    if (!b) break;
    ready.push_back(b);
  }
  std::vector<Block*> dropped;
  {
    std::lock_guard lock(mutex_);
    made_ += made;
    // Only the last `made` entries are new mappings; cleared blocks were counted in held_bytes_
    // already.
    for (std::size_t i = ready.size() - made; i < ready.size(); ++i) held_bytes_ += ready[i]->size;
    free_.insert(free_.end(), ready.begin(), ready.end());
    // The owner's first pictures will need these: kept as its size's need until it takes another
    // size, unless it was forgotten meanwhile.
    if (bytes > 0 && bytes <= (std::size_t(1) << 40) && (!queued || warming_owner_ == owner)) {
      Need& need = need_locked(owner, round_to_huge(bytes));
      need.peak = std::max(need.peak, count);
    }
    trim_locked(dropped);
  }
  for (Block* b : dropped) release(b);
}

void PicturePool::warm_later(std::size_t bytes, std::size_t count, std::uint64_t owner) {
  {
    std::lock_guard lock(mutex_);
    // Overwrites any request not yet begun; only the newest one runs.
    asked_ = WarmRequest{bytes, count, owner};
    if (!warmer_.joinable()) {
      warmer_ = molvex_core::NamedThread("molvex-pictures", [this](std::stop_token stop) { warm_loop(stop); });
    }
  }
  warm_changed_.notify_all();
}

void PicturePool::warm_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Returns false when a stop is requested, and the loop ends without taking a request.
    if (!warm_changed_.wait(lock, stop, [&] { return asked_.has_value(); })) break;
    // Taking the request leaves asked_ empty, so a warm_later during this warming queues a new
    // one.
    const WarmRequest request = *std::exchange(asked_, std::nullopt);
    warming_ = true;
    warming_owner_ = request.owner;
    lock.unlock();
    warm_for(request.bytes, request.count, request.owner, true);
    lock.lock();
    warming_ = false;
    warming_owner_ = 0;
    warm_changed_.notify_all();
  }
}

void PicturePool::wait_warmed() {
  std::unique_lock lock(mutex_);
  // Both must hold: nothing asked, and nothing still warming.
  warm_changed_.wait(lock, [&] { return !asked_ && !warming_; });
}

std::size_t PicturePool::free_blocks() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

std::size_t PicturePool::bytes_held() const {
  std::lock_guard lock(mutex_);
  return held_bytes_;
}

std::size_t PicturePool::blocks_made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

}  // namespace molvex_platform::decoder
