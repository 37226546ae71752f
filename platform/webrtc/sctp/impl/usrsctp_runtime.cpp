#include "platform/webrtc/sctp/impl/usrsctp_runtime.hpp"

#include <usrsctp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"
#include "platform/webrtc/sctp/impl/sctp_checksum.hpp"

namespace molvex_platform::webrtc::impl {
namespace {

constexpr auto kTimerTick = std::chrono::milliseconds(10);
// A second after the last work (a packet in or out, a call from the application) the timers left
// are far off (heartbeats, retransmissions after 200 ms or more, window updates): the thread then
// ticks at this pace, and any work posted brings the fine tick back at once.
constexpr auto kIdleTick = std::chrono::milliseconds(50);
constexpr auto kIdleAfter = std::chrono::seconds(1);

// Guards the process-wide handle; the runtime behind it is created on demand.
std::mutex g_runtime_mutex;
std::weak_ptr<UsrsctpRuntime> g_runtime;
// usrsctp calls conn_output and the upcall on the thread that called into it, which is always an
// SCTP thread; each finds its own registry here. (A thread-local rather than a global: the thread
// of a released runtime may still be finishing its last task while a new one starts.)
thread_local UsrsctpRuntime::Shared* t_shared = nullptr;

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*set_df*/);

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, &conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);  // FORWARD-TSN for maxRetransmits / maxPacketLifeTime
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);  // DTLS already authenticates every packet
    usrsctp_sysctl_set_sctp_blackhole(2);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    // Checksums are ours (sctp_checksum.hpp): conn_output seals each packet, and AssociationCore
    // checks each one before it reaches usrsctp_conninput.
    usrsctp_enable_crc32c_offload();
  });
}

}  // namespace

struct UsrsctpRuntime::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::thread thread;
  // SCTP thread only.
  std::map<std::uintptr_t, SctpEndpoint*> endpoints;
  std::uintptr_t next_id = 1;

  void run() {
    t_shared = this;
    molvex_core::set_thread_name("molvex-sctp");
    init_library_once();
    auto last_tick = std::chrono::steady_clock::now(), last_work = last_tick;
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        const auto tick = last_tick - last_work >= kIdleAfter ? kIdleTick : kTimerTick;
        std::unique_lock lock(mutex);
        wake.wait_until(lock, last_tick + tick, [&] { return stopping || !queue.empty(); });
        if (stopping && queue.empty()) return;
        batch.swap(queue);
      }
      if (!batch.empty()) last_work = std::chrono::steady_clock::now();
      for (auto& fn : batch) fn();
      {
        std::lock_guard lock(mutex);
        if (stopping) continue;  // a successor thread may run the timers already
      }
      auto now = std::chrono::steady_clock::now();
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick);
      if (elapsed >= kTimerTick) {
        usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
        last_tick = now;
        // A tick may end an association, which leaves the registry: walk a copy of the ids.
        std::vector<std::uintptr_t> ids;
        ids.reserve(endpoints.size());
        for (const auto& [id, endpoint] : endpoints) ids.push_back(id);
        for (std::uintptr_t id : ids)
          if (auto found = endpoints.find(id); found != endpoints.end()) found->second->on_tick();
      }
    }
  }
};

namespace {

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto* shared = t_shared;
  if (!shared) return 0;
  auto found = shared->endpoints.find(reinterpret_cast<std::uintptr_t>(addr));
  if (found == shared->endpoints.end()) return 0;
  // usrsctp hands over a buffer of its own, freed after this returns: the checksum goes in place.
  seal_sctp_packet(static_cast<std::uint8_t*>(buffer), length);
  found->second->on_output(buffer, length);
  return 0;
}

}  // namespace

void UsrsctpRuntime::socket_upcall(struct socket*, void* arg, int) {
  auto* shared = t_shared;
  if (!shared) return;
  auto found = shared->endpoints.find(reinterpret_cast<std::uintptr_t>(arg));
  if (found != shared->endpoints.end()) found->second->on_upcall();
}

UsrsctpRuntime::UsrsctpRuntime() : shared_(std::make_shared<Shared>()) {
  shared_->thread = std::thread([shared = shared_] { shared->run(); });
}

UsrsctpRuntime::~UsrsctpRuntime() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  if (std::this_thread::get_id() == shared_->thread.get_id()) {
    shared_->thread.detach();  // the last holder let go inside a posted task; the loop ends after it
  } else if (shared_->thread.joinable()) {
    shared_->thread.join();
  }
}

std::shared_ptr<UsrsctpRuntime> UsrsctpRuntime::acquire() {
  std::lock_guard lock(g_runtime_mutex);
  auto runtime = g_runtime.lock();
  if (!runtime) {
    runtime = std::shared_ptr<UsrsctpRuntime>(new UsrsctpRuntime());
    g_runtime = runtime;
  }
  return runtime;
}

bool UsrsctpRuntime::post(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return false;
    shared_->queue.push_back(std::move(fn));
  }
  shared_->wake.notify_one();
  return true;
}

bool UsrsctpRuntime::on_thread() const { return std::this_thread::get_id() == shared_->thread.get_id(); }

std::uintptr_t UsrsctpRuntime::add_endpoint(SctpEndpoint* endpoint) {
  std::uintptr_t id = shared_->next_id++;
  shared_->endpoints[id] = endpoint;
  return id;
}

void UsrsctpRuntime::remove_endpoint(std::uintptr_t id) { shared_->endpoints.erase(id); }

SctpEndpoint* UsrsctpRuntime::find_endpoint(std::uintptr_t id) const {
  auto found = shared_->endpoints.find(id);
  return found == shared_->endpoints.end() ? nullptr : found->second;
}

}  // namespace molvex_platform::webrtc::impl
