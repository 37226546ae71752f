// A shaped link between two network namespaces, in userspace (this machine's kernel has no netem):
// one TUN device in each namespace, and each way a bottleneck of a fixed rate with a drop-tail
// queue holding `queue-ms` of data at that rate, then a fixed one-way delay and optional random
// loss (drawn before the queue, as a lossy radio hop would lose them). Whatever one namespace sends
// out of its device comes in through the other's, as IP packets, unchanged.
//   molvex_link_shaper --ns-a NS --dev-a NAME --ns-b NS --dev-b NAME --rate-kbit N --delay-ms N
//       [--loss P] [--queue-ms N] [--log FILE] [--seed N] [--rt] [--schedule S:KBIT,...]
// The devices are made inside the named namespaces (ip netns add; /run/netns/NAME) and vanish when
// this program ends; the caller gives them addresses once "ready" is printed on stdout. Every
// second it appends one JSON line per direction to the log ("ab": a to b, "ba": b to a): the
// wall-clock second, bytes and packets carried, packets dropped at the full queue and lost at
// random, the queue's peak in ms and a histogram of the queue each packet met (1 ms bins, the last
// one for 100 ms and more). --rt runs it at a low real-time priority, so that a busy machine does
// not add its own delay to the link's. --schedule changes the rate (both ways) S seconds after the
// program gets SIGUSR1 (a link that narrows and widens mid-session; the caller sends the signal when
// its measurement starts); each change is logged as {"t":...,"rateKbit":N}. Ends on SIGINT or SIGTERM.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_go = 0;
void on_signal(int) { g_stop = 1; }
void on_go(int) { g_go = 1; }

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "molvex_link_shaper: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A TUN device made inside the named namespace; this thread returns to its own namespace after.
int open_tun_in(const std::string& ns, const std::string& name) {
  const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) die("cannot open this namespace");
  const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) die("no namespace " + ns);
  if (setns(target, CLONE_NEWNET) != 0) die("cannot enter " + ns);
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("cannot open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die("cannot make " + name + " in " + ns);
  if (setns(own, CLONE_NEWNET) != 0) die("cannot return to this namespace");
  close(target);
  close(own);
  return fd;
}

constexpr int kBins = 101;  // 0-99 ms, 100 ms and more

struct Second {
  std::uint64_t bytes = 0, packets = 0, drops = 0, lost = 0;
  double peak_ms = 0;
  std::array<std::uint32_t, kBins> hist{};
};

struct Packet {
  std::int64_t deliver_ns = 0;
  std::vector<std::uint8_t> bytes;
};

// One way: the bottleneck's backlog is the time until the last accepted packet has left.
struct Direction {
  const char* name = "";
  int in_fd = -1, out_fd = -1;
  double ns_per_byte = 0;
  std::int64_t delay_ns = 0, queue_ns = 0;
  double loss = 0;
  std::int64_t last_depart_ns = 0;
  std::deque<Packet> line;  // accepted, in order of delivery
  Second second;

  void arrive(std::vector<std::uint8_t> bytes, std::int64_t now, std::mt19937_64& rng) {
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) {
      ++second.lost;
      return;
    }
    const std::int64_t backlog = std::max<std::int64_t>(0, last_depart_ns - now);
    if (backlog + std::int64_t(double(bytes.size()) * ns_per_byte) > queue_ns) {
      ++second.drops;
      return;
    }
    const double q_ms = double(backlog) / 1e6;
    second.peak_ms = std::max(second.peak_ms, q_ms);
    ++second.hist[std::min(kBins - 1, int(q_ms))];
    last_depart_ns = std::max(last_depart_ns, now) + std::int64_t(double(bytes.size()) * ns_per_byte);
    line.push_back({last_depart_ns + delay_ns, std::move(bytes)});
  }

  // Hands on what is due; the instant of the next delivery, or -1.
  std::int64_t deliver(std::int64_t now) {
    while (!line.empty() && line.front().deliver_ns <= now) {
      auto& p = line.front();
      // A full receive side (or a device going down at the end) loses the packet, as a link would.
      if (write(out_fd, p.bytes.data(), p.bytes.size()) == ssize_t(p.bytes.size())) {
        second.bytes += p.bytes.size();
        ++second.packets;
      }
      line.pop_front();
    }
    return line.empty() ? -1 : line.front().deliver_ns;
  }

  void log(FILE* out, std::int64_t at_ms) {
    std::fprintf(out,
                 "{\"t\":%lld,\"dir\":\"%s\",\"bytes\":%llu,\"packets\":%llu,\"drops\":%llu,\"lost\":%llu,"
                 "\"peakMs\":%.1f,\"queueHist\":[",
                 static_cast<long long>(at_ms), name, static_cast<unsigned long long>(second.bytes),
                 static_cast<unsigned long long>(second.packets), static_cast<unsigned long long>(second.drops),
                 static_cast<unsigned long long>(second.lost), second.peak_ms);
    for (int i = 0; i < kBins; ++i) std::fprintf(out, i ? ",%u" : "%u", second.hist[i]);
    std::fprintf(out, "]}\n");
    second = Second{};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string ns_a, dev_a, ns_b, dev_b, log_path;
  double rate_kbit = 0, delay_ms = 0, loss = 0, queue_ms = 100;
  std::uint64_t seed = 1;
  bool rt = false;
  std::vector<std::pair<double, double>> schedule;  // (seconds after SIGUSR1, kbit/s)
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "molvex_link_shaper: %s needs a value\n", k.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (k == "--ns-a") ns_a = value();
    else if (k == "--dev-a") dev_a = value();
    else if (k == "--ns-b") ns_b = value();
    else if (k == "--dev-b") dev_b = value();
    else if (k == "--rate-kbit") rate_kbit = std::atof(value().c_str());
    else if (k == "--delay-ms") delay_ms = std::atof(value().c_str());
    else if (k == "--loss") loss = std::atof(value().c_str());
    else if (k == "--queue-ms") queue_ms = std::atof(value().c_str());
    else if (k == "--log") log_path = value();
    else if (k == "--seed") seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (k == "--rt") rt = true;
    else if (k == "--schedule") {
      const std::string v = value();
      std::size_t at = 0;
      while (at < v.size()) {
        const std::size_t comma = std::min(v.find(',', at), v.size());
        const std::string item = v.substr(at, comma - at);
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos || !(std::atof(item.c_str() + colon + 1) > 0)) {
          std::fprintf(stderr, "molvex_link_shaper: bad --schedule item %s\n", item.c_str());
          return 2;
        }
        schedule.emplace_back(std::atof(item.substr(0, colon).c_str()), std::atof(item.c_str() + colon + 1));
        at = comma + 1;
      }
      std::sort(schedule.begin(), schedule.end());
    }
    else {
      std::fprintf(stderr,
                   "usage: molvex_link_shaper --ns-a NS --dev-a NAME --ns-b NS --dev-b NAME --rate-kbit N "
                   "--delay-ms N [--loss P] [--queue-ms N] [--log FILE] [--seed N] [--rt] [--schedule S:KBIT,...]\n");
      return 2;
    }
  }
  if (ns_a.empty() || ns_b.empty() || dev_a.empty() || dev_b.empty() || !(rate_kbit > 0) || delay_ms < 0 ||
      loss < 0 || loss >= 1 || !(queue_ms > 0)) {
    std::fprintf(stderr, "molvex_link_shaper: missing or invalid arguments (see the usage)\n");
    return 2;
  }
  FILE* log = log_path.empty() ? stderr : std::fopen(log_path.c_str(), "a");
  if (!log) die("cannot open " + log_path);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGUSR1, on_go);
  prctl(PR_SET_TIMERSLACK, 1000UL);  // 1 us: the default 50 us is a packet's time at 20 Mbit/s
  if (rt) {
    sched_param sp{};
    sp.sched_priority = 5;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) std::perror("molvex_link_shaper: real-time priority");
  }

  const int fd_a = open_tun_in(ns_a, dev_a), fd_b = open_tun_in(ns_b, dev_b);
  std::printf("ready\n");
  std::fflush(stdout);

  const double ns_per_byte = 8e9 / (rate_kbit * 1000.0);
  std::array<Direction, 2> dirs;
  dirs[0].name = "ab";
  dirs[0].in_fd = fd_a;
  dirs[0].out_fd = fd_b;
  dirs[1].name = "ba";
  dirs[1].in_fd = fd_b;
  dirs[1].out_fd = fd_a;
  for (auto& d : dirs) {
    d.ns_per_byte = ns_per_byte;
    d.delay_ns = std::int64_t(delay_ms * 1e6);
    d.queue_ns = std::int64_t(queue_ms * 1e6);
    d.loss = loss;
  }
  std::mt19937_64 rng(seed);
  std::int64_t next_log_ms = (wall_ms() / 1000 + 1) * 1000;
  std::vector<std::uint8_t> buf(65536);
  std::int64_t go_ns = -1;
  std::size_t next_change = 0;

  while (!g_stop) {
    std::int64_t now = mono_ns();
    if (g_go && go_ns < 0) go_ns = now;
    while (go_ns >= 0 && next_change < schedule.size() &&
           now >= go_ns + std::int64_t(schedule[next_change].first * 1e9)) {
      const double kbit = schedule[next_change++].second;
      for (auto& d : dirs) d.ns_per_byte = 8e9 / (kbit * 1000.0);
      std::fprintf(log, "{\"t\":%lld,\"rateKbit\":%.0f}\n", static_cast<long long>(wall_ms()), kbit);
      std::fflush(log);
    }
    std::int64_t next = now + (go_ns >= 0 && next_change < schedule.size() ? 1'000'000 : 50'000'000);
    for (auto& d : dirs) {
      const std::int64_t due = d.deliver(now);
      if (due >= 0) next = std::min(next, due);
    }
    const std::int64_t wall = wall_ms();
    if (wall >= next_log_ms) {
      for (auto& d : dirs) d.log(log, next_log_ms - 1000);
      std::fflush(log);
      next_log_ms = (wall / 1000 + 1) * 1000;
    }
    next = std::min(next, now + (next_log_ms - wall) * 1'000'000);
    const std::int64_t wait = std::max<std::int64_t>(0, next - now);
    timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
    pollfd fds[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
    const int ready = ppoll(fds, 2, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      die("ppoll");
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (int n = 0; n < 256; ++n) {
        const ssize_t got = read(fds[i].fd, buf.data(), buf.size());
        if (got <= 0) break;
        dirs[i].arrive(std::vector<std::uint8_t>(buf.begin(), buf.begin() + got), mono_ns(), rng);
      }
    }
  }
  for (auto& d : dirs) d.log(log, next_log_ms - 1000);
  std::fflush(log);
  return 0;
}
