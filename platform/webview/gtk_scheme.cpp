// molvex://localhost: GET serves the embedded pages; POST /__ipc/<cmd> carries page calls, only
// from a web view this shell created and only while that view shows molvex://localhost.
#include <atomic>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "core/base/log.hpp"
#include "platform/webview/impl/gtk_shell_impl.hpp"
#include "platform/webview/impl/main_thread.hpp"

namespace molvex_platform::webview {
namespace {

// Paths under this prefix are page calls. The rest of the path, percent-decoded, is the command
// name; for example, /__ipc/open%20file gives the command "open file".
constexpr std::string_view kIpcPrefix = "/__ipc/";
constexpr std::string_view kOrigin = "molvex://localhost/";
// The cap on a page call's body is 64 << 20 = 67,108,864 bytes. read_body stops at the first chunk
// that would cross it.
constexpr gsize kMaxBodyBytes = 64u << 20;

std::string json_text(std::string_view text) {
  // Encodes text as a JSON string literal. Invalid UTF-8 is replaced instead of throwing, so an
  // error text always yields valid JSON.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the response over a memory stream of bytes and marks every answer Cache-Control:
// no-store, so neither pages nor call results are cached.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* bytes) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, const IpcAnswer& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  finish(request, answer.status, "application/json; charset=utf-8", bytes);
  g_bytes_unref(bytes);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Only a % followed by two hex digits is decoded; a stray or truncated escape is copied as it
    // is. For example, "%41" gives "A", while "a%2" stays "a%2" because at i = 1 the test 1 + 2 <
    // 3 fails.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool read_body(WebKitURISchemeRequest* request, std::string& out) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body reads as an empty body, not as a failure.
  if (!stream) return true;
  char chunk[65536];
  bool ok = true;
  for (;;) {
    GError* error = nullptr;
    // Reads block on the main thread, 64 KiB at a time. A read error, or a body that would pass
    // kMaxBodyBytes, makes the caller answer 413.
    gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<gsize>(n) > kMaxBodyBytes) {
      ok = false;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return ok;
}

// Answers a page call exactly once, on the main thread; a responder dropped unanswered answers 500.
class PendingAnswer {
 public:
  // Holds its own reference to the request, so the request outlives the scheme handler's return
  // while the answer comes later, possibly from another thread.
  explicit PendingAnswer(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~PendingAnswer() {
    // Whoever sets answered_ first owns the single reply. The destructor replies 500 only when
    // answer never ran; otherwise it only releases its reference on the main thread.
    if (!answered_.exchange(true)) deliver(request_, IpcAnswer{500, json_text("命令没有应答")});
    else g_object_unref_on_main(request_);
  }
  void answer(IpcAnswer a) {
    if (answered_.exchange(true)) return;
    // Takes a second reference for the delivery task, which releases it after finishing. The
    // member reference is left for the destructor.
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    deliver(request, std::move(a));
  }

 private:
  // WebKit objects are touched only on the main thread, so a call made off that thread posts the
  // finish there.
  static void deliver(WebKitURISchemeRequest* request, IpcAnswer a) {
    auto task = [request, a = std::move(a)] {
      finish_text(request, a);
      g_object_unref(request);
    };
    if (on_main_thread()) task();
    else post_to_main(std::move(task));
  }
  static void g_object_unref_on_main(WebKitURISchemeRequest* request) {
    if (on_main_thread()) g_object_unref(request);
    else post_to_main([request] { g_object_unref(request); });
  }
  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

void handle_ipc(GtkShellImpl* shell, WebKitURISchemeRequest* request, std::string_view path, std::string_view method) {
  if (method != "POST") return finish_text(request, {405, json_text("只接受 POST")});
  WindowRec* rec = shell->find_view(webkit_uri_scheme_request_get_web_view(request));
  const char* view_uri = rec ? webkit_web_view_get_uri(rec->view) : nullptr;
  if (!rec || !view_uri || !std::string_view(view_uri).starts_with(kOrigin)) {
    return finish_text(request, {403, json_text("禁止访问")});
  }
  IpcRequest call;
  call.label = rec->label;
  call.command = percent_decode(path.substr(kIpcPrefix.size()));
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        +[](const char* name, const char* value, gpointer data) {
          std::string key(name);
          for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
          // Header names are lowercased so that lookups such as content-type match any casing.
          // When a header repeats, the last value wins.
          static_cast<IpcRequest*>(data)->headers[key] = value;
        },
        &call);
  }
  const std::string type = call.headers.count("content-type") ? call.headers["content-type"] : "";
  // Every body except application/octet-stream is treated as JSON, including a call with no
  // Content-Type at all.
  call.json = !std::string_view(type).starts_with("application/octet-stream");
  if (!read_body(request, call.body)) return finish_text(request, {413, json_text("请求体过大或无法读取")});

  // Listen and unlisten need no work here and are answered at once with JSON null.
  if (call.command == "__listen" || call.command == "__unlisten") return finish_text(request, {200, "null"});
  if (call.command == "__drag") {
    shell->start_drag(rec);
    return finish_text(request, {200, "null"});
  }
  const auto& hook = shell->hooks().page_call;
  if (!hook) return finish_text(request, {503, json_text("程序尚未就绪")});
  auto pending = std::make_shared<PendingAnswer>(request);
  // The responder shares ownership of the PendingAnswer. If the hook and every copy of the
  // responder drop it without answering, the destructor sends the 500.
  hook(std::move(call), [pending](IpcAnswer answer) { pending->answer(std::move(answer)); });
}

void handle_asset(GtkShellImpl* shell, WebKitURISchemeRequest* request, std::string_view path, std::string_view method) {
  if (method != "GET" && method != "HEAD") return finish_text(request, {405, json_text("只接受 GET")});
  const auto& hook = shell->hooks().asset;
  std::optional<AssetView> asset = hook ? hook(path) : std::nullopt;
  if (!asset) {
    GBytes* bytes = g_bytes_new_static("not found", 9);
    finish(request, 404, "text/plain; charset=utf-8", bytes);
    g_bytes_unref(bytes);
    return;
  }
  // The asset bytes are wrapped without a copy, so the memory behind the hook's AssetView must
  // stay valid as long as the response stream may read it.
  GBytes* bytes = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
  finish(request, 200, asset->mime, bytes);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  // The live shell, not the one that registered the scheme: WebKit may route a request to the
  // handler of an earlier context of this process.
  GtkShellImpl* shell = gtk_shell_instance();
  if (!shell) return finish_text(request, {503, json_text("程序正在退出")});
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  // A request that reports no method is handled as GET.
  const std::string_view method = method_c ? method_c : "GET";
  if (!uri || !std::string_view(uri).starts_with(kOrigin) || !path_c) {
    return finish_text(request, {404, json_text("只服务 molvex://localhost")});
  }
  const std::string_view path = path_c;
  if (path.starts_with(kIpcPrefix)) return handle_ipc(shell, request, path, method);
  handle_asset(shell, request, path, method);
}

}  // namespace

void register_molvex_scheme(WebKitWebContext* context, GtkShellImpl* shell) {
  // shell is passed as user data, but on_scheme_request ignores it and looks up the live instance
  // instead.
  webkit_web_context_register_uri_scheme(context, "molvex", on_scheme_request, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // With the scheme registered as secure and CORS-enabled, WebKit treats molvex pages as a secure
  // origin and lets them send CORS requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "molvex");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "molvex");
}

}  // namespace molvex_platform::webview
