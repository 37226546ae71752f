#pragma once
// The eight "native_" page commands as plain bodies: the caller's window label and the already
// extracted arguments in, a JSON value or an error text out. The dispatcher registers each in one
// line; arguments of the wrong shape are refused by the dispatcher before these run.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "viewer/session/native_manager.hpp"

namespace molvex_viewer {

using CommandResult = std::variant<Json, std::string>;  // the value, or the error text

inline constexpr std::size_t kMaxDcText = 262144;      // "消息过大" beyond this (UTF-8 bytes)
inline constexpr std::size_t kMaxDcBinary = 4194304;   // "一次发送的数据过大" beyond this
// A binary body, or a range of a picked file, goes out as messages of this size (the last one
// shorter): the pieces a browser sends. SCTP sends a message it has begun to its last piece before
// any other stream's (browsers offer no message interleaving), so a key typed meanwhile waits for
// the rest of one such message: 26 ms at 5 Mbit/s, where a 256 KiB one held it 420 ms.
inline constexpr std::size_t kDcBinaryPiece = 16384;
// native_dc_send_bin answers once the channel holds at most this many bytes not yet taken by SCTP
// (the page's low mark), or after kDcDrainWait, or when the channel closes. Each page request costs
// a round trip through the web view; an answer that already says "drained" spares the page the
// polls it would otherwise need before it sends the next batch.
inline constexpr std::size_t kDcDrainTo = 262144;
inline constexpr std::chrono::milliseconds kDcDrainWait{200};

// native_dc_send_file: the most bytes of a picked file one call sends, and the channel queue it
// keeps while it sends. The page gets its answer while that queue still feeds SCTP, so the channel
// does not run dry during the page's round trip; a call whose queue is full ends kDcDrainWait after
// it began (the page asks again, or waits for the low mark when nothing went).
// Both are sized for the page's round trip on a busy machine (50 ms and more): the queue left
// behind must outlast it at LAN rate (8 MiB is 70 ms at 120 MB/s), or SCTP runs dry between calls.
inline constexpr std::uint64_t kMaxDcFileRange = 8388608;
inline constexpr std::size_t kDcFileQueueMark = 8388608;
// The page falls back to reading the file itself on this error, and only this one: nothing was sent.
inline constexpr std::string_view kDcFileNotChosen = "文件不可直接读取";

// A range of a file the user picked in the calling window, named by the name and size the page's
// File object shows. The counts are none when the page's value was not a whole number from 0 to 2^53.
// `start` and `end`, when given, are the texts that frame the file on the channel ("file-start",
// "file-end"): `start` goes just before the range's first byte, `end` just after the file's last
// one, so that a small file costs the page one request instead of three in a row (each a round
// trip through the web view, slow on a busy machine). Neither goes when the file is refused.
struct FileRange {
  std::string name;
  std::optional<std::uint64_t> size, offset, length;
  std::optional<std::string> start, end;
};
// A page's JSON number as a count: a whole number from 0 to 2^53, else none.
std::optional<std::uint64_t> json_count(const Json* v);

// Synchronous (main thread).
CommandResult native_attach(NativeManager& mgr, const std::string& label);
CommandResult native_layout(NativeManager& mgr, const std::string& label, const Json& v);
CommandResult native_close(NativeManager& mgr, const std::string& label);
CommandResult native_lat(NativeManager& mgr, const std::string& label, std::optional<bool> on,
                         std::optional<std::vector<float>> probe);

// Asynchronous (run on a runtime task; they may wait for the WebRTC layer).
CommandResult native_stats(NativeManager& mgr, const std::string& label);
CommandResult native_dc_send(NativeManager& mgr, const std::string& label, const std::string& ch,
                             const std::string& text);
// `body` is none when the call carried JSON arguments instead of raw bytes; `channel_header` is the
// "molvex-ch" request header when present.
CommandResult native_dc_send_bin(NativeManager& mgr, const std::string& label,
                                 std::optional<std::span<const std::uint8_t>> body,
                                 const std::optional<std::string>& channel_header);
CommandResult native_dc_buffered(NativeManager& mgr, const std::string& label, const std::string& ch);
// Reads the range from the picked file and sends it on the channel as binary messages, in order,
// as a page's batched pieces would go. Answers {"sent": bytes sent from the offset on, "buffered":
// the channel's buffered amount, "started"/"ended": whether the range's `start`/`end` text went};
// "sent" is short of the length only when the queue stayed full.
CommandResult native_dc_send_file(NativeManager& mgr, const std::string& label, const std::string& ch,
                                  const FileRange& range);

}  // namespace molvex_viewer
