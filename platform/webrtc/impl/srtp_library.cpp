#include "platform/webrtc/srtp_library.hpp"

#include <nss.h>
#include <srtp2/srtp.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kSrtpLibraryLog = "webrtc::srtp";

struct SrtpLibrary {
  std::mutex mutex;
  std::condition_variable finished;
  bool started = false;
  bool done = false;
  std::optional<std::string> error;
  std::uint64_t blocked_waits = 0;
  std::thread thread;

  // A start-up still running at exit is waited for: it must not run on under static destructors.
  ~SrtpLibrary() {
    if (thread.joinable()) thread.join();
  }
};

SrtpLibrary& srtp_library() {
  static SrtpLibrary library;
  return library;
}

// Whether libsrtp makes a session: its cipher table exists only once some srtp_init() succeeded.
bool srtp_makes_sessions() {
  std::uint8_t key[SRTP_AES_ICM_128_KEY_LEN_WSALT] = {1};
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = key;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return false;
  srtp_dealloc(session);
  return true;
}

std::optional<std::string> run_start_up() {
  // libsrtp opens and closes an NSS context around every cipher it makes (its self-tests make
  // many); with one kept open for the process NSS loads once, and later sessions find it loaded.
  static NSSInitContext* const kept_nss =
      NSS_InitContext("", "", "", "", nullptr,
                      NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                          NSS_INIT_OPTIMIZESPACE);
  if (kept_nss == nullptr) molvex_core::log::debug(kSrtpLibraryLog, "no NSS context of our own");
  // Initialised by someone else in this process already: a second srtp_init() would refuse
  // (bad_param) after running the self-tests again.
  if (srtp_makes_sessions()) return std::nullopt;
  srtp_err_status_t status = srtp_init();
  if (status == srtp_err_status_ok || srtp_makes_sessions()) return std::nullopt;
  molvex_core::log::warn(kSrtpLibraryLog, "libsrtp start-up failed ({})", static_cast<int>(status));
  return std::string("libsrtp did not initialise");
}

}  // namespace

void start_srtp_library() {
  auto& library = srtp_library();
  std::lock_guard lock(library.mutex);
  if (library.started) return;
  library.started = true;
  library.thread = std::thread([&library] {
    molvex_core::set_thread_name("molvex-srtp");
    auto error = run_start_up();
    {
      std::lock_guard done_lock(library.mutex);
      library.error = std::move(error);
      library.done = true;
    }
    library.finished.notify_all();
  });
}

std::optional<std::string> wait_srtp_library() {
  start_srtp_library();
  auto& library = srtp_library();
  std::unique_lock lock(library.mutex);
  if (!library.done) {
    ++library.blocked_waits;
    library.finished.wait(lock, [&] { return library.done; });
  }
  return library.error;
}

SrtpLibraryState srtp_library_state() {
  auto& library = srtp_library();
  std::lock_guard lock(library.mutex);
  return {library.done, library.done && !library.error, library.blocked_waits};
}

}  // namespace molvex_platform::webrtc
