// molvex-signal-server --listen HOST:PORT [--tls-cert chain.pem --tls-key key.pem]
//                      [--ice-servers list.json] [--ice-ttl seconds]
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/base/json_read.hpp"
#include "core/base/log.hpp"
#include "signal/proxy.hpp"
#include "tools/signal_server/signal_server.hpp"

namespace {

// Prints the reason and the usage line to stderr. Every argument error in main returns the status
// 2 this gives back.
int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: molvex-signal-server --listen HOST:PORT [--tls-cert FILE --tls-key FILE]"
               " [--ice-servers FILE] [--ice-ttl SECONDS]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using molvex_tools::Json;
  molvex_core::log::LoggerConfig log_config;
  log_config.to_stderr = true;
  molvex_core::log::install(std::move(log_config));

  molvex_tools::ServerOptions options;
  bool have_listen = false;
  // Every flag takes exactly one value, and i steps past it. A flag in last place is rejected
  // before any value is read. A repeated flag overwrites the earlier one.
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return usage(("缺少参数：" + flag).c_str());
    std::string value = argv[++i];
    if (flag == "--listen") {
      auto parsed = molvex_signal::parse_host_port(value, 0);
      // A parse that succeeds with an empty host is still rejected.
      if (!parsed || parsed->first.empty()) return usage("--listen 须为 HOST:PORT");
      options.listen_host = parsed->first;
      options.listen_port = parsed->second;
      have_listen = true;
    } else if (flag == "--tls-cert") {
      options.tls_cert_file = value;
    } else if (flag == "--tls-key") {
      options.tls_key_file = value;
    } else if (flag == "--ice-servers") {
      // The file is read whole. A file that cannot be opened leaves the stream failed, and the
      // check below catches that, along with text that is not JSON or not an array.
      std::ifstream in(value);
      std::stringstream text;
      text << in.rdbuf();
      auto list = molvex_core::json_read(text.str());
      if (!in || !list || !list->is_array()) return usage("--ice-servers 须为含 JSON 数组的文件");
      options.registry.ice_servers = std::move(*list);
    } else if (flag == "--ice-ttl") {
      try {
        // Text that is not a number, or that overflows, throws and becomes a usage error. Digits
        // followed by other text are accepted up to the digits.
        options.registry.ice_ttl_s = std::stoull(value);
      } catch (const std::exception&) {
        return usage("--ice-ttl 须为秒数");
      }
    } else {
      return usage(("未知参数：" + flag).c_str());
    }
  }
  if (!have_listen) return usage("缺少 --listen");

  auto server = molvex_tools::SignalServer::start(std::move(options));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  // This context holds only the signal wait. run returns once SIGINT or SIGTERM arrives and the
  // empty handler has run, and then the server is stopped.
  boost::asio::io_context waiter;
  boost::asio::signal_set signals(waiter, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  waiter.run();
  server.value()->stop();
  return 0;
}
