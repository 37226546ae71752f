// Runs inside the page (page.addInitScript) before any page script, as the shell's two injected
// scripts do: the frozen boot object, then a fake __molvexShell whose every invoke, listen,
// unlisten and startDragging goes to Node through the exposed binding __mxHost.
// `opts`: {boot: object|null, shell: boolean, label: text}.
function installFakeShell(opts) {
  if (opts.boot) {
    Object.defineProperty(window, '__MOLVEX_BOOT__', {
      value: Object.freeze(opts.boot), writable: false, configurable: false,
    });
  }
  if (!opts.shell) return;

  const host = (request) => window.__mxHost(request).then((r) => {
    if (r && r.ok) return r.value;
    throw (r ? r.error : 'fake shell: no answer');
  });

  // Raw byte bodies cross the binding as Base64.
  function encodeArgs(args) {
    if (!(args instanceof ArrayBuffer) && !ArrayBuffer.isView(args)) return args;
    const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return { __bytes: btoa(bin) };
  }

  // scope "app" (application-wide) or "window"; both deliver through __emit, as the shell does for
  // this window.
  const listeners = [];
  function listen(scope, event, handler) {
    return host({ op: 'listen', scope, event }).then(() => {
      const entry = { scope, event, handler };
      listeners.push(entry);
      return () => {
        const i = listeners.indexOf(entry);
        if (i >= 0) listeners.splice(i, 1);
        return host({ op: 'unlisten', scope, event });
      };
    });
  }

  const win = Object.freeze({
    label: opts.label,
    listen: (event, handler) => listen('window', event, handler),
    startDragging: () => host({ op: 'startDragging' }),
  });

  window.__molvexShell = Object.freeze({
    invoke: (cmd, args, invokeOpts) => host({
      op: 'invoke', cmd, args: encodeArgs(args), headers: (invokeOpts && invokeOpts.headers) || null,
    }),
    listen: (event, handler) => listen('app', event, handler),
    currentWindow: () => win,
    __emit(event, payload) {
      for (const entry of listeners.slice()) {
        if (entry.event !== event) continue;
        try {
          entry.handler({ event, payload });
        } catch (e) {
          // The real shell's evaluate_javascript swallows handler errors the same way.
          setTimeout(() => { throw e; }, 0);
        }
      }
    },
  });
}
