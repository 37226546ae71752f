// The viewer window's page, for the whole life of one outgoing connection. Phases and
// code entry, playback and statistics, data-channel messages, input forwarding and the remote
// cursor, the toolbar, menus and file transfers. Every text from the host, the server or the native
// side is put into the page with textContent, never as markup.
(function () {
  'use strict';

  const R = window.QJRtc;
  const M = window.molvex || null;
  const $ = (id) => document.getElementById(id);

  const CONNECT_TIMEOUT = 30000, VERIFY_TIMEOUT = 45000, OFFER_TIMEOUT = 30000, ICE_TIMEOUT = 15000;
  const DISCONNECT_GRACE = 10000, CONFIRM_HINT_MS = 2500, CTRL_CLOSED_MS = 1200, PING_INTERVAL = 2000;
  const MOVE_SETTLE_MS = 120, CURSOR_OWN_MS = 500, CURSOR_TOLERANCE = 0.003, CAPS_DEBOUNCE_MS = 600;
  const EDGE_ZONE = 28, EDGE_SPEED = 14;
  const TB_FIRST_HIDE_MS = 3000, TB_LEAVE_HIDE_MS = 1500, TB_HANDLE_DWELL_MS = 200, RES_OLD_MS = 4000, RES_BUSY_MS = 20000;
  const NORMAL_ENDS = ['peer-closed', 'host-closed', 'host-disconnected', 'closed'];
  const MODIFIERS = ['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'CapsLock', 'Fn'];

  // The one state object of this page load.
  const S = {
    phase: 'connecting', session: null, sessionPromise: null, peerId: '', hostName: '', hostPlatform: '', titlePrefix: null,
    hasChallenge: false, fixedUnavailable: false, verifying: false, autoAuth: false, connected: false, savedPwUsed: false,
    sentCode: '', failedCode: '',
    pc: null, iceQueue: null, earlyIce: [], ctrl: null, file: null, input: null, sampler: null,
    rttHist: [], rtt: null, hostStats: null, prevVideo: null, curCount: 0, curCountAtLog: 0,
    offerAt: 0, lastPairKey: '', firstFrameLogged: false, lanHintShown: false, localCands: [],
    candErrors: 0, wasStreaming: false,
    quality: 'balanced', clarity: 'auto', scale: 'fit', fullscreen: false, clipSync: true, lastClip: null, tooBigClip: null,
    displays: [], displaysKey: '', currentDisplay: null, res: { status: 'unknown', data: null, busy: false },
    pinned: false, hovered: false, atTop: false, collapsed: false, openMenu: null, pointerAt: null, tipsHeld: false, tipsHeldAt: null,
    transfers: [], sendingFile: false, dragDepth: 0,
    pressedKeys: new Set(), pressedButtons: new Set(), pendingMove: null, wheelX: 0, wheelY: 0, raf: null,
    pan: { x: 0, y: 0 }, mmSeq: 0, unsettledMove: null, lastSentMove: null, lastMoveAt: 0, lastCapsAt: -Infinity,
    remoteCur: null, remoteShape: null, cursorMode: 'remote', curInFrame: true, pointerOnPicture: true,
    myPlatform: (M && M.platform) || R.detectPlatform(), abr: null, abrRates: [],
  };

  // ---- timers: one place, so page.clock drives every one of them ----
  const timers = window.MolvexKit.createTimers();
  const startTimer = timers.after, cancelTimer = timers.cancel, startInterval = timers.every, stopInterval = timers.cancel;

  const quiet = (fn) => { try { return fn(); } catch (_) { return undefined; } };
  const elapsed = () => '+' + Math.round(performance.now() - S.offerAt) + 'ms';
  const log = (...a) => console.log('[viewer]', ...a);

  // ---- small DOM helpers (the shared kit) ----
  const { el, show, setTip } = window.MolvexKit;

  function toast(text, ms) {
    const msg = R.clipText(text, R.TOAST_MAX);
    if (!msg) return;
    const box = $('toasts');
    while (box.children.length >= 4) box.firstElementChild.remove();
    const t = el('div', 'toast', msg);
    box.appendChild(t);
    setTimeout(() => t.remove(), ms || 3000);
  }
  function banner(text) {
    $('banner').textContent = text || '';
    show($('banner'), !!text);
  }

  // ---- titles ----
  const groupedId = () => R.formatId(S.peerId);
  function peerLabel() {
    return S.hostName ? `${S.hostName}（${groupedId()}）` : groupedId();
  }
  function setTitle(prefix) {
    S.titlePrefix = prefix || null;
    const app = (M && M.appName) || 'Molvex远程';
    const t = (prefix ? prefix + ' - ' : '') + peerLabel() + ' - ' + app;
    document.title = t;
    if (M) quiet(() => M.setTitle(t));
  }
  function refreshIds() {
    $('connecting-title').textContent = '正在连接 ' + groupedId() + '…';
    $('auth-id').textContent = groupedId();
    $('tb-peer-name').textContent = peerLabel();
    $('tb-peer-name').title = peerLabel();
  }

  // ---- phases ----
  // The cards' spinners turn from a timer in eight steps a second, not from an animation: a running
  // animation has the page drawn at the display's rate, and every such frame repaints the whole
  // window just while the connection and the first picture are being made.
  const SPIN_STEPS = 8, SPIN_MS = 1000;
  let spinStep = 0;
  function spin() {
    spinStep = (spinStep + 1) % SPIN_STEPS;
    const turn = 'rotate(' + (spinStep * 360) / SPIN_STEPS + 'deg)';
    for (const s of document.querySelectorAll('.spinner')) s.style.transform = turn;
  }
  function setPhase(p) {
    if (p !== 'connecting' && p !== 'waiting') stopInterval('spin');
    else if (!timers.has('spin')) startInterval('spin', SPIN_MS / SPIN_STEPS, spin);
    const was = S.phase;
    if (was === p && document.body.classList.contains('state-' + p)) return;
    if ((was === 'streaming') !== (p === 'streaming') && M) quiet(() => M.setCaptureKeys(p === 'streaming'));
    for (const c of Array.from(document.body.classList)) if (c.startsWith('state-')) document.body.classList.remove(c);
    document.body.classList.add('state-' + p);
    S.phase = p;
    if (p === 'streaming') S.wasStreaming = true;
    if (p !== 'streaming') {
      V.closeMenus();
      document.body.classList.remove('drag-over');
    }
  }

  const PLATFORM_ICON = { mac: '⌘', win: '⊞', linux: '▭' };
  function showAuthCard() {
    $('auth-host').textContent = S.hostName || '远程设备';
    $('auth-icon').textContent = PLATFORM_ICON[S.hostPlatform] || '▭';
    $('auth-icon').dataset.platform = S.hostPlatform || 'other';
    setPhase('auth');
    setTitle('输入验证码');
  }

  // ---- code entry ----
  const normCode = (s) => String(s || '').replace(/\s+/g, '');
  const codeField = () => $('code');
  function authMessage(text, neutral) {
    const m = $('auth-msg');
    m.textContent = text || '';
    m.classList.toggle('neutral', !!neutral);
  }
  function updateSubmit() {
    const b = $('btn-submit');
    b.disabled = S.verifying || !S.hasChallenge || normCode(codeField().value).length < 6;
    b.textContent = S.verifying ? '验证中…' : '连接';
    codeField().disabled = S.verifying;
  }
  function focusCode(select) {
    const f = codeField();
    quiet(() => { f.focus(); if (select) f.select(); });
  }
  function onCodeInput() {
    const f = codeField();
    const caret = f.selectionStart == null ? f.value.length : f.selectionStart;
    const before = normCode(f.value.slice(0, caret)).length;
    const v = normCode(f.value).slice(0, 32);
    if (v !== f.value) {
      f.value = v;
      quiet(() => f.setSelectionRange(Math.min(before, v.length), Math.min(before, v.length)));
    }
    authMessage('');
    updateSubmit();
  }
  // The share text the main page copies: "...验证码：ABCD1234。"
  const SHARE_CODE = /验证码\s*[:：]\s*(\S{6,32})/;
  function codeFromPaste(text) {
    const m = SHARE_CODE.exec(String(text || ''));
    if (!m) return null;
    return m[1].replace(/[，,。.；;]+$/, '').slice(0, 32);
  }
  function onCodePaste(e) {
    const text = e.clipboardData ? e.clipboardData.getData('text') : '';
    const code = codeFromPaste(text);
    if (code == null) return;
    e.preventDefault();
    codeField().value = code;
    onCodeInput();
  }
  function submitCode() {
    if (S.verifying || !S.hasChallenge) return;
    const code = normCode(codeField().value);
    if (code.length < 6) return authMessage('请输入 8 位验证码');
    S.verifying = true;
    S.hasChallenge = false;
    S.sentCode = code;
    authMessage('');
    try {
      M.submitCode(code, $('remember').checked);
    } catch (e) {
      S.verifying = false;
      S.hasChallenge = true;
      authMessage('提交失败：' + (e && e.message ? e.message : String(e)));
      updateSubmit();
      return;
    }
    updateSubmit();
    startTimer('confirmHint', CONFIRM_HINT_MS, () => { if (S.verifying) authMessage('验证码已提交，正在等待对方确认…', true); });
    startTimer('verify', VERIFY_TIMEOUT, () => { if (S.verifying) end('verify-timeout'); });
  }

  // ---- page messages ----
  function onChallenge(m) {
    const ok = S.phase === 'connecting' || S.phase === 'auth' || (S.phase === 'waiting' && S.autoAuth);
    if (!ok) return;
    cancelTimer('connect');
    S.hasChallenge = true;
    S.fixedUnavailable = m.fixedUnavailable === true;
    if (typeof m.hostName === 'string' && m.hostName) S.hostName = m.hostName;
    if (typeof m.hostPlatform === 'string') S.hostPlatform = m.hostPlatform;
    refreshIds();
    V.drawKeysMenu();
    if (m.autoAuth === true) {
      S.hasChallenge = false;
      S.verifying = true;
      S.autoAuth = true;
      S.savedPwUsed = true;
      setWaiting('正在使用保存的密码连接…', S.hostName || groupedId());
      setTitle('连接中');
      startTimer('verify', VERIFY_TIMEOUT, () => { if (S.verifying) end('verify-timeout'); });
      return;
    }
    if (S.phase === 'connecting' || S.phase === 'waiting') {
      showAuthCard();
      updateSubmit();
      setTimeout(() => focusCode(false), 30);
    } else if (S.phase === 'auth' && !S.verifying) {
      updateSubmit();
      focusCode(true);
    }
    if (m.fixedUnavailable === true && S.phase === 'auth' && !$('auth-msg').textContent) authMessage(FIXED_UNAVAILABLE, true);
  }
  function setWaiting(title, sub) {
    $('waiting-title').textContent = title;
    $('waiting-sub').textContent = sub;
    setPhase('waiting');
  }
  function onAuthResult(m) {
    const ok = S.phase === 'auth' || S.phase === 'connecting' || (S.phase === 'waiting' && S.autoAuth);
    if (!ok) return;
    cancelTimer('verify');
    cancelTimer('confirmHint');
    S.verifying = false;
    if (m.ok === true) {
      S.autoAuth = false;
      setWaiting('验证通过，正在等待对方画面…', '正在建立点对点连接');
      setTitle('连接中');
      if (M) quiet(() => M.rememberDevice({ id: S.peerId, name: S.hostName || groupedId(), platform: S.hostPlatform || '' }));
      if (m.pwSaveFailed === true) {
        toast(m.pwSaveLocked === true ? '系统密钥环已锁定，会话进行中无法解锁，密码未记住，下次连接需要重新输入'
          : '系统密钥环不可用，密码未记住，下次连接需要重新输入', 6000);
      }
      startTimer('offer', OFFER_TIMEOUT, () => { if (!S.pc) end('no-offer'); });
      return;
    }
    if (m.reason === 'bad-code') {
      const rem = m.remaining;
      if (typeof rem === 'number' && Number.isFinite(rem) && rem <= 0) return end('too-many', { byPeer: true });
      const usedSaved = S.autoAuth || S.savedPwUsed;
      S.autoAuth = false;
      S.savedPwUsed = false;
      // A relay that tampers with the exchange makes the right code look wrong. That is said only when
      // the exchange itself failed, or when the same code, typed again, fails again: a plain typo is
      // never blamed on an attack.
      const sameAgain = !usedSaved && S.sentCode !== '' && S.sentCode === S.failedCode;
      S.failedCode = usedSaved ? '' : S.sentCode;
      // While the host's fixed password is unavailable a fixed password shaped like a temporary code
      // reaches the host as one and fails: that, not interference, is the likely cause.
      const hint = S.fixedUnavailable ? FIXED_UNAVAILABLE_HINT
        : m.exchangeFailed === true || sameAgain ? INTERFERENCE_HINT : '';
      if (S.phase !== 'auth') showAuthCard();
      if (m.savedInvalid === true || usedSaved) authMessage('保存的密码已失效（对方可能改了密码），已清除，请重新输入');
      else if (typeof rem === 'number' && Number.isFinite(rem)) authMessage('验证码错误，还可以尝试 ' + rem + ' 次' + hint);
      else authMessage('验证码错误，请重新输入' + hint);
      updateSubmit();
      focusCode(true);
      return;
    }
    if (m.reason === 'fixed-unavailable') {
      // Not sent to the host and no attempt spent: the same challenge still waits for a code.
      S.hasChallenge = true;
      if (S.phase !== 'auth') showAuthCard();
      authMessage(m.tempOffered === true ? FIXED_UNAVAILABLE + '，请改用对方的临时验证码' : FIXED_UNAVAILABLE + '，请对方解锁系统密钥环后再试');
      updateSubmit();
      focusCode(true);
      return;
    }
    end(typeof m.reason === 'string' && m.reason ? m.reason : 'rejected', { byPeer: true });
  }

  function onSignal(m) {
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    switch (m.kind) {
      case 'challenge': return onChallenge(m);
      case 'auth-result': return onAuthResult(m);
      case 'offer': return void P.onOffer(m);
      case 'ice': return P.onRemoteIce(m.candidate);
      case 'connect-error': return end(typeof m.reason === 'string' && m.reason ? m.reason : 'offline', { byPeer: true });
      case 'bye': return end(typeof m.reason === 'string' && m.reason ? m.reason : 'peer-closed', { byPeer: true });
      case 'toast': if (typeof m.msg === 'string' && m.msg) toast(m.msg, 4000); return undefined;
      default: return undefined;
    }
  }

  // ---- ending ----
  const TWO = (a, b) => a + '\n' + b;
  const FIXED_UNAVAILABLE = '对方的固定密码暂时不可用';
  const INTERFERENCE_HINT = '。若确认验证码无误，可能是网络或信令服务器在干扰';
  const FIXED_UNAVAILABLE_HINT = '（对方的固定密码暂时不可用；若输入的是固定密码，请改用临时验证码）';
  const REASONS = {
    offline: ['对方设备不在线', '请确认对方已打开Molvex远程，并且设备 ID 输入正确。'],
    self: ['不能远程控制本机', '请输入远控伙伴的设备 ID。', true],
    'rate-limited': ['连接请求过于频繁', '请稍等一分钟后再试。'],
    invalid: ['设备 ID 无效', '请检查伙伴的 9 位设备 ID。', true],
    disabled: ['对方未开启远程协助', '请让对方在「开始协助」页打开「允许他人远程协助」开关。'],
    rejected: ['对方拒绝了本次远程控制请求', '对方未在 30 秒内同意，或点击了拒绝。'],
    locked: ['验证失败次数过多', '为保障安全，请 10 分钟后再试。'],
    'too-many': ['验证码错误次数过多', '本次连接已结束，请向对方确认验证码后重新连接。'],
    'ice-failed': ['无法建立点对点连接', TWO('无法建立点对点连接，可能需要配置 TURN 服务器。', '双方网络可能都处于严格的 NAT / 防火墙之后。')],
    'ice-timeout': ['无法建立点对点连接', '无法建立点对点连接，可能需要配置 TURN 服务器。'],
    'network-lost': ['网络连接已中断', '与对方的连接已断开，请检查网络后重新连接。'],
    'peer-offline': ['对方已离线', '对方设备与服务器的连接已断开。'],
    'peer-closed': ['对方已结束远程控制', ''],
    'host-closed': ['对方已结束远程控制', ''],
    'capture-failed': ['对方无法共享屏幕', 'Mac 需要授予「屏幕录制」权限；Windows 通过远程桌面登录时，断开或最小化远程桌面窗口后也无法抓屏。'],
    'capture-ended': ['对方屏幕共享已停止', ''],
    'host-error': ['对方会话启动失败', '请稍后重新连接。'],
    timeout: ['连接超时', '服务器长时间没有响应，请检查网络后重试。'],
    'verify-timeout': ['验证超时', '对方长时间没有响应。'],
    'no-offer': ['对方没有响应', '验证已通过，但对方没有发送画面。'],
    'session-missing': ['会话已结束', '请回到主界面重新发起连接。', true],
    kicked: ['本机已在其他地方登录', ''],
    'server-offline': ['未连接到服务器', '本机与信令服务器的连接已断开，请检查网络或服务器地址。'],
    'bad-description': ['连接信息无效，已中止', TWO('双方交换的连接描述无效，或在传输途中被改动。', '可能是网络或信令服务器在干扰，请确认后重新连接。')],
    insecure: ['连接存在安全风险，已中止', TWO('对方的身份或加密指纹校验失败，可能有人在中间拦截或篡改连接。', '请确认网络和信令服务器可信后再试。')],
    'host-disabled': ['对方已关闭远程协助', '对方关闭了「允许他人远程协助」，本次远程控制已结束。'],
    'too-many-sessions': ['同时控制的设备过多', '请先断开一些正在进行的远程控制后再试。'],
    busy: ['对方正忙', '对方同时被远程控制的会话已达上限，请稍后再试。'],
    'host-disconnected': ['对方已结束远程控制', '对方在悬浮条上点击了「断开」。'],
    'host-crashed': ['对方会话异常退出', '请重新连接。'],
    closed: ['对方已结束远程控制', ''],
    // This device's web view has no WebRTC of its own: page playback cannot show the picture.
    'webview-unsupported': ['无法在窗口中播放画面', TWO('本机的 WebView 不支持 WebRTC，无法播放对方的画面。', '请点击「重新连接」，改用本机播放器。')],
  };
  function reasonText(reason) {
    if (reason === 'capture-failed' && S.hostPlatform === 'win') {
      return ['对方电脑没有可显示的桌面', TWO('对方电脑是通过远程桌面（RDP）登录的，远程桌面断开后 Windows 会停止输出画面。',
        '请对方重新打开远程桌面；以后断开时，改用 Molvex远程 托盘菜单里的「断开远程桌面（保持可被远控）」。'), false];
    }
    if (reason === 'capture-failed' && S.hostPlatform === 'mac') return ['对方无法共享屏幕', '对方 Mac 尚未给 Molvex远程 授予「屏幕录制」权限。', false];
    if (Object.prototype.hasOwnProperty.call(REASONS, reason)) return REASONS[reason];
    if (/user|disconnect|closed|hangup|bye/i.test(reason)) return ['对方已结束远程控制', '', false];
    return ['连接已断开', reason ? '原因：' + reason : '', false];
  }

  function teardown() {
    timers.cancelAll();
    S.pendingMove = null;
    S.unsettledMove = null;
    I.releaseAll();
    if (S.sampler) S.sampler.stop();
    S.sampler = null;
    $('st-path').textContent = '';
    S.abr = null;
    S.abrRates = [];
    show($('st-abr'), false);
    $('remote-cursor').classList.add('hidden');
    if (S.raf != null) cancelAnimationFrame(S.raf);
    S.raf = null;
    F.failAll('连接已断开');
    const pc = S.pc;
    if (pc) {
      pc.onconnectionstatechange = pc.oniceconnectionstatechange = null;
      quiet(() => pc.close());
    }
    S.ctrl = S.file = S.input = null;
    const v = $('video');
    if (v.srcObject && typeof v.srcObject.getTracks === 'function') for (const t of v.srcObject.getTracks()) quiet(() => t.stop());
  }

  function end(reason, opts) {
    const o = opts || {};
    if (S.phase === 'ended') return;
    const r = R.clipText(reason || 'viewer-closed', R.REASON_MAX, true);
    if (!o.byPeer && M) {
      quiet(() => M.sendSignal({ kind: 'hangup', reason: r }));
      quiet(() => M.ended(r));
    }
    const wasStreaming = S.phase === 'streaming';
    teardown();
    setPhase('ended');
    banner('');
    const [title, detail, noRetry] = reasonText(r);
    $('end-title').textContent = title;
    $('end-detail').textContent = o.detail != null ? o.detail : detail;
    const normal = NORMAL_ENDS.includes(r);
    $('end-icon').textContent = normal ? 'i' : '!';
    $('end-icon').classList.toggle('error', !normal);
    show($('btn-retry'), !noRetry);
    setTitle(wasStreaming ? '已断开' : title);
    if (S.fullscreen) V.setFullScreen(false);
    if (o.byPeer && normal && M && M.backToMainOnEnd === true) quiet(() => M.close(r));
  }

  function cancelOrClose() {
    if (!M) return;
    quiet(() => M.close(S.phase === 'ended' ? 'ended' : 'user-cancel'));
  }

  // ---- start ----
  function start() {
    const q = R.getQuery();
    if (q.peerId) S.peerId = String(q.peerId);
    refreshIds();
    setPhase('connecting');
    V.init();
    I.init();
    F.init();
    updateSubmit();
    codeField().addEventListener('input', onCodeInput);
    codeField().addEventListener('paste', onCodePaste);
    codeField().addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); submitCode(); } });
    $('btn-submit').addEventListener('click', submitCode);
    for (const b of document.querySelectorAll('[data-action="cancel"]')) b.addEventListener('click', cancelOrClose);
    // Escape on the code card is its 取消, as it is in a dialog; not while an input method composes.
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || e.isComposing || e.repeat || S.phase !== 'auth') return;
      e.preventDefault();
      cancelOrClose();
    });
    $('btn-retry').addEventListener('click', () => { $('btn-retry').disabled = true; location.reload(); });
    if (!M) return end('session-missing', { byPeer: true, detail: '窗口缺少 molvex 接口。' });
    M.onSignal(onSignal);
    setTitle('正在连接');
    startTimer('connect', CONNECT_TIMEOUT, () => { if (S.phase === 'connecting') end('timeout'); });
    S.sessionPromise = Promise.resolve().then(() => M.getSession()).then((s) => {
      if (!s || typeof s !== 'object' || !s.connId) throw new Error('no session');
      S.session = s;
      if (typeof s.peerId === 'string' && s.peerId) S.peerId = s.peerId;
      if (!S.hostName && typeof s.peerName === 'string') S.hostName = s.peerName;
      if (R.isQuality(s.defaultQuality)) V.setQuality(s.defaultQuality, false);
      V.loadClarity();
      refreshIds();
      // The session may answer after a challenge or an end already set the title: its prefix stays.
      setTitle(S.titlePrefix);
      return s;
    }).catch((e) => {
      log('getSession 失败', e && e.message ? e.message : e);
      end('session-missing', { byPeer: true });
      return null;
    });
    V.readFullScreen();
    if (typeof M.onWindowFocus === 'function') {
      M.onWindowFocus((focused) => {
        if (focused === false) I.releaseAll();
        else if (focused === true) C.syncClipboard();
      });
    }
  }

  // Filled by viewer-play.js (P playback, C channels), viewer-input.js (I) and viewer-toolbar.js (V, F).
  const P = {}, C = {}, I = {}, V = {}, F = {};
  const page = { S, R, M, $, el, show, setTip, toast, banner, log, elapsed, startTimer, cancelTimer, startInterval, stopInterval, end, setPhase, setTitle, refreshIds, quiet, P, C, I, V, F, MODIFIERS, PING_INTERVAL, ICE_TIMEOUT, DISCONNECT_GRACE, CTRL_CLOSED_MS, MOVE_SETTLE_MS, CURSOR_OWN_MS, CURSOR_TOLERANCE, CAPS_DEBOUNCE_MS, EDGE_ZONE, EDGE_SPEED, TB_FIRST_HIDE_MS, TB_LEAVE_HIDE_MS, TB_HANDLE_DWELL_MS, RES_OLD_MS, RES_BUSY_MS };
  // Each part file registered a function that fills its section of `page`.
  const parts = window.__molvexViewerParts || [];
  delete window.__molvexViewerParts;
  for (const part of parts) part(page);
  start();
})();
