// Viewer page, toolbar: menus (display, quality, resolution and clarity, shortcuts), scale, full
// screen, clipboard switch, disconnect, pin and collapse; and the file transfers with drag and drop.
// Host texts (display names, resolution messages, file paths) go in with textContent only.
(window.__molvexViewerParts = window.__molvexViewerParts || []).push(function (page) {
  'use strict';
  const { S, R, M, $, el, show, setTip, toast, startTimer, cancelTimer, quiet, C, I, V, F } = page;
  const PIN_KEY = 'molvex.viewer.toolbarPinned';
  const CLARITY_KEY = 'molvex.viewer.clarity.';
  const store = {
    get: (k) => { try { return localStorage.getItem(k); } catch (_) { return null; } },
    set: (k, v) => { try { localStorage.setItem(k, v); } catch (_) { /* storage may be off */ } },
  };

  function menuItem(label, note, opts) {
    const o = opts || {};
    const b = el('button', 'menu-item' + (o.selected ? ' selected' : ''));
    b.appendChild(el('span', 'mi-label', label));
    if (note) b.appendChild(el('span', 'mi-note', note));
    if (o.title) b.title = o.title;
    b.disabled = !!o.disabled;
    if (o.onClick) b.addEventListener('click', () => { V.closeMenus(); if (!b.disabled) o.onClick(); });
    return b;
  }
  const menuTitle = (t) => el('div', 'menu-title', t);
  const menuNote = (t, cls) => el('div', 'menu-note' + (cls ? ' ' + cls : ''), t);
  const sep = () => el('div', 'menu-sep');

  // ---- menus and collapsing ----
  V.closeMenus = function closeMenus() {
    const was = S.openMenu;
    for (const m of document.querySelectorAll('.menu')) m.classList.add('hidden');
    for (const b of document.querySelectorAll('[data-menu]')) b.setAttribute('aria-expanded', 'false');
    S.openMenu = null;
    if (was) scheduleCollapse(page.TB_LEAVE_HIDE_MS);
  };
  function toggleMenu(id) {
    const wasOpen = S.openMenu === id;
    V.closeMenus();
    if (wasOpen) return;
    $(id).classList.remove('hidden');
    document.querySelector(`[data-menu="${id}"]`).setAttribute('aria-expanded', 'true');
    S.openMenu = id;
    cancelTimer('collapse');
  }
  function scheduleCollapse(ms) {
    if (S.pinned || S.phase !== 'streaming' || S.collapsed) return;
    startTimer('collapse', ms, () => {
      if (S.pinned || S.hovered || S.atTop || S.openMenu || S.phase !== 'streaming') return;
      collapse();
    });
  }
  function collapse() {
    V.closeMenus();
    cancelTimer('collapse');
    S.collapsed = true;
    document.body.classList.add('tb-collapsed');
    show($('tb-handle'), true);
  }
  function expand() {
    S.collapsed = false;
    document.body.classList.remove('tb-collapsed');
    show($('tb-handle'), false);
  }
  // The bar opened from the handle comes down under a pointer at rest and may stop with a button
  // under it. A move the web engine makes up or gets late finds that button, and WebKitGTK would
  // bring up its tooltip over a bar the person has not reached for yet: the bar's tooltips, and
  // those set meanwhile, wait for the pointer's first move to another spot. The engine reads a
  // tooltip after the move's handlers ran, so that very move shows one. A held tooltip is no
  // description for assistive technology either, so the bar's first showing holds none.
  const heldTips = new Map();  // element -> its tooltip
  function holdTip(node) {
    const tip = node.getAttribute('title');
    if (tip === null) return;
    heldTips.set(node, tip);
    node.removeAttribute('title');
  }
  const tipWatch = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') holdTip(r.target);
      for (const n of r.addedNodes) {
        if (!(n instanceof Element)) continue;
        holdTip(n);
        for (const d of n.querySelectorAll('[title]')) holdTip(d);
      }
    }
  });
  function holdTips() {
    S.tipsHeldAt = S.pointerAt;
    if (S.tipsHeld) return;
    S.tipsHeld = true;
    for (const n of $('toolbar').querySelectorAll('[title]')) holdTip(n);
    tipWatch.observe($('toolbar'), { subtree: true, childList: true, attributes: true, attributeFilter: ['title'] });
  }
  function releaseTips() {
    S.tipsHeld = false;
    tipWatch.disconnect();
    tipWatch.takeRecords();  // a tooltip set since the last records is still in place
    for (const [node, tip] of heldTips) if (!node.hasAttribute('title')) node.title = tip;
    heldTips.clear();
  }
  function trackPointer(e) {
    const at = { x: e.clientX, y: e.clientY }, held = S.tipsHeldAt;
    S.pointerAt = at;
    if (!S.tipsHeld) return;
    if (!held) S.tipsHeldAt = at;  // not seen before: this is where it rests
    else if (at.x !== held.x || at.y !== held.y) releaseTips();
  }
  // An open bar stays open while the pointer is anywhere in the strip from the window's top edge
  // down to the bar's lower edge: the pointer that expanded it from the handle (or came up to the
  // screen's edge in full screen) is there, not necessarily over the bar. The offsets ignore the
  // slide's transform, so a bar still sliding in counts already.
  function trackTopStrip(e) {
    const was = S.atTop, tb = $('toolbar');
    // WebKitGTK sends the bar no "mouseleave" when the element the pointer left was taken out of the
    // bar meanwhile (a menu redrawn by the choice made in it): a move outside both ends the hover.
    if (S.hovered && !(e.target instanceof Node && (tb.contains(e.target) || $('tb-handle').contains(e.target)))) leaveBar();
    S.atTop = !S.collapsed && S.phase === 'streaming' && e.clientY <= tb.offsetTop + tb.offsetHeight;
    if (S.atTop) cancelTimer('collapse');
    else if (was && !S.hovered) scheduleCollapse(page.TB_LEAVE_HIDE_MS);
  }
  function leaveBar() {
    S.hovered = false;
    cancelTimer('handleDwell');
    scheduleCollapse(page.TB_LEAVE_HIDE_MS);
  }
  V.showToolbarFirst = function showToolbarFirst() {
    expand();
    scheduleCollapse(page.TB_FIRST_HIDE_MS);
  };
  function setPinned(on, announce) {
    S.pinned = on;
    const b = $('btn-pin');
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
    b.classList.toggle('active', on);
    setTip(b, on ? '取消固定（工具栏会自动收起）' : '固定工具栏（不自动收起）');
    if (!announce) return;
    store.set(PIN_KEY, on ? '1' : '0');
    if (on) cancelTimer('collapse');
    else if (!S.hovered) scheduleCollapse(page.TB_LEAVE_HIDE_MS);
    toast(on ? '工具栏已固定，不再自动收起' : '已取消固定，工具栏会自动收起', 1500);
  }

  // ---- quality and clarity ----
  V.setQuality = function setQuality(level, send) {
    if (!R.isQuality(level)) return;
    S.quality = level;
    $('lbl-quality').textContent = R.QUALITY[level].label;
    drawQualityMenu();
    drawResMenu();
    if (!send) return;
    R.sendJson(S.ctrl, { t: 'quality', level });
    toast('画质已切换为「' + R.QUALITY[level].label + '」');
  };
  // The figures come from the presets table, so the menu says what the host encodes.
  const qualityNote = (q) => q.maxBitrate / 1000000 + ' Mbps · ' + q.maxFramerate + ' 帧';
  function drawQualityMenu() {
    $('menu-quality').replaceChildren(...['smooth', 'balanced', 'hd'].map((k) =>
      menuItem(R.QUALITY[k].label, qualityNote(R.QUALITY[k]), { selected: S.quality === k, onClick: () => { if (k !== S.quality) V.setQuality(k, true); } })));
  }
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

  // ---- shortcuts ----
  const COMBOS = {
    win: [['Ctrl + Alt + Del', ['ControlLeft', 'AltLeft', 'Delete']], ['Win 键（开始菜单）', ['MetaLeft']],
      ['Win + D 显示桌面', ['MetaLeft', 'KeyD']], ['Win + E 文件资源管理器', ['MetaLeft', 'KeyE']],
      ['Win + L 锁定电脑', ['MetaLeft', 'KeyL']], ['Win + R 运行', ['MetaLeft', 'KeyR']], ['Alt + Tab 切换窗口', ['AltLeft', 'Tab']],
      ['Alt + F4 关闭窗口', ['AltLeft', 'F4']], ['Ctrl + Shift + Esc 任务管理器', ['ControlLeft', 'ShiftLeft', 'Escape']],
      ['PrintScreen 截屏', ['PrintScreen']]],
    mac: [['Cmd 键', ['MetaLeft']], ['Cmd + Space 聚焦搜索', ['MetaLeft', 'Space']], ['Cmd + Tab 切换应用', ['MetaLeft', 'Tab']],
      ['Cmd + Q 退出应用', ['MetaLeft', 'KeyQ']], ['Cmd + W 关闭窗口', ['MetaLeft', 'KeyW']],
      ['Cmd + Option + Esc 强制退出', ['MetaLeft', 'AltLeft', 'Escape']], ['Ctrl + Cmd + Q 锁定屏幕', ['ControlLeft', 'MetaLeft', 'KeyQ']],
      ['Cmd + Shift + 3 截屏', ['MetaLeft', 'ShiftLeft', 'Digit3']], ['Ctrl + ↑ 调度中心', ['ControlLeft', 'ArrowUp']]],
  };
  V.drawKeysMenu = function drawKeysMenu() {
    const groups = S.hostPlatform === 'win' ? ['win'] : S.hostPlatform === 'mac' ? ['mac'] : ['win', 'mac'];
    const menu = $('menu-keys');
    menu.replaceChildren();
    for (const g of groups) {
      menu.appendChild(menuTitle('发送到对方（' + R.platformLabel(g) + '）'));
      for (const [label, keys] of COMBOS[g]) {
        menu.appendChild(menuItem(label, '', { onClick: () => {
          if (R.sendJson(S.ctrl, { t: 'combo', keys, fromPlatform: g })) toast('已发送 ' + label.split(' ').slice(0, 5).join(' '));
        } }));
      }
    }
  };

  // ---- scale and full screen ----
  V.applyScale = function applyScale() {
    const stage = $('stage'), v = $('video');
    const original = S.scale === 'original';
    stage.classList.toggle('original', original);
    $('lbl-scale').textContent = original ? '原始大小' : '适应窗口';
    $('btn-scale').classList.toggle('active', original);
    if (original && v.videoWidth && v.videoHeight) {
      const dpr = window.devicePixelRatio || 1;
      v.style.width = Math.round(v.videoWidth / dpr) + 'px';
      v.style.height = Math.round(v.videoHeight / dpr) + 'px';
    } else if (!original) {
      v.style.width = v.style.height = '';
      stage.scrollLeft = stage.scrollTop = 0;
    }
    I.drawCursor();
  };
  function applyFullScreen(on) {
    S.fullscreen = !!on;
    document.body.classList.toggle('fullscreen', S.fullscreen);
    setTip($('btn-fullscreen'), S.fullscreen ? '退出全屏' : '全屏');
  }
  V.readFullScreen = function readFullScreen() {
    if (!M) return;
    Promise.resolve().then(() => M.isFullScreen()).then((v) => applyFullScreen(v === true), () => {});
  };
  V.setFullScreen = function setFullScreen(on) {
    if (!M) return;
    quiet(() => M.setFullScreen(on));
    applyFullScreen(on);
    if (on) toast('按 F11 退出全屏', 2500);
    startTimer('fsRead', 400, V.readFullScreen);
  };

  function setClipSync(on) {
    S.clipSync = on;
    const b = $('btn-clip');
    b.classList.toggle('on', on);
    setTip(b, on ? '剪贴板同步：已开启（点击关闭）' : '剪贴板同步：已关闭（点击开启）');
  }

  V.init = function init() {
    // Every control of the bar is named as its tooltip reads: most show only a symbol.
    for (const n of $('toolbar').querySelectorAll('button[title], [role][title]')) setTip(n, n.title);
    for (const b of document.querySelectorAll('[data-menu]')) {
      b.setAttribute('aria-haspopup', 'true');
      b.setAttribute('aria-expanded', 'false');
      b.addEventListener('click', () => toggleMenu(b.dataset.menu));
    }
    document.addEventListener('mousedown', (e) => {
      if (S.openMenu && !(e.target.closest && e.target.closest('.tb-menu-wrap, .tb-item'))) V.closeMenus();
    }, true);
    // Clicking the toolbar must not steal focus: typing goes on reaching the remote machine.
    $('toolbar').addEventListener('mousedown', (e) => e.preventDefault());
    const tb = $('toolbar'), handle = $('tb-handle');
    for (const node of [tb, handle]) {
      node.addEventListener('mouseenter', () => { S.hovered = true; cancelTimer('collapse'); });
      node.addEventListener('mouseleave', leaveBar);
    }
    // The pointer on the handle is in the top strip, moving or not.
    const expandAtHandle = () => { holdTips(); expand(); S.atTop = true; };
    handle.addEventListener('mouseenter', () => startTimer('handleDwell', page.TB_HANDLE_DWELL_MS, expandAtHandle));
    handle.addEventListener('click', expandAtHandle);
    window.addEventListener('mousemove', trackPointer, { capture: true, passive: true });
    window.addEventListener('mousemove', trackTopStrip, { passive: true });
    document.documentElement.addEventListener('mouseleave', () => {
      if (S.hovered || S.atTop) { S.hovered = S.atTop = false; scheduleCollapse(page.TB_LEAVE_HIDE_MS); }
    });
    $('btn-collapse').addEventListener('click', collapse);
    $('btn-pin').addEventListener('click', () => setPinned(!S.pinned, true));
    $('btn-scale').addEventListener('click', () => { S.scale = S.scale === 'fit' ? 'original' : 'fit'; V.applyScale(); });
    $('btn-fullscreen').addEventListener('click', () => V.setFullScreen(!S.fullscreen));
    $('btn-clip').addEventListener('click', () => {
      setClipSync(!S.clipSync);
      if (S.clipSync) C.syncClipboard();
      toast(S.clipSync ? '剪贴板同步已开启' : '剪贴板同步已关闭');
    });
    $('btn-disconnect').addEventListener('click', () => { I.releaseAll(); if (M) quiet(() => M.close('user')); });
    window.addEventListener('resize', () => { I.drawCursor(); startTimer('fsRead', 200, V.readFullScreen); });
    setPinned(store.get(PIN_KEY) === '1', false);
    setClipSync(true);
    drawQualityMenu();
    drawDisplayMenu();
    drawResMenu();
    V.drawKeysMenu();
  };

  // ---- files ----
  // Files sent whose "file-done" has not come yet: the host flushes each file to its disk, so
  // the next ones wait once this many are still being saved (the host would pause us anyway).
  const FILES_UNSAVED_MAX = 8;
  // The host's path and error are its own text: clipped like a toast.
  const hostText = (text) => R.clipText(text || '', R.TOAST_MAX, true);
  function fileRow(t) {
    const row = el('div', 'tr-row');
    row.dataset.id = t.id;
    const name = el('div', 'tr-name', t.name);
    name.title = t.name;
    const bar = el('div', 'tr-bar');
    const fill = el('div', 'tr-fill');
    bar.appendChild(fill);
    row.append(name, el('div', 'tr-size', R.formatBytes(t.size)), bar, el('div', 'tr-status'));
    return row;
  }
  // The progress is what the host has acknowledged ("file-ack": bytes on its disk). Until its first
  // acknowledgement the row says it waits for one: the bytes handed to the channel (a range the
  // native side holds, the channel's buffer) run far ahead of the host's disk.
  const shownBytes = (t) => (t.acked === null ? 0 : t.acked);
  function drawTransfer(t) {
    let row = $('transfer-list').querySelector(`[data-id="${CSS.escape(t.id)}"]`);
    if (!row) $('transfer-list').appendChild(row = fileRow(t));
    const shown = shownBytes(t);
    const pct = t.status === 'done' ? 100 : t.size === 0 ? (t.status === 'queued' ? 0 : 100) : Math.floor((shown / t.size) * 100);
    row.querySelector('.tr-fill').style.width = pct + '%';
    const sending = t.acked === null && t.size > 0 ? '发送中，等待对方确认收到…'
      : `发送中 ${pct}%（${R.formatBytes(shown)} / ${R.formatBytes(t.size)}）`;
    const status = {
      queued: '等待发送…', sending,
      waiting: '等待对方保存…', done: '已保存到对方：' + hostText(t.path), failed: '失败：' + hostText(t.error),
    }[t.status];
    const st = row.querySelector('.tr-status');
    st.textContent = status;
    st.title = t.status === 'done' || t.status === 'failed' ? status : '';
    row.className = 'tr-row ' + t.status;
  }
  F.queue = function queue(files) {
    if (S.phase !== 'streaming') return;
    for (const file of files) {
      const t = { id: R.uuid(), file, name: file.name, size: file.size, sent: 0, acked: null, status: 'queued', path: null, error: null,
        endPending: false, heldDone: null };
      S.transfers.push(t);
      drawTransfer(t);
    }
    show($('transfers'), S.transfers.length > 0);
    F.pump();
  };
  F.pump = async function pump() {
    if (S.sendingFile) return;
    S.sendingFile = true;
    try {
      for (;;) {
        const t = S.transfers.find((x) => x.status === 'queued');
        if (!t || !S.file || S.file.readyState !== 'open') break;
        if (S.transfers.filter((x) => x.status === 'waiting').length >= FILES_UNSAVED_MAX) break;  // F.onDone goes on
        t.status = 'sending';
        drawTransfer(t);
        try {
          await R.sendFile(S.file, t.file, {
            id: t.id, onProgress: (sent) => { t.sent = sent; drawTransfer(t); }, isCancelled: () => t.status !== 'sending',
            onEndPending: (pending) => {
              t.endPending = pending;
              if (!pending && t.heldDone && t.status === 'sending') failEarly(t);
            },
          });
          if (t.status === 'sending' && t.heldDone) settle(t, t.heldDone);
          else if (t.status === 'sending') t.status = 'waiting';
        } catch (e) {
          if (t.status === 'sending') { t.status = 'failed'; t.error = (e && e.message) || '发送失败'; }
        }
        t.file = null;
        drawTransfer(t);
      }
    } finally {
      S.sendingFile = false;
    }
  };
  F.failAll = function failAll(reason) {
    for (const t of S.transfers) {
      if (t.status === 'queued' || t.status === 'sending' || t.status === 'waiting') {
        t.status = 'failed';
        t.error = reason;
        t.file = null;
        drawTransfer(t);
      }
    }
  };
  // The host's answer for a file ("file-done"): saved with its path, or failed. A file is saved only
  // once all of it went: a "saved" while the file is still being sent fails it and what is left of
  // it is not sent (the queue goes on); one that comes while the hand-over carrying its end is still
  // out waits for that hand-over's answer, which says whether the end went. A failure may come at
  // any time (the host's disk gave up midway). A file answered already, or not started, takes none.
  const EARLY_DONE = '对方在收到整个文件前就报告已保存';
  function settle(t, m) {
    t.heldDone = null;
    if (typeof m.path === 'string' && m.path) {
      t.status = 'done';
      t.path = m.path;
      toast('「' + t.name + '」已发送到对方');
    } else {
      t.status = 'failed';
      t.error = typeof m.error === 'string' && m.error ? m.error : '对方保存失败';
    }
    drawTransfer(t);
  }
  function failEarly(t) {
    t.heldDone = null;
    t.status = 'failed';
    t.error = EARLY_DONE;
    drawTransfer(t);
  }
  F.onDone = function onDone(m) {
    const t = S.transfers.find((x) => x.id === m.id);
    if (!t || (t.status !== 'sending' && t.status !== 'waiting')) return;
    const saved = typeof m.path === 'string' && m.path;
    if (t.status === 'sending' && saved) {
      if (t.endPending) t.heldDone = m;
      else failEarly(t);
      return;  // the pump goes on once the file's sending stops
    }
    settle(t, m);
    F.pump();
  };
  // The host's count of a file's bytes on its disk: only rises, never past the file's size, and only
  // for a file still sending or waiting to be saved.
  F.onAck = function onAck(m) {
    const t = typeof m.id === 'string' ? S.transfers.find((x) => x.id === m.id) : null;
    if (!t || (t.status !== 'sending' && t.status !== 'waiting')) return;
    if (!Number.isSafeInteger(m.bytes) || m.bytes < 0 || m.bytes > t.size || (t.acked !== null && m.bytes <= t.acked)) return;
    t.acked = m.bytes;
    drawTransfer(t);
  };
  // One drop may come twice, from the shell and from the page's own drop event: what the other one
  // brought within two seconds (a file of the same name and size, a folder's toast) is not repeated.
  const DROP_TWICE_MS = 2000;
  function dropped(from, files, folder) {
    const now = Date.now(), key = (f) => f.name + '\u0000' + f.size;
    const l = S.lastDrop;
    const twin = l && l.from !== from && now - l.at < DROP_TWICE_MS ? l : { keys: new Set(), folder: false };
    S.lastDrop = { from, at: now, keys: new Set(files.map(key)), folder };
    if (folder && !twin.folder) toast('暂不支持发送文件夹，请压缩后再发送');
    const fresh = files.filter((f) => !twin.keys.has(key(f)));
    if (!fresh.length) return;
    if (!S.file || S.file.readyState !== 'open') return toast('文件通道尚未就绪，请稍后再试');
    F.queue(fresh);
  }
  function onDrop(e) {
    e.preventDefault();
    S.dragDepth = 0;
    show($('drop-hint'), false);
    if (S.phase !== 'streaming' || !e.dataTransfer) return;
    const files = [];
    let folder = false;
    const items = Array.from(e.dataTransfer.items || []);
    Array.from(e.dataTransfer.files || []).forEach((f, i) => {
      const entry = items[i] && items[i].webkitGetAsEntry ? items[i].webkitGetAsEntry() : null;
      if (entry && entry.isDirectory) folder = true;
      else files.push(f);
    });
    dropped('page', files, folder);
  }
  // Files dropped on the window as the shell saw them, when this web engine's drop carries none:
  // the native side reads each (the page has no bytes of them to fall back on).
  const notReadable = () => { throw new Error('文件不可直接读取'); };
  function onFilesDropped(p) {
    if (S.phase !== 'streaming' || !p || !Array.isArray(p.files)) return;
    const files = p.files.filter((f) => f && typeof f.name === 'string' && f.name && Number.isSafeInteger(f.size) && f.size >= 0)
      .map((f) => ({ name: f.name, size: f.size, slice: notReadable }));
    dropped('shell', files, p.folders > 0);
  }
  // Picks of the file chooser that are not readable files never reach the page: the shell names
  // them here and nothing of them is sent.
  const REFUSED_TEXT = {
    missing: (n) => '找不到文件「' + n + '」',
    folder: (n) => '「' + n + '」是文件夹，暂不支持发送文件夹，请压缩后再发送',
    unreadable: (n) => '无法读取文件「' + n + '」',
  };
  const REFUSED_SHOWN = 3;
  function onFilesRefused(p) {
    const list = p && Array.isArray(p.refused) ? p.refused : [];
    const lines = [];
    for (const r of list) {
      const say = r && typeof r.name === 'string' && r.name && REFUSED_TEXT[r.why];
      if (say) lines.push(say(R.clipText(r.name, 80, true)));
    }
    if (!lines.length) return;
    const more = lines.length > REFUSED_SHOWN ? '；另有 ' + (lines.length - REFUSED_SHOWN) + ' 项未发送' : '';
    toast(lines.slice(0, REFUSED_SHOWN).join('；') + more);
  }
  // A drag of files: WebKitGTK shows another application's files as a URI list only (no "Files"
  // type), and the shell reads them from it on the drop.
  const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).some((t) => t === 'Files' || t === 'text/uri-list');
  F.init = function init() {
    const input = $('file-input');
    $('btn-file').addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      const files = Array.from(input.files || []);
      input.value = '';
      if (!files.length) return;
      if (!S.file || S.file.readyState !== 'open') return toast('文件通道尚未就绪，请稍后再试');
      return F.queue(files);
    });
    window.addEventListener('dragenter', (e) => {
      if (S.phase !== 'streaming' || !hasFiles(e)) return;
      S.dragDepth += 1;
      show($('drop-hint'), true);
    });
    window.addEventListener('dragover', (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = S.phase === 'streaming' ? 'copy' : 'none';
    });
    window.addEventListener('dragleave', () => {
      S.dragDepth = Math.max(0, S.dragDepth - 1);
      if (!S.dragDepth) show($('drop-hint'), false);
    });
    window.addEventListener('drop', onDrop);
    if (M && typeof M.onFilesDropped === 'function') M.onFilesDropped(onFilesDropped);
    if (M && typeof M.onFilesRefused === 'function') M.onFilesRefused(onFilesRefused);
    $('btn-clear-done').addEventListener('click', () => {
      S.transfers = S.transfers.filter((t) => t.status !== 'done' && t.status !== 'failed');
      for (const row of Array.from($('transfer-list').children)) if (!S.transfers.some((t) => t.id === row.dataset.id)) row.remove();
      show($('transfers'), S.transfers.length > 0);
    });
  };
});
