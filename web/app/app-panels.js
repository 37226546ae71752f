// The main window's page, the top bar's panels and what hangs off them: sessions, notices, the
// account and main menus, the settings dialog, the update notice, and the sample interface that
// stands in for the native side in a browser preview.
(window.__molvexAppParts = window.__molvexAppParts || []).push(function (app) {
  'use strict';
  const { S, D, L, T, $, FAIL, QUALITY_LABELS, buildMenu, deviceTitle, duration, fmtId, h, icon,
    openModal, openPopover, params, platformIcon, platformName, relTime, removeToast, renderBadges,
    safe, saveNotices, sessionsOf, setPage, setTimer, str, switchEl, toast } = app;

  // ---- top-bar panels ------------------------------------------------------------------------

  function openSessionsPanel(anchor) {
    const draw = (el) => {
      const list = sessionsOf(S.state);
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
    if (el) setTimer('popover-tick', () => { if (S.popover && S.popover.el === el) draw(el); }, 1000, true);
  }

  function noticeList() {
    const controllerTimes = S.notices.filter((n) => n.kind === 'controller').map((n) => n.ts);
    const recent = S.devices.filter((d) => d.lastConnectedAt).sort((a, b) => b.lastConnectedAt - a.lastConnectedAt).slice(0, 6)
      .filter((d) => !controllerTimes.some((t) => Math.abs(t - d.lastConnectedAt) <= 120000))
      .map((d) => ({ ts: d.lastConnectedAt, kind: 'recent', text: '连接了设备 ' + deviceTitle(d) + '（' + fmtId(d.id) + '）', read: true }));
    return S.notices.concat(recent).sort((a, b) => (b.ts || 0) - (a.ts || 0)).slice(0, 30);
  }
  function markAllRead() {
    if (!S.notices.some((n) => !n.read)) return;
    S.notices = S.notices.map((n) => ({ ...n, read: true }));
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
    const s = S.state || {};
    openPopover(anchor, (el) => el.append(
      h('div', { class: 'account' }, h('div', { class: 'avatar' }, platformIcon(s.platform)),
        h('div', {}, h('b', { text: str(s.deviceName) || '本机' }),
          h('div', { class: 'muted', text: '设备 ID ' + (s.deviceId ? fmtId(s.deviceId) : '分配中…') + ' · ' + platformName(s.platform) }))),
      h('p', { class: 'muted note', text: 'Molvex远程无需注册登录，设备 ID 就是这台电脑的身份。设备列表和收藏只保存在本机。' }),
      buildMenu([
        { icon: 'info', text: '本机设备信息', action: () => setPage('local') },
        { icon: 'copy', text: '复制设备 ID', action: L.copyId },
      ])), { alignRight: true, width: 300, cls: 'panel' });
  }
  function openMainMenu(anchor) {
    openPopover(anchor, (el) => el.append(buildMenu([
      { icon: 'settings', text: '设置', action: settingsDialog },
      { icon: 'info', text: '关于Molvex远程', action: aboutDialog },
      typeof S.api.checkUpdate === 'function' ? { icon: 'download', text: '检查更新', action: checkUpdateAction } : null,
      { icon: 'shield', text: '检查权限', action: D.checkPermsAction },
      'sep',
      { icon: 'power', text: '退出', danger: true, action: quitDialog },
    ])), { alignRight: true, width: 200 });
  }

  function aboutBlock() {
    const version = str(S.state && S.state.version) || '0.0.0';
    return h('div', { class: 'about' }, icon('logo', 'about-logo'),
      h('div', { class: 'about-name', text: (S.EDITION ? S.APP_NAME : 'Molvex远程') + ' Molvex' }),
      h('div', { class: 'muted', text: '版本 v' + version + ' · 支持 Linux（X11）' }),
      h('div', { class: 'muted', text: '点对点加密传输画面，服务器只负责牵线，不保存验证码。' }));
  }
  function aboutDialog() {
    openModal({ title: '关于', body: aboutBlock(), buttons: [{ text: '好的', kind: 'primary' }] });
  }
  function quitDialog() {
    const active = sessionsOf(S.state).length > 0;
    openModal({
      title: '退出Molvex远程',
      body: h('p', { text: '退出后伙伴将无法再远程连接这台电脑' + (active ? '，当前进行中的会话也会断开' : '') + '。确定退出吗？' }),
      buttons: [{ text: '取消' }, { text: '退出', kind: 'danger', action: async () => {
        if (typeof S.api.quit === 'function') await safe(S.api.quit()); else window.close();
      } }],
    });
  }

  // ---- settings dialog -----------------------------------------------------------------------

  // opts.focus "server": the address field takes the focus (the server bar's way here).
  function settingsDialog(opts = {}) {
    const s = S.state || {};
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
        const cur = S.state || {};
        const partial = {};
        if (n !== str(cur.deviceName)) partial.deviceName = n;
        if (url !== str(cur.serverUrl)) partial.serverUrl = url;
        const launchOn = launch.querySelector('input').checked;
        if (launchOn !== Boolean(cur.launchAtLogin)) partial.launchAtLogin = launchOn;
        if (quality !== cur.defaultQuality) partial.defaultQuality = quality;
        const autoOn = auto.querySelector('input').checked;
        if (autoOn !== (cur.updateAutoCheck !== false)) partial.updateAutoCheck = autoOn;
        if (Object.keys(partial).length && (await safe(S.api.setSettings(partial))) === FAIL) return false;
        toast('设置已保存');
        return true;
      } }],
    });
    if (opts.focus === 'server' && !server.disabled) { server.focus(); server.select(); }
  }

  // ---- update notice -------------------------------------------------------------------------

  function onUpdateMsg(m) {
    if (!m || typeof m !== 'object') return;
    if (m.status === 'available' && m.info) {
      S.updateInfo = m.info;
      if (m.manual) { S.updateDismissed = ''; $('content').scrollTop = 0; }
      renderUpdate();
    } else if (m.status === 'latest' && m.manual) {
      S.updateInfo = null;
      renderUpdate();
      toast('已是最新版本' + (m.current ? '（v' + str(m.current) + '）' : ''));
    } else if (m.status === 'error' && m.manual) {
      toast('检查更新失败，请检查网络后再试', 'err');
    }
  }
  function renderUpdate() {
    const banner = $('update-banner');
    const info = S.updateInfo;
    const show = Boolean(info && info.version) && str(info.version) !== S.updateDismissed;
    banner.hidden = !show;
    if (!show) { banner.replaceChildren(); return; }
    const notes = Array.isArray(info.notes) ? info.notes.slice(0, 3) : [];
    banner.replaceChildren(icon('download', 'update-icon'),
      h('div', { class: 'update-main' },
        h('div', {}, h('b', { text: S.APP_NAME + ' v' + str(info.version) + ' 已发布' }),
          info.current ? h('span', { class: 'muted', text: ' 当前 v' + str(info.current) }) : null),
        notes.length ? h('ul', { class: 'notes' }, ...notes.map((n) => h('li', { text: str(n) }))) : null,
        h('div', { class: 'update-actions' },
          h('button', { type: 'button', class: 'btn primary small', id: 'upd-download', text: '下载更新', title: info.hasDownload === false ? '打开下载页' : null, onclick: () => onUpdateAction('download') }),
          h('button', { type: 'button', class: 'btn small', id: 'upd-page', text: '更新内容', onclick: () => onUpdateAction('page') }),
          h('button', { type: 'button', class: 'link muted', id: 'upd-skip', text: '跳过此版本', onclick: () => onUpdateAction('skip') }))),
      h('button', { type: 'button', class: 'icon-btn', id: 'upd-close', title: '暂时关闭', onclick: () => onUpdateAction('close') }, icon('close')));
  }
  async function onUpdateAction(what) {
    const info = S.updateInfo;
    if (!info) return;
    if (what === 'download' || what === 'page') {
      await safe(S.api.openUpdate(what), '无法打开浏览器，请稍后再试');
    } else if (what === 'skip') {
      if ((await safe(S.api.skipUpdate(info.version))) === FAIL) return;
      S.updateInfo = null;
      renderUpdate();
      toast('已跳过 v' + str(info.version) + '，有更新的版本时会再提醒', 'info');
    } else if (what === 'close') {
      S.updateDismissed = str(info.version);
      renderUpdate();
    }
  }
  async function checkUpdateAction() {
    if (S.updateChecking) return;
    S.updateChecking = true;
    const note = toast('正在检查更新…', 'info');
    try {
      await S.api.checkUpdate();
    } catch (e) {
      toast('检查更新失败，请检查网络后再试', 'err');
    } finally {
      S.updateChecking = false;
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

  Object.assign(T, { createMock, onUpdateMsg, openAccountPanel, openMainMenu, openNoticesPanel, openSessionsPanel, renderUpdate, settingsDialog });
});
