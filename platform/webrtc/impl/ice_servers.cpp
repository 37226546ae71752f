#include "platform/webrtc/impl/ice_servers.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"

namespace molvex_platform::webrtc {
namespace {

constexpr std::string_view kIceServersLog = "webrtc::ice";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr literal{};
  return inet_pton(AF_INET, host.c_str(), &literal) == 1;
}

std::optional<std::string> resolve_ipv4(const std::string& host) {
  if (is_ipv4_literal(host)) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);  // AF_INET asked above
  inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

// Name lookups run on a few threads shared by the whole process. A lookup that never returns
// keeps its thread, so a resolver that has stopped answering costs at most kResolverThreads
// threads however many setups ask; the next names wait in a short queue and are skipped once
// their caller has given up on them.
class ResolverPool {
 public:
  using Answer = std::shared_ptr<std::promise<std::optional<std::string>>>;

  static ResolverPool& instance() {
    static auto* pool = new ResolverPool;  // never destroyed: a worker may still be inside a lookup at exit
    return *pool;
  }

  std::shared_future<std::optional<std::string>> lookup(HostResolver resolve, std::string host,
                                                        std::chrono::steady_clock::time_point deadline) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future().share();
    std::unique_lock lock(mutex_);
    // Names whose callers have given up leave the queue here too, in case every thread is stuck.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(queue_, [&](Job& job) {
      if (job.deadline > now) return false;
      job.answer->set_value(std::nullopt);
      return true;
    });
    if (queue_.size() >= kMaxQueued) {
      lock.unlock();
      answer->set_value(std::nullopt);
      return future;
    }
    queue_.push_back({std::move(resolve), std::move(host), deadline, std::move(answer)});
    if (idle_ == 0 && threads_ < kResolverThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
    lock.unlock();
    wake_.notify_one();
    return future;
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  struct Job {
    HostResolver resolve;
    std::string host;
    std::chrono::steady_clock::time_point deadline;
    Answer answer;
  };

  void run() {
    molvex_core::set_thread_name("molvex-ice-dns");
    for (;;) {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (std::chrono::steady_clock::now() >= job.deadline) {
        job.answer->set_value(std::nullopt);  // its caller has stopped waiting
        continue;
      }
      job.answer->set_value(job.resolve(job.host));
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

std::size_t ice_resolver_threads() { return ResolverPool::instance().threads(); }

std::optional<IceUrl> parse_ice_url(std::string_view url) {
  IceUrl out;
  if (starts_with_nocase(url, "stun:")) {
    out.kind = IceUrlKind::stun;
    url.remove_prefix(5);
  } else if (starts_with_nocase(url, "turn:")) {
    out.kind = IceUrlKind::turn;
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  if (!query.empty()) {
    if (out.kind == IceUrlKind::stun) return std::nullopt;
    if (!starts_with_nocase(query, "transport=")) return std::nullopt;
    query.remove_prefix(10);
    if (query.size() != 3 || !starts_with_nocase(query, "udp")) return std::nullopt;
  }
  if (url.empty() || url.front() == '[') return std::nullopt;
  if (auto colon = url.find(':'); colon != std::string_view::npos) {
    std::string_view port_text = url.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(port);
    url = url.substr(0, colon);
  }
  if (url.empty()) return std::nullopt;
  out.host = std::string(url);
  return out;
}

HostResolver system_host_resolver() { return [](const std::string& host) { return resolve_ipv4(host); }; }

ResolvedServers resolve_ice_servers(const std::vector<IceServer>& servers, const HostResolver& resolve,
                                    std::chrono::milliseconds limit) {
  struct Entry {
    IceUrl url;
    const IceServer* server;
  };
  std::vector<Entry> entries;
  std::size_t seen = 0;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      // Counted over all servers: one server may name any number of hosts.
      if (seen++ == kMaxIceUrls) {
        molvex_core::log::warn(kIceServersLog, "ignoring ICE server URLs beyond the first {}", kMaxIceUrls);
      }
      if (seen > kMaxIceUrls) break;
      auto url = parse_ice_url(text);
      if (!url) {
        // The URL itself is not logged: some servers hand out URLs with credentials inside.
        molvex_core::log::warn(kIceServersLog, "ignoring an ICE server URL that is not stun: or turn: over UDP");
        continue;
      }
      entries.push_back({std::move(*url), &server});
    }
  }
  // Every name goes to the shared lookup threads at once; one that is not answered when the limit
  // passes is left behind, and its servers are skipped.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::map<std::string, std::shared_future<std::optional<std::string>>> answers;
  for (const auto& e : entries) {
    if (is_ipv4_literal(e.url.host) || answers.contains(e.url.host)) continue;
    answers[e.url.host] = ResolverPool::instance().lookup(resolve, e.url.host, deadline);
  }
  auto address_of = [&](const std::string& host) -> std::optional<std::string> {
    if (is_ipv4_literal(host)) return host;
    const auto& answer = answers.at(host);
    if (answer.wait_until(deadline) != std::future_status::ready) {
      molvex_core::log::warn(kIceServersLog, "an ICE server name was not resolved in time");
      return std::nullopt;
    }
    return answer.get();
  };

  ResolvedServers out;
  for (const auto& [url, server] : entries) {
    if (url.kind == IceUrlKind::stun && out.stun) continue;
    auto address = address_of(url.host);
    if (!address) {
      molvex_core::log::warn(kIceServersLog, "cannot resolve an ICE server");
      molvex_core::log::debug(kIceServersLog, "unresolved ICE server {}", url.host);
      continue;
    }
    ServerEndpoint endpoint{*address, url.port};
    if (url.kind == IceUrlKind::stun) {
      out.stun = endpoint;
    } else {
      out.relays.push_back({endpoint, server->username, server->credential});
    }
  }
  return out;
}

}  // namespace molvex_platform::webrtc
