#pragma once
// Opening libx264 for a screen: the parameters every session runs with, and what an instance was
// opened for, so that another session of the same shape may take a kept one over.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

extern "C" {
#include <x264.h>
}

#include "platform/encoder/encoder.hpp"
#include "warm_keeper.hpp"

namespace molvex_platform::encoder {

// What a libx264 instance was opened for: another session of the same shape may take it over.
struct X264Shape {
  std::uint32_t width = 0, height = 0, fps = 0, threads = 0;
  bool operator==(const X264Shape&) const = default;
};
struct X264Close {
  void operator()(x264_t* x264) const { x264_encoder_close(x264); }
};
using X264Handle = std::unique_ptr<x264_t, X264Close>;
using X264Keeper = WarmKeeper<X264Handle, X264Shape>;

// One slice thread per core this process may run on (its affinity, not the machine's), 1-4.
unsigned direct_slice_threads();

// Frees what libx264 was handed with malloc (per-frame block hints, parameters to apply).
void free_for_x264(void* data);

// A libx264 instance for `shape` (its size, frame rate and slice threads), or why not.
std::variant<X264Handle, CreateFailure> open_x264(const X264Shape& shape);

}  // namespace molvex_platform::encoder
