// The server as scripts/run starts it: flags, ICE list file, a clean exit on SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "signal/testing/test_pki.hpp"
#include "tools/signal_server/testing/ws_test_client.hpp"

extern char** environ;

namespace molvex_tools {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), MOLVEX_SIGNAL_SERVER_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  // The exit status after SIGTERM, or -1.
  int stop() {
    if (pid < 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::optional<testing::Registered> register_with_retry(const testing::WsTestClient::Options& at) {
  // Up to a minute for the process to listen: a sanitized start on a loaded two-core machine can
  // take many seconds.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 600 && std::chrono::steady_clock::now() < until; ++i) {
    if (auto r = testing::connect_and_register(at, "cli")) return r;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(SignalServerMain, ServesTheIceListFromItsFile) {
  molvex_signal::testing::TempDir dir;
  auto ice_file = dir.path() / "ice.json";
  std::ofstream(ice_file) << R"([{"urls":"stun:127.0.0.1:3478"}])";
  auto port = free_port();
  Child server({"--listen", "127.0.0.1:" + std::to_string(port), "--ice-servers", ice_file.string(), "--ice-ttl", "120"});
  ASSERT_GT(server.pid, 0);
  auto registered = register_with_retry({"127.0.0.1", port});
  ASSERT_TRUE(registered);
  registered->client->send(Json{{"type", "ice-refresh"}});
  auto ice = registered->client->next();
  ASSERT_TRUE(ice);
  EXPECT_EQ((*ice)["iceServers"], Json::parse(R"([{"urls":"stun:127.0.0.1:3478"}])"));
  EXPECT_EQ((*ice)["iceTtl"], 120);
  EXPECT_EQ(server.stop(), 0);
}

// CPU seconds the process has used so far (user + system), from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How many of the descriptor numbers below `limit` the process uses (the limit caps the numbers a
// new descriptor can take; one inherited above it takes none of them).
std::size_t descriptors_below(pid_t pid, std::size_t limit) {
  std::error_code ec;
  std::size_t used = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoul(entry.path().filename().string()) < limit) ++used;
  }
  return used;
}

// Out of descriptors, a failed accept leaves the connection queued and would fail again at once:
// the server must wait between attempts instead of spinning a core, and serve again afterwards. It
// never takes the last descriptors for connections: the work that follows needs some (the
// sanitizer's type check opens a pipe, and reports a valid object as invalid when it cannot).
TEST(SignalServerMain, OutOfDescriptorsItWaitsInsteadOfSpinning) {
  auto port = free_port();
  Child server({"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(register_with_retry({"127.0.0.1", port}));
  // Only the soft limit: the hard one could not be raised again without privileges.
  rlimit usual{};
  ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &usual), 0) << std::strerror(errno);
  rlimit few{40, usual.rlim_max};
  ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);

  // Each asks for a WebSocket, so the accepted ones go on to the WebSocket stream.
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> clients;
  for (int i = 0; i < 80; ++i) {
    auto& socket = clients.emplace_back(ioc);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    boost::asio::write(socket, boost::asio::buffer(upgrade), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  std::this_thread::sleep_for(500ms);
  const double before = cpu_seconds(server.pid);
  std::this_thread::sleep_for(2s);
  const double used = cpu_seconds(server.pid) - before;
  // A spinning accept loop takes whatever CPU it is given (near 2 s here); waiting costs almost none.
  EXPECT_LT(used, 0.5) << "the accept loop used " << used << " s of CPU in 2 s";
  // The least of a few looks: one may fall on the server's own brief check of what is free.
  std::size_t in_use = few.rlim_cur;
  for (int i = 0; i < 3; ++i, std::this_thread::sleep_for(30ms)) {
    in_use = std::min(in_use, descriptors_below(server.pid, few.rlim_cur));
  }
  EXPECT_LE(in_use, few.rlim_cur - 2) << "the connections took the last descriptors";

  // The clients go while the limit stays low: the server takes the rest of the backlog at its
  // limit, serves again and stops cleanly.
  clients.clear();
  EXPECT_TRUE(register_with_retry({"127.0.0.1", port}));
  EXPECT_EQ(server.stop(), 0);
}

TEST(SignalServerMain, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--listen"},
      {"--listen", "nonsense"},
      {"--listen", "127.0.0.1:1", "--bogus", "x"},
      {"--listen", "127.0.0.1:0", "--ice-servers", "/nonexistent/ice.json"},
      {"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent/cert.pem"},
  };
  for (const auto& args : cases) {
    Child child(args);
    ASSERT_GT(child.pid, 0);
    int status = 0;
    waitpid(child.pid, &status, 0);
    child.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << (args.empty() ? "" : args.back());
  }
}

}  // namespace
}  // namespace molvex_tools
