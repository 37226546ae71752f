// The main window's page: this device and its verification, connecting to a partner, the device
// lists, notices, settings and the update notice. window.molvex is its one way to the native
// side. Every value from the native side, a peer or the device list is inserted as text.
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

  let api = window.molvex;
  const params = new URLSearchParams(location.search);
  let APP_NAME = 'Molvex远程';
  let EDITION = '';
  function takeNames() {
    APP_NAME = (api && typeof api.appName === 'string' && api.appName) || 'Molvex远程';
    EDITION = APP_NAME.startsWith('Molvex远程') ? APP_NAME.slice('Molvex远程'.length).trim() : '';
  }

  let state = null;
  let devices = [];
  let perms = null;
  let page = 'assist';
  let codeVisible = true;
  let pendingVerifyMode = null;
  // The fixed-password dialog's message line while its save waits on the keyring's own prompt.
  let keyringWaitLine = null;
  let editingName = false;
  let lastSessionIds = null;
  const search = { all: '', fav: '' };
  let notices = loadNotices();
  let connecting = false;
  let updateInfo = null;
  let updateDismissed = '';
  let updateChecking = false;
  let stateFailed = false;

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
    notices = notices.slice(0, 50);
    try { localStorage.setItem(NOTICES_KEY, JSON.stringify(notices)); } catch (_) { /* storage is best effort */ }
  }
  function addNotice(kind, text) {
    notices.unshift({ ts: Date.now(), kind, text, read: false });
    saveNotices();
    renderBadges();
  }
  function welcomeOnce() {
    try {
      if (localStorage.getItem(WELCOMED_KEY) !== null) return;
      localStorage.setItem(WELCOMED_KEY, '1');
    } catch (_) { /* without storage the notice still shows once per load */ }
    notices.unshift({ ts: Date.now(), kind: 'info', text: WELCOME, read: false });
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

  let popover = null;
  function closePopover() {
    if (!popover) return;
    const p = popover;
    popover = null;
    p.el.remove();
    clearTimer('popover-tick');
    if (p.onClose) p.onClose();
  }
  function openPopover(anchor, build, opts = {}) {
    if (popover && popover.anchor === anchor) { closePopover(); return null; }
    closePopover();
    const el = h('div', { class: 'popover' + (opts.cls ? ' ' + opts.cls : '') });
    if (opts.width) el.style.width = opts.width + 'px';
    $('popover-layer').append(el);
    popover = { el, anchor, onClose: opts.onClose, build };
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
    document.body.classList.add('is-' + ((api && api.platform) || 'win'));
    // Only the mac window is frameless: there the tops move the window (the bridge's drag handler).
    if (api && api.platform === 'mac') for (const el of [document.querySelector('.side-top'), $('topbar')]) el.classList.add('drag');
    for (const el of document.querySelectorAll('[data-icon]')) el.append(icon(el.dataset.icon));
    bindControls();
    markNav();
    if (!api) {
      // Outside the program (a browser preview) a sample stands in; inside it a missing interface
      // is a failure, never a reason to show sample data.
      const inProgram = location.protocol === 'molvex:' || Boolean(window.__MOLVEX_BOOT__);
      if (!inProgram || params.has('preview')) {
        api = createMock();
      } else {
        stateFailed = true;
        renderAll();
        toast('无法读取应用状态', 'err');
        return;
      }
    }
    takeNames();
    welcomeOnce();
    renderAll();
    api.onState((s) => onState(s));
    api.getState().then((s) => { if (!state) onState(s); }, (e) => {
      console.error('[app] 读取状态失败', errText(e));
      stateFailed = true;
      renderAll();
      toast('无法读取应用状态', 'err');
    });
    if (typeof api.onToast === 'function') {
      api.onToast((t) => {
        if (!t) return;
        toast(String(t.text == null ? '' : t.text).slice(0, 200), t.type === 'error' ? 'err' : 'info');
      });
    }
    if (typeof api.onUpdate === 'function') api.onUpdate((m) => onUpdateMsg(m));
    if (typeof api.getUpdate === 'function') {
      api.getUpdate().then((info) => {
        if (info && !updateInfo) { updateInfo = info; renderUpdate(); }
      }, () => {});
    }
    loadDevices();
    checkPerms();
    setTimer('devices', () => { if (page !== 'local') loadDevices(); }, 30000, true);
    setTimer('local-tick', () => { if (page === 'local') tickDurations(); }, 1000, true);
    const wanted = params.get('page');
    if (wanted && TITLES[wanted]) setPage(wanted);
    if (api.platform === 'mac') window.addEventListener('focus', () => checkPerms());
  }

  function bindControls() {
    for (const head of document.querySelectorAll('.nav-head')) {
      head.addEventListener('click', () => head.parentElement.classList.toggle('collapsed'));
    }
    for (const item of document.querySelectorAll('.nav-item')) item.addEventListener('click', () => setPage(item.dataset.page));
    $('btn-sessions').addEventListener('click', (e) => openSessionsPanel(e.currentTarget));
    $('btn-notices').addEventListener('click', (e) => openNoticesPanel(e.currentTarget));
    $('btn-account').addEventListener('click', (e) => openAccountPanel(e.currentTarget));
    $('btn-menu').addEventListener('click', (e) => openMainMenu(e.currentTarget));
    const input = $('partner-input');
    input.addEventListener('input', formatPartnerInput);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); doConnect(input.value); }
    });
    $('btn-connect').addEventListener('click', () => doConnect(input.value));
    $('link-all').addEventListener('click', () => setPage('all'));
    for (const view of ['all', 'fav']) {
      $('search-' + view).addEventListener('input', (e) => { search[view] = e.target.value.trim(); renderGrid(view); });
      $('refresh-' + view).addEventListener('click', async () => { await loadDevices(); toast('在线状态已刷新', 'info'); });
    }
    document.addEventListener('mousedown', (e) => {
      if (popover && !popover.el.contains(e.target) && !popover.anchor.contains(e.target)) closePopover();
    });
    window.addEventListener('resize', closePopover);
    // In a text field Ctrl+H is an editing key, never the window's 隐藏: the shell hands keys to the
    // page before the menu's accelerators and takes back only those the page leaves alone.
    document.addEventListener('keydown', (e) => {
      if (e.ctrlKey && !e.altKey && !e.metaKey && e.key.toLowerCase() === 'h' && isTextField(e.target)) e.preventDefault();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      if (popover) { closePopover(); e.preventDefault(); return; }
      if (modals.length) { modals[modals.length - 1].close(); e.preventDefault(); }
    });
  }

  function isTextField(el) {
    if (!el || !el.tagName) return false;
    if (el.isContentEditable || el.tagName === 'TEXTAREA') return true;
    return el.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color'].includes(el.type);
  }

  function markNav() {
    for (const item of document.querySelectorAll('.nav-item')) item.classList.toggle('active', item.dataset.page === page);
    for (const key of Object.keys(TITLES)) $('page-' + key).hidden = key !== page;
    $('page-title').textContent = TITLES[page];
  }

  function setPage(name) {
    if (!TITLES[name]) name = 'assist';
    closePopover();
    page = name;
    markNav();
    $('content').scrollTop = 0;
    if (name === 'all' || name === 'fav') loadDevices();
    else if (name === 'local') { checkPerms(); renderLocal(); }
    else renderRecent();
  }

  // ---- state ---------------------------------------------------------------------------------

  function onState(s) {
    if (!s || typeof s !== 'object') return;
    const prev = state;
    state = s;
    stateFailed = false;
    trackSessions(s);
    renderAll();
    if (prev && !prev.allowRemote && s.allowRemote) checkPerms();
    // Presence comes from the server: unknown while it cannot be reached, asked again once it can.
    if (prev && Boolean(prev.online) !== Boolean(s.online)) {
      if (s.online) loadDevices();
      else renderDeviceViews();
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
    if (reload) loadDevices();
  }

  function renderAll() {
    renderSidebar();
    renderSelfCard();
    renderRecent();
    renderBadges();
    renderPermBar();
    renderServerBar();
    renderKeyringWait();
    if (page === 'local' && !editingName) renderLocal();
    updateConnectButton();
  }

  function renderSidebar() {
    const s = state || {};
    const edition = $('brand-edition');
    edition.hidden = !EDITION;
    edition.textContent = EDITION;
    const dot = $('status-dot');
    dot.className = 'dot ' + (s.online ? 'green' : 'orange');
    // Offline with a known failure, the failure itself rather than an endless "connecting".
    const failure = !s.online && str(s.serverError);
    let text = s.online ? '已连接服务器' : failure || '正在连接服务器…';
    let tip = failure ? str(s.serverErrorDetail) : '';
    if (failure) { /* the encryption note waits for a connection */ }
    else if (s.serverSecure) { text += ' · 已加密'; tip = '信令经 wss://（TLS）加密传输'; }
    else if (s.serverInsecure) { text += ' · 未加密'; tip = 'ws:// 是明文连接，建议服务器配置 TLS 后改用 wss://'; }
    if (stateFailed && !state) text = '无法读取应用状态';
    $('status-text').textContent = text;
    $('status-text').title = tip;
    $('side-version').textContent = s.version ? 'v' + str(s.version) : '';
    const icon0 = $('nav-local-icon');
    icon0.replaceChildren(platformIcon(s.platform));
    $('nav-local-name').textContent = str(s.deviceName) || '本机';
    renderCounts();
  }
  function renderCounts() {
    $('count-all').textContent = devices.length ? String(devices.length) : '';
    const favs = devices.filter((d) => d.favorite === true).length;
    $('count-fav').textContent = favs ? String(favs) : '';
  }
  function renderBadges() {
    const n = sessionsOf(state).length;
    const bs = $('badge-sessions');
    bs.hidden = n === 0;
    bs.textContent = String(n);
    const unread = notices.filter((x) => !x.read).length;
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
  function renderServerBar() {
    const bar = serverBarEl();
    const s = state || {};
    const error = s.online ? '' : str(s.serverError);
    bar.hidden = !error;
    if (!error) { clearTimer('server-retry'); bar.replaceChildren(); return; }
    const detail = str(s.serverErrorDetail);
    bar.replaceChildren(icon('warning', 'warn'),
      h('div', { class: 'server-text' }, h('b', { id: 'server-error', text: error }),
        h('div', { id: 'server-address', text: '服务器：' + str(s.serverUrl) }),
        detail ? h('div', { id: 'server-cause', text: '原因：' + detail }) : null,
        h('div', { class: 'muted', id: 'server-retry', text: retryText(s) })),
      typeof api.retryServer === 'function'
        ? h('button', { type: 'button', class: 'btn primary small', id: 'btn-server-retry', text: '立即重试', onclick: retryServerNow }) : null);
    setTimer('server-retry', () => {
      const line = $('server-retry');
      if (line && state) line.textContent = retryText(state);
    }, 1000, true);
  }
  async function retryServerNow(e) {
    const btn = e.currentTarget;
    btn.disabled = true;
    const r = await safe(api.retryServer());
    btn.disabled = false;
    if (r !== FAIL) toast('正在重新连接服务器…', 'info');
  }

  // ---- card "本设备" ---------------------------------------------------------------------------

  function renderSelfCard() {
    const card = $('card-self');
    const s = state || {};
    const mode = MODE_LABELS[s.verifyMode] ? s.verifyMode : 'temp';
    // An ID once issued stays this device's while offline: shown greyed so it can still be read out.
    const idEl = s.deviceId
      ? (s.online ? h('div', { class: 'big-num', id: 'self-id', text: fmtId(s.deviceId) })
        : h('div', { class: 'big-num offline', id: 'self-id', title: '未连接服务器，伙伴暂时无法连接本机' },
          h('span', { text: fmtId(s.deviceId) }), h('span', { class: 'offline-tag', text: '离线' })))
      : h('div', { class: 'big-num muted', text: stateFailed && !state ? '无法读取应用状态' : '连接服务器中…' });
    let codeEl;
    if (mode === 'fixed') {
      codeEl = s.fixedPasswordUnavailable
        ? h('div', { class: 'big-num small unavailable', id: 'fixed-status', text: '固定密码暂时不可用' })
        : h('div', { class: 'big-num muted small', id: 'fixed-status', text: s.hasFixedPassword ? '已设置固定密码' : '未设置固定密码' });
    } else {
      const code = str(s.tempCode) || '--------';
      codeEl = h('div', { class: 'big-num', id: 'temp-code', text: codeVisible ? code : '••••••••' });
    }
    const eye = mode === 'fixed' ? null : h('button', {
      type: 'button', class: 'icon-btn', id: 'btn-eye', title: codeVisible ? '隐藏验证码' : '显示验证码',
      onclick: () => { codeVisible = !codeVisible; renderSelfCard(); },
    }, icon(codeVisible ? 'eye' : 'eyeOff'));
    const gear = h('button', { type: 'button', class: 'icon-btn', id: 'btn-gear', title: '验证码设置', onclick: (e) => openGearMenu(e.currentTarget) }, icon('gear'));
    const share = h('button', { type: 'button', class: 'btn outline', id: 'btn-share', disabled: !s.deviceId, onclick: shareAction }, icon('share'), '复制并分享');
    const selector = h('button', { type: 'button', class: 'mode-select', id: 'btn-mode', onclick: (e) => openModeMenu(e.currentTarget) },
      h('span', { class: 'muted', text: '验证方式：' }), h('span', { text: MODE_LABELS[mode] }), icon('updown'));
    const cols = h('div', { class: 'self-cols' + (s.allowRemote ? '' : ' dimmed') },
      h('div', { class: 'self-col' }, h('div', { class: 'field-label', text: '本设备 ID' }), idEl),
      h('div', { class: 'self-col' }, selector, h('div', { class: 'code-row' }, codeEl, eye, gear, share),
        h('div', { class: 'hint', id: 'self-hint', text: hintLine(s, mode) }), keyringLine(s, mode)));
    const allow = switchEl(Boolean(s.allowRemote), (v) => setAllow(v));
    allow.id = 'switch-allow';
    card.replaceChildren(h('div', { class: 'card-head' }, h('div', { class: 'card-title', text: '本设备' }),
      h('label', { class: 'switch-row' }, h('span', { text: '允许他人远程协助' }), allow)), cols);
  }

  function hintLine(s, mode) {
    let line;
    const fixedOff = s.hasFixedPassword && s.fixedPasswordUnavailable;
    if (mode === 'fixed') {
      line = fixedOff ? '伙伴暂时无法用固定密码连接' : s.hasFixedPassword ? '伙伴需输入你设置的固定密码才能连接' : '请先通过右侧齿轮设置固定密码';
    } else {
      line = s.refreshAfterSession ? '每次远控结束刷新' : '验证码不会自动刷新，可通过齿轮菜单手动刷新';
      if (mode === 'both') line += fixedOff ? ' · 固定密码暂时不可用' : s.hasFixedPassword ? ' · 也可使用固定密码' : ' · 尚未设置固定密码';
    }
    if (s.requireConfirm) line += ' · 连接前需本机确认';
    if (typeof s.hostLockedUntil === 'number' && s.hostLockedUntil > Date.now()) {
      const d = new Date(s.hostLockedUntil);
      line = '验证失败次数过多，已暂停接受远程连接至 ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ' · ' + line;
    }
    return line;
  }

  // Why the fixed password cannot be used now, and the way to unlock the keyring that holds it: only
  // while nobody is connected, as the keyring's own dialog would show in a shared picture.
  function keyringLine(s, mode) {
    if (mode === 'temp' || !s.hasFixedPassword || !s.fixedPasswordUnavailable) return null;
    const line = h('div', { class: 'hint keyring-line', id: 'keyring-line' });
    const unlock = s.keyringUnlock;
    if (unlock === 'offer') {
      line.append(h('span', { text: '系统密钥环已锁定 · ' }),
        h('button', { type: 'button', class: 'link', id: 'btn-unlock-keyring', text: '解锁密钥环', onclick: unlockKeyring }));
    } else if (unlock === 'prompting') {
      line.textContent = '请在系统密钥环窗口中完成操作…';
    } else if (unlock === 'busy') {
      line.textContent = '系统密钥环已锁定，会话结束后可解锁';
    } else {
      line.textContent = '系统密钥环不可用';
    }
    return line;
  }
  async function unlockKeyring(e) {
    e.currentTarget.disabled = true;
    const r = await safe(api.unlockKeyring());
    if (r === FAIL) return;
    if (r && r.ok === true) toast('系统密钥环已解锁，固定密码可以使用了');
    else toast(str(r && r.error) || '无法解锁系统密钥环', 'err');
  }
  function renderKeyringWait() {
    if (!keyringWaitLine) return;
    const waiting = Boolean(state && state.keyringUnlock === 'prompting');
    keyringWaitLine.textContent = waiting ? '请在系统密钥环窗口中完成操作…' : '';
    keyringWaitLine.classList.toggle('neutral', waiting);
  }

  function openModeMenu(anchor) {
    const current = (state && state.verifyMode) || 'temp';
    openPopover(anchor, (el) => el.append(buildMenu(Object.keys(MODE_LABELS).map((m) => ({
      text: MODE_LABELS[m], check: m === current, action: () => chooseMode(m),
    })))), { width: 240 });
  }
  async function chooseMode(mode) {
    if ((mode === 'fixed' || mode === 'both') && !(state && state.hasFixedPassword)) {
      pendingVerifyMode = mode;
      fixedPasswordDialog(true);
      return;
    }
    if ((await safe(api.setVerifyMode(mode))) === FAIL) return;
    toast('验证方式已切换为「' + MODE_LABELS[mode] + '」');
  }
  function openGearMenu(anchor) {
    const s = state || {};
    openPopover(anchor, (el) => el.append(buildMenu([
      { icon: 'refresh', text: '刷新验证码', action: refreshCode },
      { icon: 'lock', text: s.hasFixedPassword ? '修改固定密码' : '设置固定密码', action: () => fixedPasswordDialog(false) },
      'sep',
      { text: '每次远控结束刷新', switch: { value: s.refreshAfterSession, onChange: (v) => safe(api.setSettings({ refreshAfterSession: v })) } },
      { text: '需要本机确认', switch: { value: s.requireConfirm, onChange: (v) => safe(api.setSettings({ requireConfirm: v })) } },
      { note: '开启「需要本机确认」后，伙伴验证通过还需你在本机点「允许」才能开始控制。' },
    ])), { width: 260, alignRight: true });
  }
  async function refreshCode() {
    if ((await safe(api.refreshTempCode())) === FAIL) return;
    codeVisible = true;
    renderSelfCard();
    toast('验证码已刷新');
  }
  async function shareAction() {
    const s = state || {};
    if (!s.deviceId) { toast('设备 ID 尚未分配，请稍候', 'err'); return; }
    const id = fmtId(s.deviceId);
    const text = s.verifyMode === 'fixed'
      ? '我的Molvex远程设备 ID：' + id + '，验证方式：固定密码（请向我索取）'
      : '我的Molvex远程设备 ID：' + id + '，验证码：' + str(s.tempCode);
    if ((await safe(api.copyText(text))) === FAIL) return;
    toast('已复制，发给伙伴即可');
  }

  function fixedPasswordDialog(forModeSwitch) {
    const s = state || {};
    const exists = Boolean(s.hasFixedPassword);
    const pw1 = h('input', { type: 'password', maxlength: 32, placeholder: '6-32 位', id: 'fp-new', autocomplete: 'new-password' });
    const pw2 = h('input', { type: 'password', maxlength: 32, placeholder: '再次输入密码', id: 'fp-confirm', autocomplete: 'new-password' });
    const err = h('div', { class: 'form-error', id: 'fp-error' });
    const eye = h('button', { type: 'button', class: 'icon-btn', title: '显示密码' }, icon('eye'));
    eye.addEventListener('click', () => {
      const show = pw1.type === 'password';
      pw1.type = pw2.type = show ? 'text' : 'password';
    });
    pw1.addEventListener('input', () => { err.textContent = ''; pw1.classList.remove('invalid'); pw2.classList.remove('invalid'); });
    const body = h('div', { class: 'form' },
      forModeSwitch ? h('p', { class: 'lead', text: '切换到该验证方式前，需要先设置一个固定密码。' }) : null,
      h('label', { class: 'field-label', text: exists ? '新密码' : '固定密码' }), h('div', { class: 'input-eye' }, pw1, eye),
      h('label', { class: 'field-label', text: '确认密码' }), pw2, err,
      h('p', { class: 'help', text: '固定密码长期有效，适合远程连接自己的设备。请不要告诉陌生人，验证时区分大小写。建议使用 10 位以上并同时开启「需要本机确认」，这样即使密码泄露，也需要你在本机点「允许」才能被控制。' }));
    const fail = (text, input) => {
      err.textContent = text;
      if (input) input.classList.add('invalid');
      return false;
    };
    async function save() {
      const a = pw1.value;
      const b = pw2.value;
      if (a.length < 6 || a.length > 32) return fail('密码长度需为 6-32 位', pw1);
      if (a !== b) return fail('两次输入的密码不一致', pw2);
      // The keyring may show its own prompt first: the answer comes once it is answered.
      keyringWaitLine = err;
      renderKeyringWait();
      const r = await safe(api.setFixedPassword(a)).finally(() => { keyringWaitLine = null; err.classList.remove('neutral'); });
      if (r === FAIL) return false;
      if (!r || r.ok !== true) return fail(str(r && r.error) || '设置失败，请重试');
      const mode = pendingVerifyMode;
      if (mode) {
        if ((await safe(api.setVerifyMode(mode))) !== FAIL) toast('固定密码已设置，验证方式已切换为「' + MODE_LABELS[mode] + '」');
      } else if ((state && state.verifyMode) === 'temp') {
        if ((await safe(api.setVerifyMode('both'))) !== FAIL) toast('固定密码已设置，验证方式已改为「' + MODE_LABELS.both + '」');
      } else {
        toast(exists ? '固定密码已修改' : '固定密码已设置');
      }
      return true;
    }
    async function clear() {
      const r = await safe(api.setFixedPassword(''));
      if (r === FAIL) return false;
      if (!r || r.ok !== true) return fail(str(r && r.error) || '清除失败，请重试');
      if ((state && state.verifyMode) !== 'temp') await safe(api.setVerifyMode('temp'));
      toast('固定密码已清除，验证方式已改为「仅使用临时验证码」', 'info');
      return true;
    }
    const buttons = [];
    if (exists) buttons.push({ text: '清除固定密码', kind: 'link-danger', left: true, action: clear });
    buttons.push({ text: '取消' }, { text: '保存', kind: 'primary', action: save });
    const entry = openModal({
      title: exists ? '修改固定密码' : '设置固定密码', body, buttons,
      onClose: () => { pendingVerifyMode = null; },
    });
    for (const input of [pw1, pw2]) {
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); clickPrimary(entry); } });
    }
  }

  async function setAllow(v) {
    if ((await safe(api.setAllowRemote(Boolean(v)))) === FAIL) {
      renderSelfCard();
      if (page === 'local') renderLocal();
      return;
    }
    if (v) {
      const p = await checkPerms();
      const missing = api.platform === 'mac' && p && (p.screen !== 'granted' || p.accessibility !== true);
      toast(missing ? '已开启远程协助，还需授予系统权限' : '已允许他人远程协助', 'info');
    } else {
      toast('已关闭远程协助', 'info');
    }
  }

  // ---- permissions ---------------------------------------------------------------------------

  async function checkPerms() {
    let p = null;
    try {
      const r = await api.checkPermissions();
      if (r && typeof r === 'object') p = r;
    } catch (e) {
      console.warn('[app] 权限读取失败', errText(e));
    }
    perms = p;
    renderPermBar();
    renderServerBar();
    renderKeyringWait();
    if (page === 'local' && !editingName) renderLocal();
    return p;
  }
  const permsMissing = (p) => Boolean(p) && (p.screen !== 'granted' || p.accessibility !== true);

  function renderPermBar() {
    const bar = $('perm-bar');
    const s = state || {};
    const show = api && api.platform === 'mac' && s.allowRemote && permsMissing(perms);
    bar.hidden = !show;
    if (!show) { bar.replaceChildren(); return; }
    const screenMissing = perms.screen !== 'granted';
    const axMissing = perms.accessibility !== true;
    const parts = [];
    if (screenMissing) parts.push('「屏幕录制」权限（伙伴才能看到本机画面）');
    if (axMissing) parts.push('「辅助功能」权限（伙伴才能操作鼠标键盘）');
    bar.replaceChildren(icon('warning', 'warn'),
      h('div', { class: 'perm-text' }, h('b', { text: '还差一步：授予系统权限' }),
        h('div', { text: '请在系统设置中为「' + APP_NAME + '」开启' + parts.join('和') + '，授权后可能需要重启应用。' })),
      screenMissing ? h('button', { type: 'button', class: 'btn primary small', text: '授权屏幕录制', onclick: () => openPerm('screen') }) : null,
      axMissing ? h('button', { type: 'button', class: 'btn primary small', text: '授权辅助功能', onclick: () => openPerm('accessibility') }) : null,
      h('button', { type: 'button', class: 'btn small', text: '重新检测', onclick: recheckPerms }));
  }
  async function recheckPerms() {
    const p = await checkPerms();
    if (p && !permsMissing(p)) toast('权限已全部授予');
    else toast('仍缺少权限，授权后可能需要重启应用', 'info');
  }
  async function openPerm(kind) {
    if ((await safe(api.openPermissionSettings(kind))) === FAIL) return;
    toast('请在系统设置中勾选「' + APP_NAME + '」，完成后回到本窗口', 'info');
    setTimer('perm-recheck', () => checkPerms(), 1500);
  }
  async function checkPermsAction() {
    const p = await checkPerms();
    if (!p) { toast('无法检查权限', 'err'); return; }
    if (!permsMissing(p)) { toast('系统权限正常，可以被远程协助'); return; }
    toast('缺少系统权限，请按提示授权', 'info');
    setPage('local');
  }

  // ---- connecting ----------------------------------------------------------------------------

  function formatPartnerInput() {
    const input = $('partner-input');
    const caret = input.selectionStart == null ? input.value.length : input.selectionStart;
    const before = input.value.slice(0, caret).replace(/\D/g, '').length;
    const digits = input.value.replace(/\D/g, '').slice(0, 9);
    const text = fmtId(digits);
    input.value = text;
    let pos = 0;
    let seen = 0;
    while (pos < text.length && seen < Math.min(before, digits.length)) {
      if (/\d/.test(text[pos])) seen++;
      pos++;
    }
    input.setSelectionRange(pos, pos);
    input.classList.remove('invalid');
    updateConnectButton();
  }
  function partnerDigits() {
    return $('partner-input').value.replace(/\D/g, '');
  }
  function updateConnectButton() {
    const btn = $('btn-connect');
    btn.disabled = connecting || partnerDigits().length !== 9;
    btn.textContent = connecting ? '连接中…' : '连接';
    btn.classList.toggle('busy', connecting);
  }
  async function doConnect(rawId) {
    const id = String(rawId == null ? '' : rawId).replace(/\s/g, '');
    if (!/^\d{9}$/.test(id)) {
      toast('请输入 9 位数字的设备 ID', 'err');
      $('partner-input').classList.add('invalid');
      return;
    }
    if (state && state.deviceId && id === String(state.deviceId)) {
      toast('不能远程连接本机，请输入伙伴的设备 ID', 'err');
      return;
    }
    if (connecting) return;
    connecting = true;
    updateConnectButton();
    try {
      const r = await api.connect(id);
      if (r && r.ok === true) {
        toast('正在连接 ' + fmtId(id) + '，请在新窗口中输入验证码', 'info');
        loadDevices();
      } else {
        toast(str(r && r.error) || '连接失败，请稍后重试', 'err');
      }
    } catch (e) {
      toast('连接失败：' + errText(e), 'err');
    } finally {
      connecting = false;
      updateConnectButton();
    }
  }

  // ---- device lists --------------------------------------------------------------------------

  async function loadDevices() {
    let list = [];
    try {
      const r = await api.getDevices();
      if (Array.isArray(r)) list = r.filter((d) => d && typeof d === 'object');
    } catch (e) {
      console.warn('[app] 读取设备列表失败', errText(e));
    }
    devices = list;
    renderDeviceViews();
  }
  function renderDeviceViews() {
    renderGrid('all');
    renderGrid('fav');
    renderCounts();
    renderRecent();
  }
  // Whether the server can tell: offline, a presence seen before is no longer known.
  const presenceKnown = () => !state || state.online === true;
  const presenceOf = (d) => (presenceKnown() ? d.online : null);

  function renderRecent() {
    const grid = $('recent-grid');
    const recent = devices.filter((d) => d.lastConnectedAt).sort((a, b) => b.lastConnectedAt - a.lastConnectedAt).slice(0, 6);
    $('link-all').hidden = recent.length === 0;
    if (!recent.length) {
      grid.replaceChildren(h('div', { class: 'empty-line', text: '还没有连接记录，输入伙伴的设备 ID 开始第一次远程协助吧' }));
      return;
    }
    grid.replaceChildren(...recent.map((d) => h('button', {
      type: 'button', class: 'recent', title: '连接 ' + fmtId(d.id),
      onclick: () => {
        $('partner-input').value = fmtId(d.id);
        updateConnectButton();
        doConnect(str(d.id));
      },
    }, h('span', { class: 'recent-icon' }, platformIcon(d.platform), h('span', { class: 'dot small ' + (presenceOf(d) === true ? 'green' : 'grey') })),
    h('span', { class: 'recent-text' }, h('span', { class: 'recent-title', text: deviceTitle(d) }), h('span', { class: 'recent-id', text: fmtId(d.id) })))));
  }

  const squash = (v) => String(v == null ? '' : v).toLowerCase().replace(/\s/g, '');
  function renderGrid(view) {
    const grid = $('grid-' + view);
    const all = (view === 'fav' ? devices.filter((d) => d.favorite === true) : devices.slice())
      .sort((a, b) => (b.favorite === true) - (a.favorite === true) || (b.lastConnectedAt || 0) - (a.lastConnectedAt || 0));
    const online = all.filter((d) => presenceOf(d) === true).length;
    const presence = presenceKnown() ? online + ' 台在线' : '在线状态未知（未连接服务器）';
    $('count-text-' + view).textContent = all.length ? '共 ' + all.length + ' 台 · ' + presence : '';
    const q = squash(search[view]);
    const shown = q ? all.filter((d) => [d.name, d.remark, d.id].some((f) => squash(f).includes(q))) : all;
    if (!all.length) {
      grid.replaceChildren(view === 'fav'
        ? emptyState('emptyStar', '还没有收藏设备', '在「全部设备」中点击星标，常用设备会出现在这里', '查看全部设备', () => setPage('all'))
        : emptyState('devices', '暂无设备', '远程连接过的设备会自动出现在这里', '去连接伙伴设备', () => {
          setPage('assist');
          setTimer('focus-partner', () => $('partner-input').focus(), 50);
        }));
      return;
    }
    if (!shown.length) {
      grid.replaceChildren(emptyState('search', '没有找到匹配的设备', '试试搜索设备名、备注或设备 ID'));
      return;
    }
    grid.replaceChildren(...shown.map(deviceCard));
  }
  function emptyState(pic, title, text, button, action) {
    return h('div', { class: 'empty' }, icon(pic, 'empty-pic'), h('div', { class: 'empty-title', text: title }),
      h('div', { class: 'empty-text', text }), button ? h('button', { type: 'button', class: 'btn primary', text: button, onclick: action }) : null);
  }
  function deviceCard(d) {
    const title = deviceTitle(d);
    const sub = d.remark && d.name ? str(d.name) + ' · ' + platformName(d.platform) : platformName(d.platform);
    const presence = presenceOf(d);
    const status = presence === true ? '在线' : presence === false ? '离线' : '状态未知';
    const card = h('div', { class: 'device-card', 'data-id': str(d.id) },
      h('div', { class: 'dc-top' }, platformIcon(d.platform),
        h('div', { class: 'dc-head' }, h('div', { class: 'dc-title', title, text: title }),
          h('div', { class: 'dc-id' }, h('span', { text: fmtId(d.id) }),
            d.savedPassword === true ? h('span', { class: 'lock', title: '已记住密码，连接时自动验证（可在「更多」里清除）' }, icon('lock')) : null),
          h('div', { class: 'dc-sub', text: sub })),
        h('div', { class: 'dc-actions' },
          h('button', { type: 'button', class: 'icon-btn star' + (d.favorite === true ? ' on' : ''), title: d.favorite === true ? '取消收藏' : '收藏', onclick: () => toggleFavorite(d) },
            icon(d.favorite === true ? 'starFilled' : 'star')),
          h('button', { type: 'button', class: 'icon-btn more', title: '更多', onclick: (e) => openDeviceMenu(e.currentTarget, d) }, icon('more')))),
      h('div', { class: 'dc-foot' }, h('span', { class: 'dot ' + (presence === true ? 'green' : 'grey') }),
        h('span', { class: 'dc-status', text: status + ' · ' + relTime(d.lastConnectedAt) }),
        h('button', { type: 'button', class: 'btn primary small', text: '连接', onclick: () => doConnect(str(d.id)) })));
    card.addEventListener('dblclick', (e) => { if (!e.target.closest('button')) doConnect(str(d.id)); });
    return card;
  }
  async function toggleFavorite(d) {
    const v = d.favorite !== true;
    if ((await safe(api.setDeviceFavorite(d.id, v))) === FAIL) return;
    toast(v ? '已加入收藏' : '已取消收藏');
    loadDevices();
  }
  function openDeviceMenu(anchor, d) {
    openPopover(anchor, (el) => el.append(buildMenu([
      { icon: 'remote', text: '连接', action: () => doConnect(str(d.id)) },
      { icon: 'edit', text: '修改备注', action: () => remarkDialog(d) },
      { icon: 'copy', text: '复制设备 ID', action: async () => { if ((await safe(api.copyText(fmtId(d.id)))) !== FAIL) toast('设备 ID 已复制'); } },
      d.savedPassword === true ? { icon: 'lock', text: '清除保存的密码', action: async () => {
        if ((await safe(api.clearDevicePassword(d.id))) === FAIL) return;
        toast('已清除保存的密码，下次连接需要重新输入');
        loadDevices();
      } } : null,
      'sep',
      { icon: 'trash', text: '删除记录', danger: true, action: () => removeDialog(d) },
    ])), { alignRight: true, width: 200 });
  }
  function remarkDialog(d) {
    const input = h('input', { type: 'text', maxlength: 40, placeholder: '例如：家里的电脑', id: 'remark-input' });
    input.value = str(d.remark);
    const help = '设备 ' + fmtId(d.id) + (d.name ? '（' + str(d.name) + '）' : '') + '，备注只保存在本机';
    const entry = openModal({
      title: '修改备注',
      body: h('div', { class: 'form' }, h('label', { class: 'field-label', text: '备注名' }), input, h('p', { class: 'help', text: help })),
      buttons: [{ text: '取消' }, { text: '保存', kind: 'primary', action: async () => {
        if ((await safe(api.setDeviceRemark(d.id, input.value.trim()))) === FAIL) return false;
        toast('备注已保存');
        loadDevices();
        return true;
      } }],
    });
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); clickPrimary(entry); } });
  }
  function removeDialog(d) {
    openModal({
      title: '删除设备记录',
      body: h('p', { text: '确定从设备列表中删除「' + deviceTitle(d) + '」（' + fmtId(d.id) + '）吗？删除后可通过设备 ID 重新连接。' }),
      buttons: [{ text: '取消' }, { text: '删除', kind: 'danger', action: async () => {
        if ((await safe(api.removeDevice(d.id))) === FAIL) return false;
        toast('已删除设备记录');
        loadDevices();
        return true;
      } }],
    });
  }

  // ---- view "本机" ----------------------------------------------------------------------------

  function tag(text, color, withCheck) {
    return h('span', { class: 'tag ' + color }, withCheck ? icon('check') : null, text);
  }
  function row(label, ...value) {
    return h('div', { class: 'info-row' }, h('div', { class: 'info-label', text: label }), h('div', { class: 'info-value' }, ...value));
  }
  function renderLocal() {
    const root = $('page-local');
    const s = state || {};
    const name = str(s.deviceName);
    let nameBlock;
    if (editingName) {
      const input = h('input', { type: 'text', maxlength: 40, id: 'name-input' });
      input.value = name;
      const save = async () => {
        const text = input.value.trim();
        if (!text) { input.classList.add('invalid'); toast('设备名不能为空', 'err'); return; }
        editingName = false;
        renderLocal();
        if ((await safe(api.setSettings({ deviceName: text }))) !== FAIL) toast('设备名已修改');
      };
      const cancel = () => { editingName = false; renderLocal(); };
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); save(); }
        if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); cancel(); }
      });
      nameBlock = h('div', { class: 'name-edit' }, input, h('button', { type: 'button', class: 'btn primary small', text: '保存', onclick: save }),
        h('button', { type: 'button', class: 'btn small', text: '取消', onclick: cancel }));
      setTimeout(() => { input.focus(); input.select(); }, 0);
    } else {
      nameBlock = h('div', { class: 'name-line' }, h('span', { class: 'local-name', text: name || '未命名设备' }),
        h('button', { type: 'button', class: 'icon-btn', id: 'btn-edit-name', title: '修改设备名', onclick: () => { editingName = true; renderLocal(); } }, icon('edit')));
    }
    const nameCard = h('div', { class: 'card name-card' }, h('div', { class: 'avatar' }, platformIcon(s.platform)),
      h('div', {}, nameBlock, h('div', { class: 'muted', text: '伙伴连接你时会看到这个名字' })));

    const serverTags = [s.online ? tag('已连接', 'green') : tag('连接中…', 'orange'),
      h('span', { class: 'server-url', title: str(s.serverUrl), text: str(s.serverUrl) })];
    if (s.serverSecure) serverTags.push(h('span', { class: 'tag green', title: '信令经 wss://（TLS）加密传输', text: '已加密' }));
    if (s.serverInsecure) serverTags.push(h('span', { class: 'tag orange', title: 'ws:// 是明文连接，建议服务器配置 TLS 后改用 wss://', text: '未加密' }));
    if (s.serverUrlLocked) serverTags.push(h('span', { class: 'muted', text: '（由环境变量 MOLVEX_SERVER 锁定）' }));
    const allow = switchEl(Boolean(s.allowRemote), (v) => setAllow(v));
    const infoCard = h('div', { class: 'card' }, h('div', { class: 'card-title', text: '设备信息' }),
      row('设备 ID', s.deviceId
        ? [h('span', { class: 'mono', text: fmtId(s.deviceId) }), h('button', { type: 'button', class: 'icon-btn', title: '复制设备 ID', onclick: copyId }, icon('copy'))]
        : h('span', { class: 'muted', text: '尚未分配' })),
      row('操作系统', platformName(s.platform)),
      row('应用版本', 'Molvex远程 v' + (str(s.version) || '0.0.0')),
      row('信令服务器', ...serverTags),
      row('允许远程协助', allow, h('span', { class: 'muted', text: s.allowRemote ? '伙伴可凭设备 ID 和验证码连接本机' : '已关闭，任何人都无法连接本机' })));

    const permCard = h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('div', { class: 'card-title', text: '系统权限' }),
      h('button', { type: 'button', class: 'btn small', text: '检查权限', onclick: async () => { await checkPerms(); toast('权限状态已更新', 'info'); } })));
    if (api.platform === 'mac') {
      const screenTag = !perms ? tag('未知', 'grey') : perms.screen === 'granted' ? tag('已授权', 'green', true) : tag(SCREEN_TEXTS[perms.screen] || '未知', 'red');
      const axTag = !perms ? tag('未知', 'grey') : perms.accessibility === true ? tag('已授权', 'green', true) : tag('未授权', 'red');
      permCard.append(
        row('屏幕录制', screenTag, perms && perms.screen !== 'granted' ? h('button', { type: 'button', class: 'btn small', text: '去授权', onclick: () => openPerm('screen') }) : null, h('span', { class: 'muted', text: '伙伴查看本机画面需要' })),
        row('辅助功能', axTag, perms && perms.accessibility !== true ? h('button', { type: 'button', class: 'btn small', text: '去授权', onclick: () => openPerm('accessibility') }) : null, h('span', { class: 'muted', text: '伙伴操作鼠标键盘需要' })));
    } else {
      // X11 grants nothing: what a partner can do follows from the display's MIT-SHM and XTEST.
      const x11Row = (label, ok, okNote, missingNote) => row(label,
        !perms ? tag('未知', 'grey') : ok ? tag('可用', 'green', true) : tag('不可用', 'red'),
        h('span', { class: 'muted', text: !perms ? '无法读取本机显示的能力' : ok ? okNote : missingNote }));
      permCard.append(
        x11Row('屏幕共享', perms && perms.screen === 'granted', 'X 显示支持 MIT-SHM，伙伴可以查看本机画面',
          '当前 X 显示不支持 MIT-SHM 共享内存，伙伴无法查看本机画面'),
        x11Row('远程控制', perms && perms.accessibility === true, 'X 显示支持 XTEST，伙伴可以操作鼠标键盘',
          '当前 X 显示缺少 XTEST 扩展，伙伴只能查看画面，无法操作鼠标键盘'));
    }

    const sessions = sessionsOf(s);
    const sessCard = h('div', { class: 'card' }, h('div', { class: 'card-title', text: '当前会话' }));
    if (!sessions.length) sessCard.append(h('div', { class: 'muted', text: '当前没有进行中的远程会话' }));
    for (const sess of sessions) {
      sessCard.append(h('div', { class: 'session-row' },
        sess.role === 'host' ? tag('被控制', 'orange') : tag('控制中', 'green'),
        h('span', { class: 'sess-name', text: str(sess.peerName) || '未知设备' }),
        h('span', { class: 'mono muted', text: fmtId(sess.peerId) }),
        h('span', { class: 'mono duration', 'data-started': String(Number(sess.startedAt) || 0), text: duration(Date.now() - (Number(sess.startedAt) || Date.now())) })));
    }
    root.replaceChildren(nameCard, infoCard, permCard, sessCard);
  }
  function tickDurations() {
    for (const el of document.querySelectorAll('#page-local .duration')) {
      const started = Number(el.dataset.started) || Date.now();
      el.textContent = duration(Date.now() - started);
    }
  }
  async function copyId() {
    if (!state || !state.deviceId) { toast('设备 ID 尚未分配', 'err'); return; }
    if ((await safe(api.copyText(fmtId(state.deviceId)))) !== FAIL) toast('设备 ID 已复制');
  }

  // ---- top-bar panels ------------------------------------------------------------------------

  function openSessionsPanel(anchor) {
    const draw = (el) => {
      const list = sessionsOf(state);
      const rows = list.map((sess) => {
        const name = str(sess.peerName) || '未知设备';
        return h('div', { class: 'panel-row' }, icon(sess.role === 'host' ? 'into' : 'outof'),
          h('div', {}, h('div', { text: sess.role === 'host' ? name + ' 正在控制本机' : '正在控制 ' + name }),
            h('div', { class: 'muted', text: fmtId(sess.peerId) + ' · 已持续 ' + duration(Date.now() - (Number(sess.startedAt) || Date.now())) })));
      });
      el.replaceChildren(h('div', { class: 'panel-head' }, h('b', { text: '远程会话' }), h('span', { class: 'muted', text: list.length ? list.length + ' 个进行中' : '' })),
        ...(rows.length ? rows : [h('div', { class: 'panel-empty', text: '暂无进行中的远程会话' })]));
    };
    const el = openPopover(anchor, draw, { alignRight: true, width: 300, cls: 'panel' });
    if (el) setTimer('popover-tick', () => { if (popover && popover.el === el) draw(el); }, 1000, true);
  }

  function noticeList() {
    const controllerTimes = notices.filter((n) => n.kind === 'controller').map((n) => n.ts);
    const recent = devices.filter((d) => d.lastConnectedAt).sort((a, b) => b.lastConnectedAt - a.lastConnectedAt).slice(0, 6)
      .filter((d) => !controllerTimes.some((t) => Math.abs(t - d.lastConnectedAt) <= 120000))
      .map((d) => ({ ts: d.lastConnectedAt, kind: 'recent', text: '连接了设备 ' + deviceTitle(d) + '（' + fmtId(d.id) + '）', read: true }));
    return notices.concat(recent).sort((a, b) => (b.ts || 0) - (a.ts || 0)).slice(0, 30);
  }
  function markAllRead() {
    if (!notices.some((n) => !n.read)) return;
    notices = notices.map((n) => ({ ...n, read: true }));
    saveNotices();
    renderBadges();
  }
  function openNoticesPanel(anchor) {
    const draw = (el) => {
      const list = noticeList();
      const kindIcon = { host: 'into', controller: 'outof', recent: 'outof', end: 'power' };
      el.replaceChildren(h('div', { class: 'panel-head' }, h('b', { text: '通知' }),
        h('button', { type: 'button', class: 'link', text: '全部已读', onclick: () => { markAllRead(); draw(el); } })),
      ...(list.length ? list.map((n) => h('div', { class: 'panel-row' + (n.read ? '' : ' unread') }, icon(kindIcon[n.kind] || 'bell'),
        h('div', { class: 'grow' }, h('div', { class: 'notice-text', text: str(n.text) }), h('div', { class: 'muted', text: relTime(n.ts) })),
        n.read ? null : h('span', { class: 'dot red small' })))
        : [h('div', { class: 'panel-empty', text: '暂无通知' })]));
    };
    openPopover(anchor, draw, { alignRight: true, width: 340, cls: 'panel', onClose: markAllRead });
  }
  function openAccountPanel(anchor) {
    const s = state || {};
    openPopover(anchor, (el) => el.append(
      h('div', { class: 'account' }, h('div', { class: 'avatar' }, platformIcon(s.platform)),
        h('div', {}, h('b', { text: str(s.deviceName) || '本机' }),
          h('div', { class: 'muted', text: '设备 ID ' + (s.deviceId ? fmtId(s.deviceId) : '分配中…') + ' · ' + platformName(s.platform) }))),
      h('p', { class: 'muted note', text: 'Molvex远程无需注册登录，设备 ID 就是这台电脑的身份。设备列表和收藏只保存在本机。' }),
      buildMenu([
        { icon: 'info', text: '本机设备信息', action: () => setPage('local') },
        { icon: 'copy', text: '复制设备 ID', action: copyId },
      ])), { alignRight: true, width: 300, cls: 'panel' });
  }
  function openMainMenu(anchor) {
    openPopover(anchor, (el) => el.append(buildMenu([
      { icon: 'settings', text: '设置', action: settingsDialog },
      { icon: 'info', text: '关于Molvex远程', action: aboutDialog },
      typeof api.checkUpdate === 'function' ? { icon: 'download', text: '检查更新', action: checkUpdateAction } : null,
      { icon: 'shield', text: '检查权限', action: checkPermsAction },
      'sep',
      { icon: 'power', text: '退出', danger: true, action: quitDialog },
    ])), { alignRight: true, width: 200 });
  }

  function aboutBlock() {
    const version = str(state && state.version) || '0.0.0';
    return h('div', { class: 'about' }, icon('logo', 'about-logo'),
      h('div', { class: 'about-name', text: (EDITION ? APP_NAME : 'Molvex远程') + ' Molvex' }),
      h('div', { class: 'muted', text: '版本 v' + version + ' · 支持 Linux（X11）' }),
      h('div', { class: 'muted', text: '点对点加密传输画面，服务器只负责牵线，不保存验证码。' }));
  }
  function aboutDialog() {
    openModal({ title: '关于', body: aboutBlock(), buttons: [{ text: '好的', kind: 'primary' }] });
  }
  function quitDialog() {
    const active = sessionsOf(state).length > 0;
    openModal({
      title: '退出Molvex远程',
      body: h('p', { text: '退出后伙伴将无法再远程连接这台电脑' + (active ? '，当前进行中的会话也会断开' : '') + '。确定退出吗？' }),
      buttons: [{ text: '取消' }, { text: '退出', kind: 'danger', action: async () => {
        if (typeof api.quit === 'function') await safe(api.quit()); else window.close();
      } }],
    });
  }

  // ---- settings dialog -----------------------------------------------------------------------

  function settingsDialog() {
    const s = state || {};
    const name = h('input', { type: 'text', maxlength: 40, id: 'set-name' });
    name.value = str(s.deviceName);
    const server = h('input', { type: 'text', spellcheck: 'false', id: 'set-server', placeholder: 'wss://signal.example.com', disabled: Boolean(s.serverUrlLocked) });
    server.value = str(s.serverUrl);
    let serverHelp = '支持 wss://（TLS 加密，公网服务器推荐，例如 wss://signal.example.com）和 ws://（明文，仅建议在本机或局域网使用）；设置了环境变量 MOLVEX_SERVER 时以它为准。';
    if (s.serverUrlLocked) serverHelp = '服务器地址已由环境变量 MOLVEX_SERVER 锁定为 ' + str(s.serverUrl) + '，此处无法修改';
    else if (s.serverInsecure) serverHelp = '当前为 ws:// 明文连接（非本机/局域网地址），建议服务器配置 TLS 后改用 wss://';
    let quality = QUALITY_LABELS[s.defaultQuality] ? s.defaultQuality : 'balanced';
    const seg = h('div', { class: 'pill-group segmented', id: 'set-quality' });
    const drawSeg = () => seg.replaceChildren(...Object.keys(QUALITY_LABELS).map((q) => h('button', {
      type: 'button', class: 'seg' + (q === quality ? ' on' : ''), 'data-q': q, text: QUALITY_LABELS[q],
      onclick: () => { quality = q; drawSeg(); },
    })));
    drawSeg();
    const launch = switchEl(Boolean(s.launchAtLogin), () => {});
    launch.id = 'set-launch';
    const auto = switchEl(s.updateAutoCheck !== false, () => {});
    auto.id = 'set-auto';
    const err = h('div', { class: 'form-error', id: 'set-error' });
    const body = h('div', { class: 'form' },
      h('label', { class: 'field-label', text: '设备名称' }), name, h('p', { class: 'help', text: '伙伴连接你时看到的名字' }),
      h('label', { class: 'field-label', text: '信令服务器地址' }), server, h('p', { class: 'help', id: 'set-server-help', text: serverHelp }),
      h('label', { class: 'field-label', text: '默认画质' }), seg,
      h('div', { class: 'switch-line' }, h('span', { class: 'field-label', text: '开机自动启动' }), launch),
      h('p', { class: 'help', text: '登录系统后在后台运行，随时可被协助' }),
      h('div', { class: 'switch-line' }, h('span', { class: 'field-label', text: '自动检查更新' }), auto),
      h('p', { class: 'help', text: '启动后和每隔 12 小时看一下官网有没有新版本，有就在主界面提醒（只读取版本号，不上传任何信息）。菜单里的「检查更新」随时可用' }),
      err, h('div', { class: 'about-box' }, aboutBlock()));
    const fail = (text, input) => { err.textContent = text; input.classList.add('invalid'); return false; };
    for (const input of [name, server]) input.addEventListener('input', () => { input.classList.remove('invalid'); err.textContent = ''; });
    openModal({
      title: '设置', body, wide: true,
      buttons: [{ text: '取消' }, { text: '保存', kind: 'primary', action: async () => {
        const n = name.value.trim();
        const url = server.value.trim();
        if (!n) return fail('设备名称不能为空', name);
        if (!/^wss?:\/\/[^\s/]/i.test(url)) return fail('服务器地址需以 ws:// 或 wss:// 开头', server);
        const cur = state || {};
        const partial = {};
        if (n !== str(cur.deviceName)) partial.deviceName = n;
        if (url !== str(cur.serverUrl)) partial.serverUrl = url;
        const launchOn = launch.querySelector('input').checked;
        if (launchOn !== Boolean(cur.launchAtLogin)) partial.launchAtLogin = launchOn;
        if (quality !== cur.defaultQuality) partial.defaultQuality = quality;
        const autoOn = auto.querySelector('input').checked;
        if (autoOn !== (cur.updateAutoCheck !== false)) partial.updateAutoCheck = autoOn;
        if (Object.keys(partial).length && (await safe(api.setSettings(partial))) === FAIL) return false;
        toast('设置已保存');
        return true;
      } }],
    });
  }

  // ---- update notice -------------------------------------------------------------------------

  function onUpdateMsg(m) {
    if (!m || typeof m !== 'object') return;
    if (m.status === 'available' && m.info) {
      updateInfo = m.info;
      if (m.manual) { updateDismissed = ''; $('content').scrollTop = 0; }
      renderUpdate();
    } else if (m.status === 'latest' && m.manual) {
      updateInfo = null;
      renderUpdate();
      toast('已是最新版本' + (m.current ? '（v' + str(m.current) + '）' : ''));
    } else if (m.status === 'error' && m.manual) {
      toast('检查更新失败，请检查网络后再试', 'err');
    }
  }
  function renderUpdate() {
    const banner = $('update-banner');
    const info = updateInfo;
    const show = Boolean(info && info.version) && str(info.version) !== updateDismissed;
    banner.hidden = !show;
    if (!show) { banner.replaceChildren(); return; }
    const notes = Array.isArray(info.notes) ? info.notes.slice(0, 3) : [];
    banner.replaceChildren(icon('download', 'update-icon'),
      h('div', { class: 'update-main' },
        h('div', {}, h('b', { text: APP_NAME + ' v' + str(info.version) + ' 已发布' }),
          info.current ? h('span', { class: 'muted', text: ' 当前 v' + str(info.current) }) : null),
        notes.length ? h('ul', { class: 'notes' }, ...notes.map((n) => h('li', { text: str(n) }))) : null,
        h('div', { class: 'update-actions' },
          h('button', { type: 'button', class: 'btn primary small', id: 'upd-download', text: '下载更新', title: info.hasDownload === false ? '打开下载页' : null, onclick: () => onUpdateAction('download') }),
          h('button', { type: 'button', class: 'btn small', id: 'upd-page', text: '更新内容', onclick: () => onUpdateAction('page') }),
          h('button', { type: 'button', class: 'link muted', id: 'upd-skip', text: '跳过此版本', onclick: () => onUpdateAction('skip') }))),
      h('button', { type: 'button', class: 'icon-btn', id: 'upd-close', title: '暂时关闭', onclick: () => onUpdateAction('close') }, icon('close')));
  }
  async function onUpdateAction(what) {
    const info = updateInfo;
    if (!info) return;
    if (what === 'download' || what === 'page') {
      await safe(api.openUpdate(what), '无法打开浏览器，请稍后再试');
    } else if (what === 'skip') {
      if ((await safe(api.skipUpdate(info.version))) === FAIL) return;
      updateInfo = null;
      renderUpdate();
      toast('已跳过 v' + str(info.version) + '，有更新的版本时会再提醒', 'info');
    } else if (what === 'close') {
      updateDismissed = str(info.version);
      renderUpdate();
    }
  }
  async function checkUpdateAction() {
    if (updateChecking) return;
    updateChecking = true;
    const note = toast('正在检查更新…', 'info');
    try {
      await api.checkUpdate();
    } catch (e) {
      toast('检查更新失败，请检查网络后再试', 'err');
    } finally {
      updateChecking = false;
      removeToast(note);
    }
  }

  // ---- preview outside the program -----------------------------------------------------------

  function createMock() {
    const q = (k) => params.get(k);
    const now = Date.now();
    const listeners = { state: [], update: [] };
    const mockState = {
      deviceId: '482913765', deviceName: '预览设备', platform: q('platform') || 'linux', online: q('offline') === null,
      serverUrl: 'wss://signal.example.com', serverUrlLocked: false, serverInsecure: false, serverSecure: true, serverError: null,
      allowRemote: q('allow') !== '0', verifyMode: 'temp', tempCode: 'k7m2p9qa', hasFixedPassword: false,
      refreshAfterSession: true, requireConfirm: false, launchAtLogin: false, defaultQuality: 'balanced', updateAutoCheck: true,
      activeSessions: q('sessions') ? [{ connId: 'p1', role: 'host', peerId: '111222333', peerName: '示例伙伴', startedAt: now - 65000 }] : [],
      hostLockedUntil: 0, version: '0.2.3',
    };
    const mockDevices = q('empty') !== null ? [] : [
      { id: '111222333', name: '办公室电脑', platform: 'win', remark: '', favorite: true, lastConnectedAt: now - 3600e3, savedPassword: true, online: true },
      { id: '444555666', name: 'MacBook', platform: 'mac', remark: '家里', favorite: false, lastConnectedAt: now - 86400e3 * 3, savedPassword: false, online: false },
      { id: '777888999', name: '服务器', platform: 'linux', remark: '', favorite: false, lastConnectedAt: 0, savedPassword: false, online: null },
    ];
    const publish = () => setTimeout(() => listeners.state.forEach((cb) => cb(JSON.parse(JSON.stringify(mockState)))), 0);
    const ok = (v = null) => Promise.resolve(v);
    const sub = (list) => (cb) => { list.push(cb); return () => list.splice(list.indexOf(cb), 1); };
    const update = q('update') ? { version: '0.3.0', current: '0.2.3', date: '2026-12-01', notes: ['预览：新的更新说明'], hasDownload: true } : null;
    return {
      platform: mockState.platform, appName: 'Molvex远程' + (q('edition') ? ' ' + q('edition') : ''),
      getState: () => ok(JSON.parse(JSON.stringify(mockState))), onState: sub(listeners.state), onToast: () => () => {},
      setAllowRemote: (v) => { mockState.allowRemote = v === true; publish(); return ok(); },
      setVerifyMode: (v) => { mockState.verifyMode = v; publish(); return ok(); },
      refreshTempCode: () => { mockState.tempCode = Math.random().toString(36).slice(2, 10); publish(); return ok(); },
      setFixedPassword: (v) => { mockState.hasFixedPassword = v !== ''; publish(); return ok({ ok: true }); },
      unlockKeyring: () => { mockState.fixedPasswordUnavailable = false; publish(); return ok({ ok: true }); },
      setSettings: (p) => { Object.assign(mockState, p); publish(); return ok(); },
      connect: () => ok({ ok: true }), getDevices: () => ok(mockDevices.slice()),
      setDeviceFavorite: (id, v) => { mockDevices.forEach((d) => { if (d.id === id) d.favorite = v; }); return ok(); },
      setDeviceRemark: (id, v) => { mockDevices.forEach((d) => { if (d.id === id) d.remark = v; }); return ok(); },
      removeDevice: (id) => { const i = mockDevices.findIndex((d) => d.id === id); if (i >= 0) mockDevices.splice(i, 1); return ok(); },
      clearDevicePassword: () => ok(true), copyText: () => ok(), openExternal: () => ok(),
      checkPermissions: () => ok(q('perm') === 'missing' ? { screen: 'denied', accessibility: false } : { screen: 'granted', accessibility: true }),
      openPermissionSettings: () => ok(), quit: () => ok(),
      getUpdate: () => ok(update), checkUpdate: () => ok(null), skipUpdate: () => ok(), openUpdate: () => ok(),
      onUpdate: sub(listeners.update),
    };
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
