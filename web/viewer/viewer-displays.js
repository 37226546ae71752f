// Viewer page, the display and resolution menus: the host's displays and the switch between them,
// the remote display's resolution (for hosts that can change it) and the transfer clarity. Loaded
// after viewer-toolbar.js, whose menu builders it uses. Host texts go in with textContent only.
(window.__molvexViewerParts = window.__molvexViewerParts || []).push(function (page) {
  'use strict';
  const { S, R, $, toast, startTimer, cancelTimer, V } = page;
  const { item: menuItem, title: menuTitle, note: menuNote, sep } = V.menu;
  const { store } = V;
  const CLARITY_KEY = 'molvex.viewer.clarity.';

  V.loadClarity = function loadClarity() {
    const v = store.get(CLARITY_KEY + S.peerId);
    S.clarity = R.isClarity(v) ? v : 'auto';
    drawResMenu();
  };
  function setClarity(v) {
    if (v === S.clarity) return;
    S.clarity = v;
    R.sendJson(S.ctrl, { t: 'clarity', v });
    store.set(CLARITY_KEY + S.peerId, v);
    toast('传输清晰度已切换为「' + R.CLARITY[v].label + '」');
    drawResMenu();
  }

  // ---- displays ----
  const displayName = (i) => '显示器 ' + (i + 1);
  // No machine has more monitors than this; the host resends the list whenever it likes, and a
  // repeat of the same list would only redraw both menus.
  const MAX_DISPLAYS = 32;
  V.onDisplays = function onDisplays(m) {
    if (!Array.isArray(m.list)) return;
    const list = m.list.slice(0, MAX_DISPLAYS).filter((d) => d && typeof d === 'object');
    const key = JSON.stringify([list, m.current === undefined ? null : m.current]);
    if (key === S.displaysKey) return;
    S.displaysKey = key;
    const before = S.currentDisplay;
    S.displays = list;
    S.currentDisplay = m.current;
    drawDisplayMenu();
    drawResMenu();
    if (before != null && String(before) !== String(m.current)) {
      const i = S.displays.findIndex((d) => String(d.id) === String(m.current));
      toast('已切换到 ' + (i >= 0 ? displayName(i) : '显示器'));
    }
  };
  V.drawDisplayMenu = drawDisplayMenu;
  function drawDisplayMenu() {
    const i = S.displays.findIndex((d) => String(d.id) === String(S.currentDisplay));
    $('lbl-display').textContent = S.displays.length > 1 && i >= 0 ? displayName(i) : '显示器';
    const menu = $('menu-display');
    menu.replaceChildren(menuTitle('选择要查看的显示器'));
    if (!S.displays.length) return menu.appendChild(menuNote('暂无显示器信息'));
    S.displays.forEach((d, k) => {
      const size = (d.width == null ? '?' : d.width) + '×' + (d.height == null ? '?' : d.height);
      const current = String(d.id) === String(S.currentDisplay);
      menu.appendChild(menuItem(displayName(k) + (d.primary ? '（主）' : ''), size, {
        selected: current, title: typeof d.name === 'string' ? d.name : '',
        onClick: () => {
          if (current) return;
          if (R.sendJson(S.ctrl, { t: 'switch-display', id: d.id })) toast('正在切换显示器…', 1500);
        },
      }));
    });
    return undefined;
  }

  // ---- remote resolution ----
  const RES_REASONS = {
    rdp: '对方正在被远程桌面（RDP）登录，分辨率由远程桌面决定，无法修改', unsupported: '对方系统不支持修改分辨率',
    old: '对方版本过旧，不支持', 'no-device': '找不到对方的这个显示器，无法修改分辨率', error: '读取对方支持的分辨率失败',
    'bad-mode': '对方显示器不支持这个分辨率', failed: '对方系统拒绝了修改', busy: '对方正在修改分辨率，请稍候再试',
  };
  function reasonText(reason, msg) {
    let t = Object.prototype.hasOwnProperty.call(RES_REASONS, reason) ? RES_REASONS[reason] : RES_REASONS.unsupported;
    const m = typeof msg === 'string' ? msg.replace(/\s+/g, ' ').trim() : '';
    if ((reason === 'failed' || reason === 'error') && m) t += '（' + (m.length > 60 ? m.slice(0, 60) + '…' : m) + '）';
    return t;
  }
  V.resOld = function resOld() {
    if (S.res.status === 'unknown') S.res.status = 'old';
    drawResMenu();
  };
  const validMode = (m) => m && Number.isInteger(m.w) && Number.isInteger(m.h) && m.w > 0 && m.h > 0 && m.w <= 16384 && m.h <= 16384;
  V.onResList = function onResList(m) {
    if (m.loading === true) {
      if (S.res.status === 'unknown') S.res.status = 'loading';
      return drawResMenu();
    }
    cancelTimer('resOld');
    cancelTimer('resRetry');
    const size = (v) => (v && typeof v.w === 'number' && v.w > 0 ? { w: v.w, h: v.h } : null);
    S.res.data = {
      supported: m.supported === true, reason: typeof m.reason === 'string' ? m.reason : '',
      msg: typeof m.msg === 'string' ? m.msg.slice(0, 200) : '',
      modes: (Array.isArray(m.modes) ? m.modes.slice(0, 80) : []).filter(validMode).map((x) => ({ w: x.w, h: x.h, cur: !!x.cur, rec: !!x.rec })),
      current: size(m.current), original: size(m.original),
    };
    S.res.status = S.res.data.supported ? 'ok' : 'unsupported';
    return drawResMenu();
  };
  V.onResResult = function onResResult(m) {
    S.res.busy = false;
    cancelTimer('resBusy');
    if (m.ok === true) toast(m.reset ? '已恢复对方原来的分辨率' : '已把对方分辨率改为 ' + m.w + '×' + m.h + '，断开连接后会自动恢复', 4000);
    else toast((m.reset ? '恢复对方分辨率失败：' : '修改对方分辨率失败：') + reasonText(m.reason, m.msg), 5000);
    drawResMenu();
  };
  function markBusy() {
    S.res.busy = true;
    startTimer('resBusy', page.RES_BUSY_MS, () => { S.res.busy = false; drawResMenu(); });
    drawResMenu();
  }
  function requestSize(w, h) {
    const d = S.res.data;
    if (S.res.busy || S.res.status !== 'ok') return;
    if (d.current && d.current.w === w && d.current.h === h) return toast('对方已经是 ' + w + '×' + h);
    if (!R.sendJson(S.ctrl, { t: 'res-set', w, h })) return undefined;
    markBusy();
    return toast('正在把对方分辨率改为 ' + w + '×' + h + '…', 2500);
  }
  function matchTarget(modes) {
    return R.pickMatch(modes, window.innerWidth, window.innerHeight) || R.pickMatch(modes, screen.width, screen.height) ||
      modes.slice().sort((a, b) => a.w * a.h - b.w * b.h)[0] || null;
  }
  V.drawResMenu = drawResMenu;
  function drawResMenu() {
    const menu = $('menu-res');
    menu.replaceChildren(menuTitle('对方屏幕分辨率（修改对方系统设置）'));
    const st = S.res.status, d = S.res.data, busy = S.res.busy;
    if (st === 'unknown' || st === 'loading') menu.appendChild(menuNote('正在读取对方支持的分辨率…'));
    else if (st === 'old') menu.appendChild(menuNote('对方版本过旧，不支持', 'warn'));
    else if (st === 'unsupported') {
      menu.appendChild(menuNote(reasonText(d && d.reason, d && d.msg), 'warn'));
      if (d && (d.reason === 'error' || d.reason === 'no-device')) {
        menu.appendChild(menuItem('重新读取', '', { onClick: () => {
          if (S.res.status !== 'unsupported' || !R.sendJson(S.ctrl, { t: 'res-get' })) return;
          S.res.status = 'loading';
          startTimer('resRetry', page.RES_BUSY_MS, () => { if (S.res.status === 'loading' && S.res.data) { S.res.status = 'unsupported'; drawResMenu(); } });
          toast('正在重新读取对方支持的分辨率…', 2000);
          drawResMenu();
        } }));
      }
    } else if (st === 'ok') {
      const target = matchTarget(d.modes);
      menu.appendChild(menuItem('匹配本地窗口', target ? target.w + '×' + target.h : '无合适的档位', {
        disabled: busy || !target, title: '选一个不超过本窗口大小、宽高比最接近的分辨率，画面不用缩放',
        onClick: () => target && requestSize(target.w, target.h),
      }));
      if (d.original) {
        menu.appendChild(menuItem('恢复原分辨率', d.original.w + '×' + d.original.h, { disabled: busy, onClick: () => {
          if (!S.res.busy && R.sendJson(S.ctrl, { t: 'res-reset' })) markBusy();
        } }));
      }
      menu.appendChild(sep());
      for (const m of d.modes) {
        const notes = [m.cur ? '当前' : '', m.rec ? '推荐' : ''].filter(Boolean).join(' · ');
        menu.appendChild(menuItem(m.w + ' × ' + m.h, notes, { selected: m.cur, disabled: busy, onClick: () => requestSize(m.w, m.h) }));
      }
      menu.appendChild(menuNote(busy ? '正在修改对方分辨率…' : '断开连接后自动恢复对方原来的分辨率'));
    }
    menu.appendChild(sep());
    menu.appendChild(menuTitle('传输清晰度（只影响画面传输，不改对方系统）'));
    const old = st === 'old';
    if (old) menu.appendChild(menuNote('对方版本过旧，不支持', 'warn'));
    const q = R.QUALITY[S.quality];
    const cur = S.displays.find((x) => String(x.id) === String(S.currentDisplay));
    const notes = {
      auto: '跟随画质「' + q.label + '」' + (q.maxWidth ? '，最宽 ' + q.maxWidth : '，不缩小'),
      orig: cur && cur.width && cur.height ? cur.width + '×' + cur.height : '不缩小',
      1080: '最高 1920×1080', 720: '最高 1280×720',
    };
    for (const k of R.CLARITY_ORDER) {
      menu.appendChild(menuItem(R.CLARITY[k].label, notes[k], { selected: S.clarity === k, disabled: old, onClick: () => setClarity(k) }));
    }
  }
});
