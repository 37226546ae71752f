// The two scripts every window gets at document start, before any page script and outside the
// page's content security policy: the frozen boot object, then window.__molvexShell.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/webview/webview_shell.hpp"

namespace molvex_platform::webview {
namespace {

// Invalid UTF-8 becomes U+FFFD rather than throwing, and non-ASCII characters are kept unescaped.
// For example, the label main yields "main" with its quotes, ready to paste where a JavaScript
// expression is expected.
std::string js_string(std::string_view text) {
  // JSON text is a JavaScript literal; U+2028/2029 are legal in string literals since ES2019.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Commands are fetch POSTs to molvex://localhost/__ipc/<cmd>; events arrive through __emit, which
// the shell evaluates in this window. unlisten/startDragging use the reserved names __unlisten
// and __drag. Errors reject with the answer's text.
constexpr std::string_view kInterface = R"JS((() => {
  'use strict';
  const LABEL = %LABEL%;
  const IPC = 'molvex://localhost/__ipc/';
  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  async function post(cmd, args, opts) {
    const headers = {};
    let body;
    if (isBytes(args)) {
      headers['Content-Type'] = 'application/octet-stream';
      if (opts && opts.headers && typeof opts.headers === 'object') {
        for (const [k, v] of Object.entries(opts.headers)) headers[k] = String(v);
      }
      body = args;
    } else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(args === undefined ? {} : args);
    }
    let res;
    try {
      res = await fetch(IPC + encodeURIComponent(String(cmd)), { method: 'POST', headers, body });
    } catch (e) {
      throw String(e && e.message ? e.message : e);
    }
    const text = await res.text();
    let value = null;
    if (text !== '') {
      try { value = JSON.parse(text); } catch (e) { value = text; }
    }
    if (res.status === 200) return value;
    throw typeof value === 'string' ? value : text;
  }

  function addListener(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler is not a function');
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    let active = true;
    const unlisten = () => {
      if (!active) return;
      active = false;
      const set = listeners.get(name);
      if (set) set.delete(id);
      post('__unlisten', { event: name, id }).catch(() => {});
    };
    // Events come through __emit to this page's own table: the listener is live now, and a round
    // trip to the shell to say so only held up whoever waits for it (the viewer's native peer,
    // whose queued events wait for its listeners).
    return Promise.resolve(unlisten);
  }

  const windowObject = Object.freeze({
    label: LABEL,
    listen: (event, handler) => addListener(event, handler),
    startDragging: () => post('__drag', {}),
  });

  const shell = Object.freeze({
    invoke: (cmd, args, opts) => post(cmd, args, opts),
    listen: (event, handler) => addListener(event, handler),
    currentWindow: () => windowObject,
    __emit: (event, payload) => {
      const set = listeners.get(String(event));
      if (!set) return;
      for (const handler of Array.from(set.values())) {
        try { handler({ event: String(event), payload }); } catch (e) { setTimeout(() => { throw e; }, 0); }
      }
    },
  });
  Object.defineProperty(window, '__molvexShell', { value: shell, writable: false, configurable: false });
})();
)JS";

}  // namespace

// An ordered JSON object keeps the keys in insertion order. For example, kind "main", platform
// "linux" and app name "X" give the object {"kind":"main","platform":"linux","appName":"X"}. Bytes
// that are not valid UTF-8 are replaced the same way as in js_string.
std::string boot_script(std::string_view kind, std::string_view platform, std::string_view app_name) {
  nlohmann::ordered_json boot = nlohmann::ordered_json::object();
  boot["kind"] = std::string(kind);
  boot["platform"] = std::string(platform);
  boot["appName"] = std::string(app_name);
  // The doubled braces are fmt escapes for the literal braces of the property descriptor, and the
  // single {} takes the JSON. With writable and configurable false and the object frozen, page
  // scripts can neither replace nor alter __MOLVEX_BOOT__.
  return fmt::format(
      "Object.defineProperty(window,'__MOLVEX_BOOT__',{{value:Object.freeze({}),writable:false,configurable:false}});",
      boot.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Copies the template and puts the JSON-quoted label in place of its marker, so LABEL in the
// script is a string constant. Both the label in windowObject and the reserved commands see that
// exact text.
std::string page_interface_script(std::string_view label) {
  std::string script(kInterface);
  const std::string_view marker = "%LABEL%";
  // kInterface holds the marker exactly once, so find succeeds. Only that one spot is replaced, so
  // a label that itself contains %LABEL% is inserted as plain quoted text and not substituted
  // again.
  script.replace(script.find(marker), marker.size(), js_string(label));
  return script;
}

}  // namespace molvex_platform::webview
