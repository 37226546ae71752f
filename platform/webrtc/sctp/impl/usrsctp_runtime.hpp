#pragma once
// usrsctp is one library per process. It is initialised once, in its no-threads mode, and driven by
// one thread of ours ("molvex-sctp") that makes every usrsctp call and runs its timers; everyone
// else posts work to it. The thread exists while some association holds the runtime and is joined
// when the last one lets go. usrsctp itself stays initialised: usrsctp_finish() fails while any
// socket lingers, and re-initialising after it is not something the library promises to support.
#include <cstdint>
#include <functional>
#include <memory>

struct socket;  // usrsctp's

namespace molvex_platform::webrtc::impl {

// What the runtime routes to an association: outgoing packets (usrsctp's AF_CONN output) and
// socket upcalls. Registered by id; both run on the SCTP thread.
class SctpEndpoint {
 public:
  virtual ~SctpEndpoint() = default;
  virtual void on_output(const void* data, std::size_t length) = 0;
  virtual void on_upcall() = 0;
  // Each timer tick (about every 10 ms, 50 ms when idle), after usrsctp's own timers ran.
  virtual void on_tick() {}
};

class UsrsctpRuntime {
 public:
  static std::shared_ptr<UsrsctpRuntime> acquire();
  ~UsrsctpRuntime();  // stops and joins the thread (detaches when run on it)

  // Runs fn on the SCTP thread in posting order. False after the runtime stopped.
  bool post(std::function<void()> fn);
  bool on_thread() const;

  // SCTP thread only. The id doubles as the AF_CONN address handed to usrsctp, so a late packet
  // for an association that is gone finds nothing instead of a freed object.
  std::uintptr_t add_endpoint(SctpEndpoint* endpoint);
  void remove_endpoint(std::uintptr_t id);
  SctpEndpoint* find_endpoint(std::uintptr_t id) const;

  // The socket upcall usrsctp calls (with its socket lock held: act only by posting); arg is the id.
  static void socket_upcall(struct socket* sock, void* arg, int flags);

  struct Shared;  // thread, queue and registry; outlives the runtime when the thread is detached

 private:
  UsrsctpRuntime();
  std::shared_ptr<Shared> shared_;
};

}  // namespace molvex_platform::webrtc::impl
