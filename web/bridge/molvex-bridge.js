// The one script between every page and the native side. Loaded first by the main, viewer and
// overlay pages; builds the frozen window.molvex for this window's kind on top of the shell's page
// interface (window.__molvexShell) and forwards the page's console to the program log.
(function () {
  'use strict';

  const shell = window.__molvexShell;
  // Outside the program (a file opened in a browser, a preview) there is no shell: the page runs
  // without window.molvex and must cope with its absence.
  if (!shell || typeof shell.invoke !== 'function') {
    console.error('[bridge] 外壳接口不可用：本页不在 Molvex 窗口中运行，window.molvex 未安装');
    return;
  }
  const boot = (window.__MOLVEX_BOOT__ && typeof window.__MOLVEX_BOOT__ === 'object') ? window.__MOLVEX_BOOT__ : {};
  const KIND = typeof boot.kind === 'string' && boot.kind ? boot.kind : 'app';
  // This build runs on Linux only; the shell always sends "linux", the fallback covers a missing boot object.
  const PLATFORM = typeof boot.platform === 'string' && boot.platform ? boot.platform : 'linux';
  const APP_NAME = typeof boot.appName === 'string' && boot.appName ? boot.appName : 'Molvex远程';
  const origError = console.error.bind(console);

  // ---- calls, fire-and-forget, subscriptions -------------------------------------------------

  function toError(value) {
    if (value instanceof Error) return value;
    if (typeof value === 'string') return new Error(value);
    if (value && value.message) return new Error(String(value.message));
    return new Error(String(value));
  }

  function invokeRaw(cmd, args, opts) {
    // The shell's invoke may throw synchronously on odd arguments: keep every failure in the promise.
    return new Promise((resolve) => resolve(shell.invoke(cmd, args === undefined ? {} : args, opts)));
  }

  function call(cmd, args, opts) {
    return invokeRaw(cmd, args, opts).catch((e) => { throw toError(e); });
  }

  function fire(cmd, args) {
    invokeRaw(cmd, args).catch((e) => origError('[bridge] ' + cmd + ' 失败：', e));
  }

  function currentWin() {
    try {
      return typeof shell.currentWindow === 'function' ? (shell.currentWindow() || null) : null;
    } catch (_) {
      return null;
    }
  }

  function quietly(fn) {
    try {
      const r = fn();
      if (r && typeof r.catch === 'function') r.catch(() => {});
    } catch (_) { /* an unlisten that fails leaves nothing to do */ }
  }

  // Returns a synchronous cancel function. A cancel before the listen promise settles still removes
  // the listener when it arrives; the unlisten function runs at most once.
  function subscribe(event, callback, onReady) {
    if (typeof callback !== 'function') return () => {};
    let cancelled = false;
    let unlisten = null;
    const handler = (e) => {
      if (!cancelled) callback(e ? e.payload : undefined);
    };
    const win = currentWin();
    let listening;
    try {
      listening = win && typeof win.listen === 'function' ? win.listen(event, handler) : shell.listen(event, handler);
    } catch (e) {
      listening = Promise.reject(e);
    }
    Promise.resolve(listening).then((un) => {
      if (typeof un !== 'function') un = () => {};
      if (cancelled) { quietly(un); return; }
      unlisten = un;
      if (typeof onReady === 'function') onReady();
    }, (e) => origError('[bridge] 订阅 ' + event + ' 失败：', e));
    return () => {
      if (cancelled) return;
      cancelled = true;
      if (unlisten) {
        const un = unlisten;
        unlisten = null;
        quietly(un);
      }
    };
  }

  // ---- console capture -----------------------------------------------------------------------

  const MSG_LIMIT = 4000;

  function describe(arg) {
    if (arg instanceof Error) return String(arg.stack || arg.message);
    if (arg !== null && typeof arg === 'object') {
      try {
        const text = JSON.stringify(arg);
        return text === undefined ? String(arg) : text;
      } catch (_) {
        return String(arg);
      }
    }
    if (arg === null) return 'null';
    return String(arg);
  }

  // First MSG_LIMIT UTF-16 units, one fewer when the cut would split a surrogate pair: a lone
  // surrogate is not valid text for the native JSON reader.
  function clipUnits(text) {
    if (text.length <= MSG_LIMIT) return text;
    const code = text.charCodeAt(MSG_LIMIT - 1);
    return text.slice(0, code >= 0xd800 && code <= 0xdbff ? MSG_LIMIT - 1 : MSG_LIMIT);
  }

  for (const level of ['log', 'info', 'warn', 'error']) {
    const own = console[level].bind(console);
    console[level] = function (...args) {
      own(...args);
      try {
        const msg = clipUnits(args.map(describe).join(' '));
        invokeRaw('log_page', { level, msg }).catch(() => {});
      } catch (_) { /* capture never throws into the page */ }
    };
  }

  window.addEventListener('error', (e) => {
    console.error('pageerror', e && e.message, ((e && e.filename) || '') + ':' + ((e && e.lineno) || 0));
  });
  window.addEventListener('unhandledrejection', (e) => {
    const reason = e ? e.reason : undefined;
    console.error('unhandledrejection', reason && reason.message ? reason.message : reason);
  });

  // ---- dragging ------------------------------------------------------------------------------

  document.addEventListener('mousedown', (e) => {
    const target = e.target;
    if (e.button !== 0 || !target || typeof target.closest !== 'function') return;
    if (!target.closest('.drag, #bar')) return;
    if (target.closest('button, input, label, select, textarea, a, .pill-group')) return;
    const win = currentWin();
    if (!win || typeof win.startDragging !== 'function') return;
    quietly(() => win.startDragging());
  });

  if (KIND === 'overlay') {
    // Moving the bar is the drag handler's job; style-sheet drag regions would swallow its right clicks.
    const style = document.createElement('style');
    style.textContent = '.bar, .mini, .bar * { -webkit-app-region: no-drag !important; }';
    (document.head || document.documentElement).appendChild(style);
  }

  // ---- native peer shim (viewer page) --------------------------------------------------------

  // The substitute peer connection of native playback comes from native-shim.js, loaded just
  // before this script on the viewer page; without it only the mode switch remains.
  function createNativeShim(env) {
    const make = window.__molvexNativeShim;
    if (typeof make === 'function') {
      delete window.__molvexNativeShim;
      return make(env);
    }
    let native = false;
    return {
      select(on) {
        native = on === true;
        document.documentElement.classList.toggle('molvex-native', native);
        console.log('[native] 控制端画面：' + (native ? '原生（Corvin 收流 + ' + 'OpenGL' + '）' : 'WebView 播放'));
      },
      active() { return native; },
    };
  }

  // ---- the per-kind objects ------------------------------------------------------------------

  function appApi() {
    return {
      platform: PLATFORM,
      appName: APP_NAME,
      getState: () => call('app_get_state'),
      onState: (cb) => subscribe('app:state', cb),
      onToast: (cb) => subscribe('app:toast', cb),
      setAllowRemote: (v) => call('app_set_allow_remote', { v }),
      setVerifyMode: (mode) => call('app_set_verify_mode', { v: mode }),
      refreshTempCode: () => call('app_refresh_temp_code'),
      setFixedPassword: (pw) => call('app_set_fixed_password', { v: pw }),
      unlockKeyring: () => call('app_unlock_keyring'),
      setSettings: (partial) => call('app_set_settings', { v: partial }),
      connect: (targetId) => call('app_connect', { v: targetId }),
      retryServer: () => call('app_retry_server'),
      getDevices: () => call('app_get_devices'),
      setDeviceFavorite: (id, fav) => call('app_set_device_favorite', { id, v: fav }),
      setDeviceRemark: (id, remark) => call('app_set_device_remark', { id, v: remark }),
      removeDevice: (id) => call('app_remove_device', { id }),
      clearDevicePassword: (id) => call('app_clear_device_password', { id }),
      copyText: (text) => call('app_copy_text', { v: text }),
      openExternal: (url) => call('app_open_external', { v: url }),
      checkPermissions: () => call('app_check_permissions'),
      openPermissionSettings: (k) => call('app_open_permission_settings', { v: k }),
      quit: () => call('app_quit'),
      getUpdate: () => call('app_get_update'),
      checkUpdate: () => call('app_check_update'),
      skipUpdate: (version) => call('app_skip_update', { v: version }),
      openUpdate: (k) => call('app_open_update', { v: k }),
      onUpdate: (cb) => subscribe('app:update', cb),
    };
  }

  function viewerApi() {
    const nativeShim = createNativeShim({ call, fire, subscribe, origError });
    const textOr = (v, fallback) => (typeof v === 'string' ? v : fallback);
    return {
      platform: PLATFORM,
      appName: APP_NAME,
      promptLocalNetwork: (title, message) => {
        fire('viewer_local_network_prompt', { v: { title: String(title), message: String(message) } });
      },
      getSession: () => call('viewer_get_session'),
      submitCode: (code, remember) => { fire('viewer_submit_code', { v: code, remember: remember === true }); },
      sendSignal: (data) => {
        // In native playback the answer and candidates are the native viewer's own.
        if (nativeShim.active() && data && (data.kind === 'answer' || data.kind === 'ice')) return;
        fire('session_send_signal', { v: data });
      },
      onSignal: (cb) => {
        if (typeof cb !== 'function') return () => {};
        return subscribe('session:signal', (payload) => {
          if (payload && payload.kind === 'offer') nativeShim.select(payload.native === true);
          // Accepted with native playback to come: ready for it before the offer (which still decides).
          else if (payload && payload.kind === 'auth-result' && payload.ok === true && payload.native === true) nativeShim.select(true);
          cb(payload);
        }, () => fire('session_subscribe'));
      },
      close: (reason) => { fire('viewer_close', { v: textOr(reason, 'closed') }); },
      backToMainOnEnd: true,
      ended: (reason) => { fire('viewer_ended', { v: textOr(reason, 'closed') }); },
      setCaptureKeys: (v) => { fire('viewer_set_capture_keys', { v: Boolean(v) }); },
      setTitle: (title) => { fire('viewer_set_title', { v: String(title) }); },
      readClipboard: () => call('clip_read'),
      writeClipboard: (text) => call('clip_write', { v: text }),
      setFullScreen: (v) => { fire('viewer_set_full_screen', { v: Boolean(v) }); },
      isFullScreen: () => call('viewer_is_full_screen'),
      onWindowFocus: (cb) => subscribe('viewer:focus', cb),
      // Files dropped on the window, by name and size, as the shell saw them ({files, folders}).
      onFilesDropped: (cb) => subscribe('viewer:files-dropped', cb),
      // Picks of the file chooser the shell kept from the page ({refused: [{name, why}]}).
      onFilesRefused: (cb) => subscribe('viewer:files-refused', cb),
      rememberDevice: (dev) => {
        if (!dev || typeof dev !== 'object') return;
        fire('viewer_remember', { v: { id: dev.id, name: dev.name, platform: dev.platform } });
      },
      getPathForFile: () => '',
    };
  }

  function overlayApi() {
    function reportWidth() {
      setTimeout(() => {
        if (typeof window.__zqOverlayMeasure !== 'function') return;
        try {
          fire('overlay_width', { v: window.__zqOverlayMeasure() });
        } catch (e) {
          console.error('[overlay] measure', e);
        }
      }, 0);
    }
    subscribe('overlay:prepare', (payload) => {
      if (typeof window.__zqOverlayPrepare !== 'function') return;
      try {
        fire('overlay_width', { v: window.__zqOverlayPrepare(payload == null ? {} : payload) });
      } catch (e) {
        console.error('[overlay] prepare', e);
      }
    });
    subscribe('overlay:notice', (payload) => {
      if (payload && typeof window.__zqOverlayNotice === 'function') window.__zqOverlayNotice(payload.msg, payload.ms);
    });
    subscribe('overlay:dim', (payload) => {
      if (document.body) document.body.classList.toggle('dim', Boolean(payload));
    });
    return {
      platform: PLATFORM,
      onSessions: (cb) => {
        if (typeof cb !== 'function') return () => {};
        return subscribe('overlay:sessions', (list) => { cb(list); reportWidth(); });
      },
      getSessions: () => call('overlay_get_sessions').then((list) => { reportWidth(); return list; }),
      disconnect: (target) => { fire('overlay_disconnect', { v: target === undefined ? 'all' : target }); },
      hide: () => { fire('overlay_hide'); },
      contextMenu: (connId) => { fire('overlay_context_menu', { v: typeof connId === 'string' ? connId : '' }); },
    };
  }

  let api;
  if (KIND === 'app') api = appApi();
  else if (KIND === 'viewer') api = viewerApi();
  else if (KIND === 'overlay') api = overlayApi();
  else api = { platform: PLATFORM };

  Object.defineProperty(window, 'molvex', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: true,
  });
})();
