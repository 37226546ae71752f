// The main window's page: this device and its verification, connecting to a partner, the device
// lists, notices, settings and the update notice. window.molvex is its one way to the native
// side. Every value from the native side, a peer or the device list is inserted as text.
// This file holds the page's state, start-up, the sidebar and the signalling server's trouble; the
// page kit (app-kit.js: icons, toasts, pop-overs, dialogs) and the part files app-*.js, loaded
// before it, hold the rest.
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

  // ---- DOM helpers (the shared kit): values become text nodes or attribute values, never markup

  const { h } = window.MolvexKit;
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

  const timers = window.MolvexKit.createTimers();
  function setTimer(name, fn, ms, repeat) {
    if (repeat) timers.every(name, ms, fn);
    else timers.after(name, ms, fn);
  }
  const clearTimer = timers.cancel;

  // The page kit (app-kit.js): icons, toasts, pop-overs and dialogs.
  const kit = window.__molvexAppKit({ S, $, setTimer, clearTimer, FAIL });
  delete window.__molvexAppKit;
  const { icon, platformIcon, toast, removeToast, errText, safe, closePopover, openPopover, buildMenu, switchEl, modals, openModal,
    clickPrimary } = kit;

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
