/*
 * Runs a host and a viewer core on one runtime and one ManualTime, each reporting to its own
 * RecordingSink, with traffic carried by a RelayTransport. Catching up is proved with markers: a
 * "sync-N" focus event for a side's event pump, and a presence answer for an invented device for
 * its signal loop. settle() alternates transport pumps with these checks, and events() strips the
 * markers out again.
 */
#include "core/testing/two_cores.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace molvex_core::testing {
namespace {

constexpr int kPollRounds = 5000;  // 10 s: generous for sanitizer builds on a busy machine
constexpr auto kPollStep = std::chrono::milliseconds(2);
constexpr int kSettleRounds = 200;

bool is_marker(const UiEvent& e) {
  auto* f = std::get_if<ui::FocusWindow>(&e);
  return f && f->label.starts_with("sync-");
}

}  // namespace

TwoCores::TwoCores(RelayTransport& transport, const std::filesystem::path& base_dir) : transport_(transport) {
  sides_[kHost].dir = base_dir / "host";
  sides_[kViewer].dir = base_dir / "viewer";
  for (auto& side : sides_) {
    std::filesystem::create_directories(side.dir);
    side.sink = std::make_unique<RecordingSink>();
  }
}

TwoCores::~TwoCores() {
  // Both cores are released before either side's sink is destroyed.
  for (auto& side : sides_) side.core.reset();
}

void TwoCores::start(const std::function<void(std::size_t, CoreOptions&)>& tweak) {
  for (std::size_t i = 0; i < 2; ++i) {
    CoreOptions options;
    options.data_dir = sides_[i].dir;
    options.version = "0.2.3 Corvin";
    options.clock = time_;
    options.timers = time_;
    options.signal_task = transport_.client(i);
    // The tweak runs after the defaults, so it can replace any of them, including the shared clock
    // or the transport's starter.
    if (tweak) tweak(i, options);
    sides_[i].core = core_start(runtime_.executor(), std::move(options));
    set_ui_sink(sides_[i].core, sides_[i].sink->sink());
  }
  for (std::size_t i = 0; i < 2; ++i) transport_.bring_online(i);
  settle();
}

bool TwoCores::sync_pump(std::size_t side) {
  // marker_ is shared with sync_loop, so every label and device key is new. The pump delivers in
  // queue order, so seeing this label means all earlier events have arrived.
  const std::string label = fmt::format("sync-{}", ++marker_);
  {
    CoreLock lock(sides_[side].core);
    push_ui_event(*lock, ui::FocusWindow{label});
  }
  for (int i = 0; i < kPollRounds; ++i) {
    for (const auto& e : sides_[side].sink->events()) {
      if (auto* f = std::get_if<ui::FocusWindow>(&e); f && f->label == label) return true;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return false;
}

bool TwoCores::sync_loop(std::size_t side) {
  // A presence answer for a made-up device, listed (in memory only) for the moment: the loop
  // records it, nothing else notices.
  const std::string key = fmt::format("9{:08}", ++marker_);
  {
    CoreLock lock(sides_[side].core);
    lock->store.config.devices.push_back(Device{.id = key});
  }
  transport_.server_push(side, Json{{"type", "presence"}, {"online", {{key, true}}}});
  for (int i = 0; i < kPollRounds; ++i) {
    {
      CoreLock lock(sides_[side].core);
      // Once the key shows up, the loop has handled this push and all earlier ones; the presence
      // entry and the device are both removed so the scenario sees no trace of them.
      if (lock->presence.contains(key)) {
        lock->presence.erase(key);
        std::erase_if(lock->store.config.devices, [&](const Device& d) { return d.id == key; });
        return true;
      }
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return false;
}

bool TwoCores::settle() {
  for (int round = 0; round < kSettleRounds; ++round) {
    std::size_t moved = transport_.pump();
    for (std::size_t i = 0; i < 2; ++i) {
      if (!sync_loop(i)) return false;
    }
    moved += transport_.pump();
    // The system counts as quiet only when neither pump moved a message this round; the sync_pump
    // calls then make sure each side's sink has received everything queued.
    if (moved == 0) return sync_pump(kHost) && sync_pump(kViewer);
  }
  return false;
}

std::string TwoCores::device_id(std::size_t side) {
  CoreLock lock(sides_[side].core);
  return lock->store.config.device_id.value_or("");
}

std::vector<UiEvent> TwoCores::events(std::size_t side) const {
  std::vector<UiEvent> out;
  auto all = sides_[side].sink->events();
  // skip counts raw sink events, markers included, which matches how clear_events sets it.
  for (std::size_t i = sides_[side].skip; i < all.size(); ++i) {
    if (!is_marker(all[i])) out.push_back(std::move(all[i]));
  }
  return out;
}

std::vector<Json> TwoCores::page_messages(std::size_t side, const std::string& label) const {
  std::vector<Json> out;
  for (auto& e : events(side)) {
    if (auto* s = std::get_if<ui::SessionSignal>(&e); s && s->label == label) out.push_back(std::move(s->message));
  }
  return out;
}

void TwoCores::clear_events(std::size_t side) { sides_[side].skip = sides_[side].sink->events().size(); }

}  // namespace molvex_core::testing
