/*
 * Hands out PixelBuffers of one size, at most depth_ at a time, reusing returned ones. out_ counts
 * buffers handed out and made_ those ever allocated; mutex_ guards both counts and the free list,
 * and allocation happens outside it.
 */
#include "pixel_buffer_pool.hpp"

#include <algorithm>

namespace molvex_platform::capture {

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    // All depth_ buffers are out: none is handed out until one is given back.
    if (out_ >= depth_) return nullptr;
    ++out_;
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) {
    buffer = std::make_unique<PixelBuffer>(width_, height_);
    std::lock_guard lock(mutex_);
    ++made_;
  }
  // The deleter keeps the pool alive: buffers may outlive the stream that made them.
  return std::shared_ptr<PixelBuffer>(buffer.release(),
                                      [pool = shared_from_this()](PixelBuffer* b) { pool->give_back(b); });
}

bool PixelBufferPool::warm_one(std::size_t warm) {
  {
    std::lock_guard lock(mutex_);
    // The slot is counted before allocating, so concurrent warmers never make more than min(warm,
    // depth_).
    if (made_ >= std::min(warm, depth_)) return false;
    ++made_;
  }
  auto buffer = std::make_unique<PixelBuffer>(width_, height_);  // zero-filled: every page touched
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(buffer));
  return true;
}

void PixelBufferPool::give_back(PixelBuffer* buffer) {
  std::unique_ptr<PixelBuffer> owned(buffer);
  std::lock_guard lock(mutex_);
  --out_;
  free_.push_back(std::move(owned));
}

}  // namespace molvex_platform::capture
