// Viewer page, input: pointer, wheel and keys to the host, the remote cursor and the local pointer
// style. Fast moves go on the unordered "input" channel; anything that depends on the position
// (buttons, wheel, the settle repeat) first sends the position on the reliable "ctrl" channel.
(window.__molvexViewerParts = window.__molvexViewerParts || []).push(function (page) {
  'use strict';
  const { S, R, $, el, toast, startTimer, cancelTimer, I, V } = page;
  const CURSOR_KEY = 'molvex.viewer.cursorMode';
  const CONTROLS = '#toolbar, #tb-handle, #transfers, #toasts, .card, #banner';

  const streaming = () => S.phase === 'streaming';
  const clamp01 = (v) => Math.min(1, Math.max(0, v));
  const send = (obj) => R.sendJson(S.ctrl, Object.assign(obj, { fromPlatform: S.myPlatform }));
  const overControls = (target) => !!(target && target.closest && target.closest(CONTROLS));

  function stageRect() { return $('stage').getBoundingClientRect(); }
  function videoRect() { return $('video').getBoundingClientRect(); }
  function videoSize() {
    const v = $('video');
    return { vw: v.videoWidth, vh: v.videoHeight };
  }
  function mapPoint(x, y) {
    const { vw, vh } = videoSize();
    const p = R.mapToVideo(x, y, videoRect(), vw, vh);
    if (!p) return null;
    const s = stageRect();
    p.inside = p.inside && x >= s.left && x <= s.right && y >= s.top && y <= s.bottom;
    return p;
  }

  // ---- moves ----
  function sendMove(reliable) {
    const m = S.pendingMove || S.lastSentMove;
    if (!m) return;
    S.mmSeq += 1;
    const msg = { t: 'mm', x: m.x, y: m.y, q: S.mmSeq, fromPlatform: S.myPlatform };
    if (!reliable && S.pressedButtons.size === 0 && S.input && S.input.readyState === 'open' && R.sendJson(S.input, msg)) {
      S.unsettledMove = msg;
      startTimer('moveSettle', page.MOVE_SETTLE_MS, settleMoveNow);
    } else {
      R.sendJson(S.ctrl, msg);
      S.unsettledMove = null;
      cancelTimer('moveSettle');
    }
    S.lastSentMove = { x: m.x, y: m.y };
    S.lastMoveAt = performance.now();
    I.drawCursor();
  }
  function settleMoveNow() {
    const m = S.unsettledMove;
    S.unsettledMove = null;
    cancelTimer('moveSettle');
    if (m && m.q === S.mmSeq) R.sendJson(S.ctrl, m);
  }
  I.settleMoveNow = settleMoveNow;

  function requestFrame() {
    if (S.raf == null) S.raf = requestAnimationFrame(onFrame);
  }
  function onFrame() {
    S.raf = null;
    const wheel = S.wheelX !== 0 || S.wheelY !== 0;
    if (S.pendingMove) {
      sendMove(wheel);
      S.pendingMove = null;
    } else if (wheel) {
      settleMoveNow();
    }
    if (wheel) {
      send({ t: 'wh', dx: Math.round(S.wheelX), dy: Math.round(S.wheelY) });
      S.wheelX = S.wheelY = 0;
    }
    if (S.pan.x || S.pan.y) {
      const st = $('stage');
      st.scrollLeft += S.pan.x;
      st.scrollTop += S.pan.y;
      requestFrame();
    }
  }

  function updatePan(e) {
    S.pan = { x: 0, y: 0 };
    if (S.scale !== 'original') return;
    const st = $('stage'), r = st.getBoundingClientRect();
    const canX = st.scrollWidth > st.clientWidth, canY = st.scrollHeight > st.clientHeight;
    if (canX && e.clientX - r.left < page.EDGE_ZONE) S.pan.x = -page.EDGE_SPEED;
    else if (canX && r.right - e.clientX < page.EDGE_ZONE) S.pan.x = page.EDGE_SPEED;
    if (canY && e.clientY - r.top < page.EDGE_ZONE && !overControls(e.target)) S.pan.y = -page.EDGE_SPEED;
    else if (canY && r.bottom - e.clientY < page.EDGE_ZONE) S.pan.y = page.EDGE_SPEED;
    if (S.pan.x || S.pan.y) requestFrame();
  }

  function onMouseMove(e) {
    if (!streaming()) return;
    S.lastLocalMoveAt = performance.now();
    if (S.pressedButtons.size === 0 && overControls(e.target)) {
      S.pan = { x: 0, y: 0 };
      return;
    }
    updatePan(e);
    const p = mapPoint(e.clientX, e.clientY);
    if (p && p.inside !== S.pointerOnPicture) {
      S.pointerOnPicture = p.inside;
      I.applyPointer();
    }
    if (!p) return;
    if (!p.inside && S.pressedButtons.size === 0) return;
    S.pendingMove = { x: clamp01(p.x), y: clamp01(p.y) };
    requestFrame();
  }

  // ---- buttons and wheel ----
  function onMouseDown(e) {
    if (!streaming() || e.button > 2) return;
    const p = mapPoint(e.clientX, e.clientY);
    if (!p || !p.inside) return;
    e.preventDefault();
    V.closeMenus();
    if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    S.pendingMove = { x: clamp01(p.x), y: clamp01(p.y) };
    sendMove(true);
    S.pendingMove = null;
    S.pressedButtons.add(e.button);
    send({ t: 'md', b: e.button, n: Math.min(3, Math.max(1, e.detail || 1)) });
  }
  function onMouseUp(e) {
    if (!S.pressedButtons.has(e.button)) return;
    S.pressedButtons.delete(e.button);
    if (!streaming()) return;
    const p = mapPoint(e.clientX, e.clientY);
    if (p) {
      S.pendingMove = { x: clamp01(p.x), y: clamp01(p.y) };
      sendMove(true);
      S.pendingMove = null;
    }
    send({ t: 'mu', b: e.button });
  }
  function onWheel(e) {
    if (!streaming()) return;
    const p = mapPoint(e.clientX, e.clientY);
    if (!p || !p.inside) return;
    e.preventDefault();
    const k = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? window.innerHeight : 1;
    S.wheelX += e.deltaX * k;
    S.wheelY += e.deltaY * k;
    requestFrame();
  }

  // ---- keys ----
  function capsTap() {
    const t = performance.now();
    if (t - S.lastCapsAt < page.CAPS_DEBOUNCE_MS) return;
    S.lastCapsAt = t;
    send({ t: 'kd', code: 'CapsLock', key: 'CapsLock' });
    send({ t: 'ku', code: 'CapsLock', key: 'CapsLock' });
  }
  function onKey(e) {
    if (!streaming()) return;
    e.preventDefault();
    e.stopPropagation();
    if (!e.code || e.code === 'Unidentified') return;
    // F11 belongs to this window: it enters and leaves full screen, where nothing else on the
    // screen offers a way out, and never reaches the host.
    if (e.code === 'F11') {
      if (e.type === 'keydown' && !e.repeat) V.setFullScreen(!S.fullscreen);
      return;
    }
    const mac = S.myPlatform === 'mac';
    if (e.type === 'keydown') {
      V.closeMenus();
      if (mac && e.code === 'CapsLock') return capsTap();
      S.pressedKeys.add(e.code);
      send({ t: 'kd', code: e.code, key: e.key || '' });
      return;
    }
    if (mac && e.code === 'CapsLock') return capsTap();
    S.pressedKeys.delete(e.code);
    send({ t: 'ku', code: e.code, key: e.key || '' });
    // macOS delivers no key-up for keys pressed while Command is held.
    if (mac && (e.code === 'MetaLeft' || e.code === 'MetaRight')) {
      for (const code of Array.from(S.pressedKeys)) {
        if (page.MODIFIERS.includes(code)) continue;
        S.pressedKeys.delete(code);
        send({ t: 'ku', code, key: '' });
      }
    }
  }

  I.releaseAll = function releaseAll() {
    S.pressedKeys.clear();
    S.pressedButtons.clear();
    S.pan = { x: 0, y: 0 };
    if (S.ctrl && S.ctrl.readyState === 'open') send({ t: 'release-all' });
  };

  // ---- remote cursor and the local pointer ----
  I.onCursor = function onCursor(m) {
    S.curCount += 1;
    if (R.isCursorShape(m.s) && m.s !== S.remoteShape) {
      S.remoteShape = m.s;
      I.applyPointer();
    }
    if (m.hide === true) S.remoteCur = null;
    else if (Number.isFinite(m.x) && Number.isFinite(m.y)) S.remoteCur = { x: clamp01(m.x), y: clamp01(m.y) };
    I.drawCursor();
  };
  I.onCursorCaps = function onCursorCaps(m) {
    S.curInFrame = m.inFrame !== false;
    I.applyPointer();
    I.drawPointerMenu();
  };

  I.drawCursor = function drawCursor() {
    const mark = $('remote-cursor');
    const hideMark = () => mark.classList.add('hidden');
    if (!streaming() || !S.remoteCur) return hideMark();
    const last = S.lastSentMove;
    const far = !last || Math.abs(S.remoteCur.x - last.x) > page.CURSOR_TOLERANCE || Math.abs(S.remoteCur.y - last.y) > page.CURSOR_TOLERANCE;
    if (!far) return hideMark();
    const since = performance.now() - (S.lastLocalMoveAt || -Infinity);
    if (since < page.CURSOR_OWN_MS) {
      startTimer('cursorRecheck', page.CURSOR_OWN_MS - since + 20, I.drawCursor);
      return hideMark();
    }
    const { vw, vh } = videoSize();
    const vr = videoRect();
    const pos = R.videoToElement(S.remoteCur.x, S.remoteCur.y, vr, vw, vh);
    if (!pos) return hideMark();
    const x = vr.left + pos.left, y = vr.top + pos.top, s = stageRect();
    if (x < s.left || x > s.right || y < s.top || y > s.bottom) return hideMark();
    mark.style.transform = `translate(${Math.round(x)}px, ${Math.round(y)}px)`;
    mark.classList.remove('hidden');
  };

  const effectiveMode = () => (S.curInFrame ? S.cursorMode : 'local');
  I.applyPointer = function applyPointer() {
    const hidden = streaming() && S.pointerOnPicture && R.hideLocalPointer(effectiveMode(), S.curInFrame);
    document.body.classList.toggle('pointer-hidden', hidden);
    const css = !S.pointerOnPicture ? 'default' : hidden ? 'none' : R.cursorCss(S.remoteShape || 'arrow');
    $('video').style.cursor = css;
    $('stage').style.cursor = S.pointerOnPicture ? css : 'default';
  };

  I.drawPointerMenu = function drawPointerMenu() {
    const menu = $('menu-pointer');
    menu.replaceChildren();
    const forced = !S.curInFrame;
    const mode = effectiveMode();
    for (const key of ['remote', 'local']) {
      const item = el('button', 'menu-item' + (mode === key ? ' selected' : ''));
      item.appendChild(el('span', 'mi-label', R.CURSOR_MODES[key]));
      if (key === 'remote') item.appendChild(el('span', 'mi-note', '推荐'));
      item.disabled = forced && key === 'remote';
      item.addEventListener('click', () => {
        V.closeMenus();
        if (item.disabled || key === S.cursorMode) return;
        S.cursorMode = key;
        try { localStorage.setItem(CURSOR_KEY, key); } catch (_) { /* storage may be off */ }
        toast(key === 'remote' ? '已改为只显示对方的指针' : '已改为显示本机指针');
        I.applyPointer();
        I.drawPointerMenu();
      });
      menu.appendChild(item);
    }
    let note;
    if (forced) note = '对方画面里没有指针，只能显示本机指针。';
    else if (S.cursorMode === 'remote') note = '只看画面里对方的指针（它就是你的鼠标），形状和对方一致；会比手上慢一个网络来回。';
    else note = '本机指针立即响应' + (S.remoteShape ? '，形状跟随对方' : '') + '；画面里对方的指针会稍晚跟上，看起来是两个指针。';
    menu.appendChild(el('div', 'menu-note', note));
  };

  I.init = function init() {
    let stored = null;
    try { stored = localStorage.getItem(CURSOR_KEY); } catch (_) { /* storage may be off */ }
    S.cursorMode = R.isCursorMode(stored) ? stored : R.CURSOR_MODE_DEFAULT;
    window.addEventListener('mousemove', onMouseMove, true);
    $('video').addEventListener('mousedown', onMouseDown);
    $('stage').addEventListener('mousedown', (e) => { if (e.target === $('stage')) onMouseDown(e); });
    window.addEventListener('mouseup', onMouseUp, true);
    $('stage').addEventListener('wheel', onWheel, { passive: false });
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKey, true);
    window.addEventListener('auxclick', (e) => { if (streaming()) e.preventDefault(); });
    window.addEventListener('contextmenu', (e) => {
      if (streaming() || !(e.target && e.target.closest && e.target.closest('input, textarea'))) e.preventDefault();
    });
    window.addEventListener('blur', () => I.releaseAll());
    document.addEventListener('visibilitychange', () => { if (document.hidden) I.releaseAll(); });
    I.drawPointerMenu();
    I.applyPointer();
  };
});
