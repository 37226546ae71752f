// The main window's page: this device and its verification, connecting to a partner, the device
// lists, notices, settings and the update notice. window.molvex is its one way to the native
// side. Every value from the native side, a peer or the device list is inserted as text.
// This file holds the page's shared helpers, its state, start-up and the signalling server's
// trouble; the part files app-*.js, loaded before it, hold the rest.
(function () {
  'use strict';

  // ---- fixed tables --------------------------------------------------------------------------

  const MODE_LABELS = { temp: '仅使用临时验证码', fixed: '仅使用固定密码', both: '临时验证码和固定密码' };
  const QUALITY_LABELS = { smooth: '流畅', balanced: '均衡', hd: '高清' };
  const TITLES = { assist: '远程协助', all: '全部设备', fav: '收藏设备', local: '本机' };
  const PLATFORM_NAMES = { mac: 'macOS', win: 'Windows', linux: 'Linux' };
  const SCREEN_TEXTS = { granted: '已授权', denied: '已拒绝', 'not-determined': '未授权', restricted: '受限制', unknown: '未知' };
  const WELCOME = '欢迎使用Molvex远程！把「设备 ID」和「验证码」发给伙伴，对方即可远程协助你。';
  const NOTICES_KEY = 'molvex.notices';
  const WELCOMED_KEY = 'molvex.welcomed';
  const FAIL = Symbol('fail');

  // Line icons on a 24-unit grid, drawn in the current colour. Our own constant markup.
  const ICONS = {
    logo: '<svg viewBox="0 0 24 24"><rect x="1" y="1" width="22" height="22" rx="6" fill="#1d1d1f"/><path d="M7 8.5a3.5 3.5 0 0 1 7 0v2" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/><path d="M17 15.5a3.5 3.5 0 0 1-7 0v-2" fill="none" stroke="#f5b82e" stroke-width="2.2" stroke-linecap="round"/></svg>',
    chevron: '<svg viewBox="0 0 24 24"><path d="M6 9l6 6 6-6"/></svg>',
    devices: '<svg viewBox="0 0 24 24"><rect x="2" y="4" width="14" height="10" rx="2"/><path d="M6 18h6M9 14v4"/><rect x="18" y="8" width="4" height="10" rx="1"/></svg>',
    remote: '<svg viewBox="0 0 24 24"><rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8M12 17v4M9 10l2 2 4-4"/></svg>',
    star: '<svg viewBox="0 0 24 24"><path d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z"/></svg>',
    starFilled: '<svg viewBox="0 0 24 24"><path fill="currentColor" d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z"/></svg>',
    sessions: '<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/></svg>',
    bell: '<svg viewBox="0 0 24 24"><path d="M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20a2 2 0 0 0 4 0"/></svg>',
    user: '<svg viewBox="0 0 24 24"><circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/></svg>',
    menu: '<svg viewBox="0 0 24 24"><path d="M4 6h16M4 12h16M4 18h16"/></svg>',
    search: '<svg viewBox="0 0 24 24"><circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/></svg>',
    eye: '<svg viewBox="0 0 24 24"><path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/></svg>',
    eyeOff: '<svg viewBox="0 0 24 24"><path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/><path d="M3 3l18 18"/></svg>',
    gear: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/></svg>',
    updown: '<svg viewBox="0 0 24 24"><path d="M8 9l4-4 4 4M8 15l4 4 4-4"/></svg>',
    copy: '<svg viewBox="0 0 24 24"><rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/></svg>',
    share: '<svg viewBox="0 0 24 24"><circle cx="18" cy="5" r="3"/><circle cx="6" cy="12" r="3"/><circle cx="18" cy="19" r="3"/><path d="M8.6 13.5l6.8 4M15.4 6.5l-6.8 4"/></svg>',
    lock: '<svg viewBox="0 0 24 24"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>',
    more: '<svg viewBox="0 0 24 24"><circle cx="5" cy="12" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="19" cy="12" r="1.2"/></svg>',
    check: '<svg viewBox="0 0 24 24"><path d="M5 12l5 5 9-10"/></svg>',
    checkCircle: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M8 12l3 3 5-6"/></svg>',
    alertCircle: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M12 7v6M12 16.5v.5"/></svg>',
    infoCircle: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.5"/></svg>',
    warning: '<svg viewBox="0 0 24 24"><path d="M12 3l10 18H2z"/><path d="M12 10v5M12 18v.5"/></svg>',
    into: '<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="13" rx="2"/><path d="M12 7v6M9 10l3 3 3-3M8 21h8"/></svg>',
    outof: '<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="13" rx="2"/><path d="M12 13V7M9 10l3-3 3 3M8 21h8"/></svg>',
    power: '<svg viewBox="0 0 24 24"><path d="M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0"/></svg>',
    edit: '<svg viewBox="0 0 24 24"><path d="M4 20h4L19 9l-4-4L4 16z"/></svg>',
    refresh: '<svg viewBox="0 0 24 24"><path d="M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7"/></svg>',
    trash: '<svg viewBox="0 0 24 24"><path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/></svg>',
    info: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.5"/></svg>',
    settings: '<svg viewBox="0 0 24 24"><path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0"/><circle cx="16" cy="6" r="2"/><circle cx="10" cy="12" r="2"/><circle cx="18" cy="18" r="2"/></svg>',
    shield: '<svg viewBox="0 0 24 24"><path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"/></svg>',
    download: '<svg viewBox="0 0 24 24"><path d="M12 4v11M7 10l5 5 5-5M4 20h16"/></svg>',
    close: '<svg viewBox="0 0 24 24"><path d="M6 6l12 12M18 6L6 18"/></svg>',
    mac: '<svg viewBox="0 0 24 24"><path d="M16 3c0 2-1.5 3.5-3.3 3.5C12.6 4.6 14.2 3 16 3zM12.5 8c1 0 2-.7 3.3-.7 1.5 0 2.7.8 3.4 2-3 1.7-2.5 6 .6 7.2-.6 1.6-1.7 3.5-3.2 3.5-1.2 0-1.6-.7-3.1-.7s-2 .7-3.1.7C7.6 20 5 16.4 5 12.8 5 9.7 7 8 8.9 8c1.3 0 2.4.8 3.6.8z"/></svg>',
    win: '<svg viewBox="0 0 24 24"><path d="M3 5.5l7.5-1v7H3zM12 4.3L21 3v8.5h-9zM3 12.5h7.5v7L3 18.5zM12 12.5h9V21l-9-1.3z"/></svg>',
    linux: '<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="14" rx="2"/><path d="M7 9l3 2.5L7 14M12 14h5M9 21h6"/></svg>',
    emptyStar: '<svg viewBox="0 0 24 24"><path d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z"/></svg>',
  };

  // ---- DOM helpers: values become text nodes or attribute values, never markup ---------------

  function h(tag, props, ...kids) {
    const el = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === null || value === undefined || value === false) continue;
        if (key === 'class') el.className = value;
        else if (key === 'text') el.textContent = String(value);
        else if (key === 'style') el.style.cssText = value;
        else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
        else if (key === 'disabled' || key === 'checked' || key === 'hidden') el[key] = Boolean(value);
        else el.setAttribute(key, value === true ? '' : String(value));
      }
    }
    for (const kid of kids.flat()) {
      if (kid === null || kid === undefined || kid === false) continue;
      el.append(kid instanceof Node ? kid : String(kid));
    }
    return el;
  }

  const iconCache = new Map();
  function icon(name, cls) {
    let tpl = iconCache.get(name);
    if (!tpl) {
      tpl = document.createElement('template');
      tpl.innerHTML = ICONS[name] || ICONS.info;
      iconCache.set(name, tpl);
    }
    const span = h('span', { class: 'icon' + (cls ? ' ' + cls : '') });
    span.append(tpl.content.cloneNode(true));
    return span;
  }

  function platformIcon(p) {
    return icon(p === 'mac' ? 'mac' : p === 'win' ? 'win' : 'linux', 'platform');
  }

  const $ = (id) => document.getElementById(id);

  // ---- formatting ----------------------------------------------------------------------------

  function fmtId(id) {
    const digits = String(id == null ? '' : id).replace(/\D/g, '');
    return digits.replace(/(\d{3})(?=\d)/g, '$1 ');
  }
  const pad2 = (n) => String(n).padStart(2, '0');
  function relTime(ts) {
    if (!ts) return '从未连接';
    const s = Math.floor((Date.now() - ts) / 1000);
    if (s < 60) return '刚刚';
    if (s < 3600) return Math.floor(s / 60) + ' 分钟前';
    if (s < 86400) return Math.floor(s / 3600) + ' 小时前';
    if (s < 172800) return '昨天';
    if (s < 30 * 86400) return Math.floor(s / 86400) + ' 天前';
    const d = new Date(ts);
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
  }
  function duration(ms) {
    const s = Math.max(0, Math.floor((ms || 0) / 1000));
    return pad2(Math.floor(s / 3600)) + ':' + pad2(Math.floor(s / 60) % 60) + ':' + pad2(s % 60);
  }
  function deviceTitle(d) {
    return (d && d.remark) || (d && d.name) || '设备 ' + fmtId(d && d.id);
  }
  const platformName = (p) => PLATFORM_NAMES[p] || '未知系统';
  const str = (v) => (typeof v === 'string' ? v : '');

  // ---- the page's state ----------------------------------------------------------------------

  const params = new URLSearchParams(location.search);
  function takeNames() {
    S.APP_NAME = (S.api && typeof S.api.appName === 'string' && S.api.appName) || 'Molvex远程';
    S.EDITION = S.APP_NAME.startsWith('Molvex远程') ? S.APP_NAME.slice('Molvex远程'.length).trim() : '';
  }

  // What more than one part of the page reads or changes.
  const S = {
    api: window.molvex, APP_NAME: 'Molvex远程', EDITION: '',
    state: null, devices: [], perms: null, page: 'assist', codeVisible: true, pendingVerifyMode: null,
    // The fixed-password dialog's message line while its save waits on the keyring's own prompt.
    keyringWaitLine: null,
    editingName: false, notices: loadNotices(), connecting: false, stateFailed: false, popover: null,
    updateInfo: null, updateDismissed: '', updateChecking: false,
  };
  let lastSessionIds = null;
  const search = { all: '', fav: '' };
  // Filled by app-self.js (D: the card "本设备", permissions), app-connect.js (K: connecting, device
  // lists), app-local.js (L: the view "本机") and app-panels.js (T: top-bar panels, settings, update).
  const D = {}, K = {}, L = {}, T = {};

  // ---- timers: named, a new one replaces the old one -----------------------------------------

  const timers = new Map();
  function setTimer(name, fn, ms, repeat) {
    clearTimer(name);
    const id = repeat ? setInterval(fn, ms) : setTimeout(() => { timers.delete(name); fn(); }, ms);
    timers.set(name, { id, repeat });
  }
  function clearTimer(name) {
    const t = timers.get(name);
    if (!t) return;
    if (t.repeat) clearInterval(t.id); else clearTimeout(t.id);
    timers.delete(name);
  }

  // ---- storage -------------------------------------------------------------------------------

  function loadNotices() {
    try {
      const list = JSON.parse(localStorage.getItem(NOTICES_KEY) || '[]');
      return Array.isArray(list) ? list.filter((n) => n && typeof n === 'object') : [];
    } catch (_) {
      return [];
    }
  }
  function saveNotices() {
    S.notices = S.notices.slice(0, 50);
    try { localStorage.setItem(NOTICES_KEY, JSON.stringify(S.notices)); } catch (_) { /* storage is best effort */ }
  }
  function addNotice(kind, text) {
    S.notices.unshift({ ts: Date.now(), kind, text, read: false });
    saveNotices();
    renderBadges();
  }
  function welcomeOnce() {
    try {
      if (localStorage.getItem(WELCOMED_KEY) !== null) return;
      localStorage.setItem(WELCOMED_KEY, '1');
    } catch (_) { /* without storage the notice still shows once per load */ }
    S.notices.unshift({ ts: Date.now(), kind: 'info', text: WELCOME, read: false });
    saveNotices();
  }

  // ---- toasts --------------------------------------------------------------------------------

  function toast(text, kind = 'ok') {
    const layer = $('toast-layer');
    const el = h('div', { class: 'toast ' + kind },
      icon(kind === 'err' ? 'alertCircle' : kind === 'info' ? 'infoCircle' : 'checkCircle'),
      h('span', { class: 'toast-text', text: String(text) }));
    layer.prepend(el);
    while (layer.children.length > 3) layer.lastElementChild.remove();
    setTimeout(() => removeToast(el), kind === 'err' ? 3200 : 2200);
    return el;
  }
  function removeToast(el) {
    if (!el.isConnected || el.classList.contains('leaving')) return;
    el.classList.add('leaving');
    setTimeout(() => el.remove(), 220);
  }

  function errText(e) {
    return e && e.message !== undefined ? String(e.message) : String(e);
  }
  async function safe(promise, failMsg) {
    try {
      return await promise;
    } catch (e) {
      console.warn('[app] 操作失败', errText(e));
      toast(failMsg || '操作失败：' + errText(e), 'err');
      return FAIL;
    }
  }

  // ---- pop-overs -----------------------------------------------------------------------------

  function closePopover() {
    if (!S.popover) return;
    const p = S.popover;
    S.popover = null;
    p.el.remove();
    clearTimer('popover-tick');
    if (p.onClose) p.onClose();
  }
  function openPopover(anchor, build, opts = {}) {
    if (S.popover && S.popover.anchor === anchor) { closePopover(); return null; }
    closePopover();
    const el = h('div', { class: 'popover' + (opts.cls ? ' ' + opts.cls : '') });
    if (opts.width) el.style.width = opts.width + 'px';
    $('popover-layer').append(el);
    S.popover = { el, anchor, onClose: opts.onClose, build };
    build(el);
    placePopover(el, anchor, opts.alignRight);
    return el;
  }
  function placePopover(el, anchor, alignRight) {
    const a = anchor.getBoundingClientRect();
    const w = el.offsetWidth;
    const ht = el.offsetHeight;
    let left = alignRight ? a.right - w : a.left;
    left = Math.max(8, Math.min(left, window.innerWidth - w - 8));
    let top = a.bottom + 6;
    if (top + ht > window.innerHeight - 8) top = Math.max(8, a.top - 6 - ht);
    el.style.left = left + 'px';
    el.style.top = top + 'px';
  }
  // items: {icon, text, check, danger, switch: {value, onChange}, action} | 'sep' | {note}
  function buildMenu(items) {
    const menu = h('div', { class: 'menu' });
    for (const it of items) {
      if (!it) continue;
      if (it === 'sep') { menu.append(h('div', { class: 'menu-sep' })); continue; }
      if (it.note) { menu.append(h('div', { class: 'menu-note', text: it.note })); continue; }
      const row = h('button', { type: 'button', class: 'menu-item' + (it.danger ? ' danger' : '') },
        it.icon ? icon(it.icon) : h('span', { class: 'icon' }), h('span', { class: 'menu-text', text: it.text }));
      if (it.switch) {
        const sw = switchEl(it.switch.value, (v) => it.switch.onChange(v));
        row.append(sw);
        row.addEventListener('click', (e) => { if (!sw.contains(e.target)) sw.querySelector('input').click(); });
      } else {
        if (it.check) row.append(icon('check', 'menu-check'));
        row.addEventListener('click', () => { closePopover(); it.action(); });
      }
      menu.append(row);
    }
    return menu;
  }
  function switchEl(value, onChange) {
    const input = h('input', { type: 'checkbox', checked: Boolean(value) });
    input.addEventListener('change', () => onChange(input.checked));
    return h('label', { class: 'switch' }, input, h('span', { class: 'slider' }));
  }

  // ---- dialogs -------------------------------------------------------------------------------

  const modals = [];
  // buttons: {text, kind: 'primary'|'danger'|'link-danger'|'plain', left, action -> false keeps it open}
  function openModal({ title, body, buttons, wide, onClose }) {
    closePopover();
    const box = h('div', { class: 'modal' + (wide ? ' wide' : ''), role: 'dialog' });
    const mask = h('div', { class: 'mask' }, box);
    const entry = { mask, box, onClose, closed: false };
    const close = () => {
      if (entry.closed) return;
      entry.closed = true;
      mask.remove();
      modals.splice(modals.indexOf(entry), 1);
      if (onClose) onClose();
    };
    entry.close = close;
    const head = h('div', { class: 'modal-head' }, h('div', { class: 'modal-title', text: title }),
      h('button', { type: 'button', class: 'icon-btn', title: '关闭', onclick: close }, icon('close')));
    const foot = h('div', { class: 'modal-foot' });
    const left = (buttons || []).filter((b) => b.left);
    const right = (buttons || []).filter((b) => !b.left);
    for (const b of [...left, { spacer: true }, ...right]) {
      if (b.spacer) { foot.append(h('span', { class: 'spacer' })); continue; }
      const btn = h('button', { type: 'button', class: 'btn ' + (b.kind || 'plain'), text: b.text });
      btn.addEventListener('click', async () => {
        btn.disabled = true;
        let keep;
        try { keep = b.action ? await b.action() : undefined; } finally { btn.disabled = false; }
        if (keep !== false) close();
      });
      foot.append(btn);
    }
    box.append(head, h('div', { class: 'modal-body' }, body), foot);
    let downOnMask = false;
    mask.addEventListener('mousedown', (e) => { downOnMask = e.target === mask; });
    mask.addEventListener('mouseup', (e) => { if (downOnMask && e.target === mask) close(); downOnMask = false; });
    $('modal-layer').append(mask);
    modals.push(entry);
    // Focus now, while nothing else can have moved it: a later focus would pull the caret out of
    // a field the user (or a quick typist) has already clicked into.
    const first = box.querySelector('.modal-body input:not([disabled])');
    if (first) { first.focus(); if (first.select) first.select(); }
    return entry;
  }
  // The save button of a dialog, for Enter in its fields.
  const clickPrimary = (entry) => { const b = entry.box.querySelector('.modal-foot .btn.primary'); if (b && !b.disabled) b.click(); };

  // ---- start-up ------------------------------------------------------------------------------

  function init() {
    document.body.classList.add('is-' + ((S.api && S.api.platform) || 'win'));
    // Only the mac window is frameless: there the tops move the window (the bridge's drag handler).
    if (S.api && S.api.platform === 'mac') for (const el of [document.querySelector('.side-top'), $('topbar')]) el.classList.add('drag');
    for (const el of document.querySelectorAll('[data-icon]')) el.append(icon(el.dataset.icon));
    bindControls();
    markNav();
    if (!S.api) {
      // Outside the program (a browser preview) a sample stands in; inside it a missing interface
      // is a failure, never a reason to show sample data.
      const inProgram = location.protocol === 'molvex:' || Boolean(window.__MOLVEX_BOOT__);
      if (!inProgram || params.has('preview')) {
        S.api = T.createMock();
      } else {
        S.stateFailed = true;
        renderAll();
        toast('无法读取应用状态', 'err');
        return;
      }
    }
    takeNames();
    welcomeOnce();
    renderAll();
    S.api.onState((s) => onState(s));
    S.api.getState().then((s) => { if (!S.state) onState(s); }, (e) => {
      console.error('[app] 读取状态失败', errText(e));
      S.stateFailed = true;
      renderAll();
      toast('无法读取应用状态', 'err');
    });
    if (typeof S.api.onToast === 'function') {
      S.api.onToast((t) => {
        if (!t) return;
        toast(String(t.text == null ? '' : t.text).slice(0, 200), t.type === 'error' ? 'err' : 'info');
      });
    }
    if (typeof S.api.onUpdate === 'function') S.api.onUpdate((m) => T.onUpdateMsg(m));
    if (typeof S.api.getUpdate === 'function') {
      S.api.getUpdate().then((info) => {
        if (info && !S.updateInfo) { S.updateInfo = info; T.renderUpdate(); }
      }, () => {});
    }
    K.loadDevices();
    D.checkPerms();
    setTimer('devices', () => { if (S.page !== 'local') K.loadDevices(); }, 30000, true);
    setTimer('local-tick', () => { if (S.page === 'local') L.tickDurations(); }, 1000, true);
    const wanted = params.get('page');
    if (wanted && TITLES[wanted]) setPage(wanted);
    if (S.api.platform === 'mac') window.addEventListener('focus', () => D.checkPerms());
  }

  function bindControls() {
    for (const head of document.querySelectorAll('.nav-head')) {
      head.addEventListener('click', () => head.parentElement.classList.toggle('collapsed'));
    }
    for (const item of document.querySelectorAll('.nav-item')) item.addEventListener('click', () => setPage(item.dataset.page));
    $('btn-sessions').addEventListener('click', (e) => T.openSessionsPanel(e.currentTarget));
    $('btn-notices').addEventListener('click', (e) => T.openNoticesPanel(e.currentTarget));
    $('btn-account').addEventListener('click', (e) => T.openAccountPanel(e.currentTarget));
    $('btn-menu').addEventListener('click', (e) => T.openMainMenu(e.currentTarget));
    const input = $('partner-input');
    input.addEventListener('input', K.formatPartnerInput);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); K.doConnect(input.value); }
    });
    $('btn-connect').addEventListener('click', () => K.doConnect(input.value));
    $('link-all').addEventListener('click', () => setPage('all'));
    for (const view of ['all', 'fav']) {
      $('search-' + view).addEventListener('input', (e) => { search[view] = e.target.value.trim(); K.renderGrid(view); });
      $('refresh-' + view).addEventListener('click', async () => { await K.loadDevices(); toast('在线状态已刷新', 'info'); });
    }
    document.addEventListener('mousedown', (e) => {
      if (S.popover && !S.popover.el.contains(e.target) && !S.popover.anchor.contains(e.target)) closePopover();
    });
    window.addEventListener('resize', closePopover);
    // In a text field Ctrl+H is an editing key, never the window's 隐藏: the shell hands keys to the
    // page before the menu's accelerators and takes back only those the page leaves alone.
    document.addEventListener('keydown', (e) => {
      if (e.ctrlKey && !e.altKey && !e.metaKey && e.key.toLowerCase() === 'h' && isTextField(e.target)) e.preventDefault();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      if (S.popover) { closePopover(); e.preventDefault(); return; }
      if (modals.length) { modals[modals.length - 1].close(); e.preventDefault(); }
    });
  }

  function isTextField(el) {
    if (!el || !el.tagName) return false;
    if (el.isContentEditable || el.tagName === 'TEXTAREA') return true;
    return el.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color'].includes(el.type);
  }

  function markNav() {
    for (const item of document.querySelectorAll('.nav-item')) item.classList.toggle('active', item.dataset.page === S.page);
    for (const key of Object.keys(TITLES)) $('page-' + key).hidden = key !== S.page;
    $('page-title').textContent = TITLES[S.page];
  }

  function setPage(name) {
    if (!TITLES[name]) name = 'assist';
    closePopover();
    S.page = name;
    markNav();
    $('content').scrollTop = 0;
    if (name === 'all' || name === 'fav') K.loadDevices();
    else if (name === 'local') { D.checkPerms(); L.renderLocal(); }
    else K.renderRecent();
  }

  // ---- state ---------------------------------------------------------------------------------

  function onState(s) {
    if (!s || typeof s !== 'object') return;
    const prev = S.state;
    S.state = s;
    S.stateFailed = false;
    trackSessions(s);
    renderAll();
    if (prev && !prev.allowRemote && s.allowRemote) D.checkPerms();
    // Presence comes from the server: unknown while it cannot be reached, asked again once it can.
    if (prev && Boolean(prev.online) !== Boolean(s.online)) {
      if (s.online) K.loadDevices();
      else K.renderDeviceViews();
    }
  }

  const sessionsOf = (s) => (s && Array.isArray(s.activeSessions) ? s.activeSessions.filter((x) => x && typeof x === 'object') : []);
  function who(sess) {
    const id = fmtId(sess.peerId);
    return sess.peerName ? str(sess.peerName) + '（' + id + '）' : id;
  }
  function trackSessions(s) {
    const now = new Map(sessionsOf(s).map((x) => [String(x.connId), x]));
    if (lastSessionIds === null) { lastSessionIds = now; return; }
    let reload = false;
    for (const [id, sess] of now) {
      if (lastSessionIds.has(id)) continue;
      if (sess.role === 'host') {
        addNotice('host', '设备 ' + who(sess) + ' 开始远程控制本机');
        toast('设备 ' + who(sess) + ' 正在远程控制本机', 'info');
      } else if (sess.role === 'controller') {
        addNotice('controller', '已连接到设备 ' + who(sess));
        reload = true;
      }
    }
    for (const [id, sess] of lastSessionIds) {
      if (now.has(id)) continue;
      addNotice('end', '与设备 ' + who(sess) + ' 的远程会话已结束（时长 ' + duration(Date.now() - (sess.startedAt || Date.now())) + '）');
      if (sess.role === 'controller') reload = true;
    }
    lastSessionIds = now;
    if (reload) K.loadDevices();
  }

  function renderAll() {
    renderSidebar();
    D.renderSelfCard();
    K.renderRecent();
    renderBadges();
    D.renderPermBar();
    renderServerBar();
    D.renderKeyringWait();
    if (S.page === 'local' && !S.editingName) L.renderLocal();
    K.updateConnectButton();
  }

  function renderSidebar() {
    const s = S.state || {};
    const edition = $('brand-edition');
    edition.hidden = !S.EDITION;
    edition.textContent = S.EDITION;
    const dot = $('status-dot');
    dot.className = 'dot ' + (s.online ? 'green' : 'orange');
    // Offline with a known failure, the failure itself rather than an endless "connecting".
    const failure = !s.online && str(s.serverError);
    let text = s.online ? '已连接服务器' : failure || '正在连接服务器…';
    let tip = failure ? str(s.serverErrorDetail) : '';
    if (failure) { /* the encryption note waits for a connection */ }
    else if (s.serverSecure) { text += ' · 已加密'; tip = '信令经 wss://（TLS）加密传输'; }
    else if (s.serverInsecure) { text += ' · 未加密'; tip = 'ws:// 是明文连接，建议服务器配置 TLS 后改用 wss://'; }
    if (S.stateFailed && !S.state) text = '无法读取应用状态';
    $('status-text').textContent = text;
    $('status-text').title = tip;
    $('side-version').textContent = s.version ? 'v' + str(s.version) : '';
    const icon0 = $('nav-local-icon');
    icon0.replaceChildren(platformIcon(s.platform));
    $('nav-local-name').textContent = str(s.deviceName) || '本机';
    renderCounts();
  }
  function renderCounts() {
    $('count-all').textContent = S.devices.length ? String(S.devices.length) : '';
    const favs = S.devices.filter((d) => d.favorite === true).length;
    $('count-fav').textContent = favs ? String(favs) : '';
  }
  function renderBadges() {
    const n = sessionsOf(S.state).length;
    const bs = $('badge-sessions');
    bs.hidden = n === 0;
    bs.textContent = String(n);
    const unread = S.notices.filter((x) => !x.read).length;
    const bn = $('badge-notices');
    bn.hidden = unread === 0;
    bn.textContent = unread > 99 ? '99+' : String(unread);
  }

  // ---- signalling server trouble -------------------------------------------------------------

  // Offline after a failure: which address, why, when the next attempt comes, and a way to try now.
  function serverBarEl() {
    let el = $('server-bar');
    if (!el) {
      el = h('div', { id: 'server-bar', role: 'status', hidden: true });
      $('perm-bar').before(el);
    }
    return el;
  }
  function retryText(s) {
    const at = typeof s.serverRetryAt === 'number' ? s.serverRetryAt : 0;
    // No time: the client waits for a request (after "kicked"); a time gone by: an attempt is running.
    if (!at) return '不会自动重试，可点击「立即重试」';
    const left = Math.ceil((at - Date.now()) / 1000);
    if (left <= 0) return '正在重新连接…';
    const d = new Date(at);
    return '将于 ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds()) + ' 自动重试（' + left + ' 秒后）';
  }
  // Where the address is changed, for every failure but another device taking this ID over (the
  // address is right then). An address fixed by MOLVEX_SERVER cannot be changed in the settings.
  const KICKED = '本机 ID 已在其他地方登录';
  function serverFixLine(s, error) {
    if (error === KICKED) return null;
    if (s.serverUrlLocked) return h('div', { class: 'muted', id: 'server-fix', text: '服务器地址由环境变量 MOLVEX_SERVER 指定，需修改该变量后重新启动程序' });
    return h('div', { class: 'muted', id: 'server-fix' }, '服务器地址可在 ☰ 菜单 → 设置 → 「信令服务器地址」中修改 ',
      h('button', { type: 'button', class: 'link', id: 'link-server-setting', text: '打开设置', onclick: () => T.settingsDialog({ focus: 'server' }) }));
  }
  function renderServerBar() {
    const bar = serverBarEl();
    const s = S.state || {};
    const error = s.online ? '' : str(s.serverError);
    bar.hidden = !error;
    if (!error) { clearTimer('server-retry'); bar.replaceChildren(); return; }
    const detail = str(s.serverErrorDetail);
    bar.replaceChildren(icon('warning', 'warn'),
      h('div', { class: 'server-text' }, h('b', { id: 'server-error', text: error }),
        h('div', { id: 'server-address', text: '服务器：' + str(s.serverUrl) }),
        detail ? h('div', { id: 'server-cause', text: '原因：' + detail }) : null,
        h('div', { class: 'muted', id: 'server-retry', text: retryText(s) }),
        serverFixLine(s, error)),
      typeof S.api.retryServer === 'function'
        ? h('button', { type: 'button', class: 'btn primary small', id: 'btn-server-retry', text: '立即重试', onclick: retryServerNow }) : null);
    setTimer('server-retry', () => {
      const line = $('server-retry');
      if (line && S.state) line.textContent = retryText(S.state);
    }, 1000, true);
  }
  async function retryServerNow(e) {
    const btn = e.currentTarget;
    btn.disabled = true;
    const r = await safe(S.api.retryServer());
    btn.disabled = false;
    if (r !== FAIL) toast('正在重新连接服务器…', 'info');
  }

  const app = {
    S, D, K, L, T, $, FAIL, MODE_LABELS, QUALITY_LABELS, SCREEN_TEXTS, buildMenu, clickPrimary, deviceTitle,
    duration, errText, fmtId, h, icon, openModal, openPopover, pad2, params, platformIcon, platformName, relTime,
    removeToast, renderBadges, renderCounts, renderServerBar, safe, saveNotices, search, sessionsOf, setPage,
    setTimer, str, switchEl, toast,
  };
  // Each part file registered a function that fills its section of `app`.
  const parts = window.__molvexAppParts || [];
  delete window.__molvexAppParts;
  for (const part of parts) part(app);

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
