// Whole signalling messages as a client may send them, into the local server's protocol: two
// devices registered under known IDs with a session between them, then the input as frames (NUL
// separated) from either connection, the first byte of each choosing which. Whatever the server
// sends back must be within the reader's bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json_read.hpp"
#include "tools/signal_server/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace molvex_tools;
  Outbox outbox;
  outbox.send = [](ConnId, std::string text) {
    auto read = molvex_core::json_read(text);
    if (!read) __builtin_trap();  // the server only ever writes JSON it could read back
  };
  outbox.close = [](ConnId) {};
  Registry registry(RegistryConfig{}, outbox);
  for (ConnId conn : {1, 2, 3}) registry.on_open(conn);
  registry.on_text(1, R"({"type":"register","deviceId":"111111111","deviceKey":"00112233445566778899aabbccddeeff","name":"a","platform":"linux"})");
  registry.on_text(2, R"({"type":"register","deviceId":"222222222","deviceKey":"ffeeddccbbaa99887766554433221100","name":"b","platform":"win"})");
  registry.on_text(1, R"({"type":"connect","targetId":"222222222","connId":"c1"})");

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int frames = 0; frames < 32 && !rest.empty(); ++frames) {
    const std::size_t cut = rest.find('\0');
    std::string_view frame = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (frame.empty()) continue;
    const ConnId conn = 1 + static_cast<unsigned char>(frame.front()) % 3;
    registry.on_text(conn, frame.substr(1));
  }
  for (ConnId conn : {1, 2, 3}) registry.on_close(conn);
  return 0;
}
