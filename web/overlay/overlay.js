// The overlay bar: who controls this machine and for how long. The native side sizes the window;
// this page only picks the compact label or the whole bar from the window's width (CSS),
// pages through the sessions, and reports the width the full bar needs. Every text that comes from
// a peer or the native side goes in with textContent.
(function overlayPage() {
  'use strict';
  const molvex = window.molvex;
  const R = window.QJRtc;
  const $ = (id) => document.getElementById(id);
  const NOTICE_MAX_UNITS = 80;

  const state = {
    sessions: [],
    index: 0,
    notice: '',
    timers: new Map(),
  };

  // ---- timers: one per name, a new one replaces the old ---------------------------------------
  function setTimer(name, fn, ms, repeat) {
    clearTimer(name);
    state.timers.set(name, { id: repeat ? setInterval(fn, ms) : setTimeout(fn, ms), repeat });
  }
  function clearTimer(name) {
    const t = state.timers.get(name);
    if (!t) return;
    if (t.repeat) clearInterval(t.id);
    else clearTimeout(t.id);
    state.timers.delete(name);
  }
  function teardown() {
    for (const name of Array.from(state.timers.keys())) clearTimer(name);
  }

  // ---- the session list -----------------------------------------------------------------------
  const text = (v) => (typeof v === 'string' ? v : '');

  function normalise(list) {
    if (!Array.isArray(list)) return [];
    const now = Date.now();
    return list
      .filter((s) => s && s.connId)
      .map((s) => ({
        connId: String(s.connId),
        peerId: text(s.peerId),
        peerName: text(s.peerName),
        startedAt: typeof s.startedAt === 'number' && Number.isFinite(s.startedAt) ? s.startedAt : now,
      }))
      .sort((a, b) => a.startedAt - b.startedAt);
  }

  function setSessions(list) {
    const shown = state.sessions[state.index];
    const before = new Set(state.sessions.map((s) => s.connId));
    const next = normalise(list);
    const newcomers = next.filter((s) => !before.has(s.connId));
    let index = 0;
    if (state.sessions.length > 0 && newcomers.length > 0) {
      // The native side forces the bar open for a newcomer: show who just connected.
      index = next.indexOf(newcomers[newcomers.length - 1]);
    } else if (shown) {
      const same = next.findIndex((s) => s.connId === shown.connId);
      index = same >= 0 ? same : Math.min(state.index, Math.max(0, next.length - 1));
    }
    state.sessions = next;
    state.index = index;
    render();
  }

  // ---- render ---------------------------------------------------------------------------------
  const bar = $('bar');
  const mini = $('mini');

  function idText(s) {
    return s.peerId ? R.formatId(s.peerId) : '';
  }

  function renderText(el, s) {
    el.replaceChildren();
    if (state.notice) {
      const n = document.createElement('span');
      n.className = 'notice';
      n.textContent = state.notice;
      el.appendChild(n);
      return;
    }
    el.appendChild(document.createTextNode('设备 '));
    const b = document.createElement('b');
    b.textContent = idText(s) || '未知';
    el.appendChild(b);
    if (s.peerName) {
      el.appendChild(document.createTextNode('（'));
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = s.peerName;
      el.appendChild(name);
      el.appendChild(document.createTextNode('）'));
    } else {
      el.appendChild(document.createTextNode(' '));
    }
    el.appendChild(document.createTextNode('正在远程控制本机'));
  }

  function render() {
    const list = state.sessions;
    if (list.length === 0) {
      bar.classList.add('hidden');
      mini.classList.add('hidden');
      return;
    }
    bar.classList.remove('hidden');
    mini.classList.remove('hidden');
    bar.classList.toggle('single', list.length === 1);
    const s = list[state.index] || list[0];
    $('count').textContent = list.length + ' 个会话';
    $('mini-count').textContent = list.length >= 2 ? String(list.length) : '';
    const t = $('text');
    renderText(t, s);
    const id = idText(s);
    t.title = (id || '未知') + (s.peerName ? '（' + s.peerName + '）' : '') + ' 正在远程控制本机';
    $('disconnect').title = '断开 ' + (id || '该设备') + ' 的远程控制';
    updateTimers();
  }

  function updateTimers() {
    const list = state.sessions;
    if (list.length === 0) return;
    const now = Date.now();
    const s = list[state.index] || list[0];
    $('timer').textContent = R.formatDuration(now - s.startedAt);
    $('mini-timer').textContent = R.formatDuration(now - list[0].startedAt);
  }

  // At most `max` UTF-16 units, never half of a surrogate pair.
  function clipUnits(s, max) {
    if (s.length <= max) return s;
    const code = s.charCodeAt(max - 1);
    return s.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
  }

  // ---- measuring and native hooks -------------------------------------------------------------
  function measure() {
    const width = bar.style.width;
    const maxWidth = bar.style.maxWidth;
    bar.style.width = 'max-content';
    bar.style.maxWidth = 'none';
    const w = bar.getBoundingClientRect().width;
    bar.style.width = width;
    bar.style.maxWidth = maxWidth;
    return Math.ceil(w);
  }

  window.__zqOverlayMeasure = measure;
  window.__zqOverlayPrepare = (o) => {
    const opts = o && typeof o === 'object' ? o : {};
    bar.classList.toggle('align-right', opts.align === 'right');
    bar.classList.toggle('no-hide', opts.canHide === false);
    return measure();
  };
  window.__zqOverlayNotice = (msg, ms) => {
    state.notice = clipUnits(text(msg), NOTICE_MAX_UNITS);
    clearTimer('notice');
    const d = Number(ms) || 4000;
    setTimer('notice', () => {
      state.notice = '';
      render();
    }, Math.max(1000, Math.min(d, 10000)));
    render();
  };

  // ---- controls -------------------------------------------------------------------------------
  function step(delta) {
    const n = state.sessions.length;
    if (n < 2) return;
    state.index = (state.index + delta + n) % n;
    render();
  }
  function shownId() {
    const s = state.sessions[state.index];
    return s ? s.connId : '';
  }

  const controls = {
    prev: () => step(-1),
    next: () => step(1),
    disconnect: (btn) => {
      btn.disabled = true;
      molvex.disconnect(shownId());
      setTimer('disconnect', () => { btn.disabled = false; }, 800);
    },
    'disconnect-all': () => molvex.disconnect('all'),
    hide: () => molvex.hide(),
  };
  for (const [id, fn] of Object.entries(controls)) {
    const el = $(id);
    el.addEventListener('click', (e) => {
      e.stopPropagation();
      fn(el);
    });
  }
  $('hide').title = '隐藏提示条（也可右键提示条）：本次远控期间不再显示，'
    + (molvex.platform === 'mac' ? '菜单栏' : '系统托盘')
    + '的 Molvex远程 图标会显示「远控中」，可在它的菜单里重新显示或断开';

  document.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    molvex.contextMenu(shownId());
  });

  // ---- the recording dot ----------------------------------------------------------------------
  // Down to 0.35 and back every 1.6 s in 12 steps, each a repaint of the dot alone; the page draws
  // nothing between them.
  const PULSE_MS = 1600, PULSE_STEPS = 12;
  let pulseStep = 0;
  function pulse() {
    pulseStep = (pulseStep + 1) % PULSE_STEPS;
    const half = PULSE_STEPS / 2, k = pulseStep % half;
    const opacity = pulseStep < half ? 1 - 0.65 * k / half : 0.35 + 0.65 * k / half;
    for (const dot of document.querySelectorAll('.rec')) dot.style.opacity = opacity.toFixed(3);
  }

  // ---- start ----------------------------------------------------------------------------------
  setTimer('tick', updateTimers, 1000, true);
  setTimer('pulse', pulse, PULSE_MS / PULSE_STEPS, true);
  render();
  window.addEventListener('pagehide', teardown);
  molvex.onSessions(setSessions);
  molvex.getSessions().then(setSessions, (e) => console.error('[overlay] getSessions', e));
})();
