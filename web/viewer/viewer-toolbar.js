// Viewer page, toolbar: its menus and collapsing, quality, shortcuts, scale, full screen, clipboard
// switch, disconnect and pin. The display and resolution menus are in viewer-displays.js, the file
// transfers in viewer-files.js; both load after this file and take the menu builders from V.menu.
// Host texts go in with textContent only.
(window.__molvexViewerParts = window.__molvexViewerParts || []).push(function (page) {
  'use strict';
  const { S, R, M, $, el, show, setTip, toast, startTimer, cancelTimer, quiet, C, I, V } = page;
  const PIN_KEY = 'molvex.viewer.toolbarPinned';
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
  V.menu = { item: menuItem, title: menuTitle, note: menuNote, sep };
  V.store = store;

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
    V.drawResMenu();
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
    V.drawDisplayMenu();
    V.drawResMenu();
    V.drawKeysMenu();
  };
});
