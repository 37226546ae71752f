// The main window's page, the view "本机": this device's sessions, permissions and details.
(window.__molvexAppParts = window.__molvexAppParts || []).push(function (app) {
  'use strict';
  const { S, D, L, $, FAIL, SCREEN_TEXTS, duration, fmtId, h, icon, platformIcon, platformName,
    safe, sessionsOf, str, switchEl, toast } = app;

  // ---- view "本机" ----------------------------------------------------------------------------

  function tag(text, color, withCheck) {
    return h('span', { class: 'tag ' + color }, withCheck ? icon('check') : null, text);
  }
  function row(label, ...value) {
    return h('div', { class: 'info-row' }, h('div', { class: 'info-label', text: label }), h('div', { class: 'info-value' }, ...value));
  }
  function renderLocal() {
    const root = $('page-local');
    const s = S.state || {};
    const name = str(s.deviceName);
    let nameBlock;
    if (S.editingName) {
      const input = h('input', { type: 'text', maxlength: 40, id: 'name-input' });
      input.value = name;
      const save = async () => {
        const text = input.value.trim();
        if (!text) { input.classList.add('invalid'); toast('设备名不能为空', 'err'); return; }
        S.editingName = false;
        renderLocal();
        if ((await safe(S.api.setSettings({ deviceName: text }))) !== FAIL) toast('设备名已修改');
      };
      const cancel = () => { S.editingName = false; renderLocal(); };
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); save(); }
        if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); cancel(); }
      });
      nameBlock = h('div', { class: 'name-edit' }, input, h('button', { type: 'button', class: 'btn primary small', text: '保存', onclick: save }),
        h('button', { type: 'button', class: 'btn small', text: '取消', onclick: cancel }));
      setTimeout(() => { input.focus(); input.select(); }, 0);
    } else {
      nameBlock = h('div', { class: 'name-line' }, h('span', { class: 'local-name', text: name || '未命名设备' }),
        h('button', { type: 'button', class: 'icon-btn', id: 'btn-edit-name', title: '修改设备名', onclick: () => { S.editingName = true; renderLocal(); } }, icon('edit')));
    }
    const nameCard = h('div', { class: 'card name-card' }, h('div', { class: 'avatar' }, platformIcon(s.platform)),
      h('div', {}, nameBlock, h('div', { class: 'muted', text: '伙伴连接你时会看到这个名字' })));

    const serverTags = [s.online ? tag('已连接', 'green') : tag('连接中…', 'orange'),
      h('span', { class: 'server-url', title: str(s.serverUrl), text: str(s.serverUrl) })];
    if (s.serverSecure) serverTags.push(h('span', { class: 'tag green', title: '信令经 wss://（TLS）加密传输', text: '已加密' }));
    if (s.serverInsecure) serverTags.push(h('span', { class: 'tag orange', title: 'ws:// 是明文连接，建议服务器配置 TLS 后改用 wss://', text: '未加密' }));
    if (s.serverUrlLocked) serverTags.push(h('span', { class: 'muted', text: '（由环境变量 MOLVEX_SERVER 锁定）' }));
    const allow = switchEl(Boolean(s.allowRemote), (v) => D.setAllow(v));
    const infoCard = h('div', { class: 'card' }, h('div', { class: 'card-title', text: '设备信息' }),
      row('设备 ID', s.deviceId
        ? [h('span', { class: 'mono', text: fmtId(s.deviceId) }), h('button', { type: 'button', class: 'icon-btn', title: '复制设备 ID', onclick: copyId }, icon('copy'))]
        : h('span', { class: 'muted', text: '尚未分配' })),
      row('操作系统', platformName(s.platform)),
      row('应用版本', 'Molvex远程 v' + (str(s.version) || '0.0.0')),
      row('信令服务器', ...serverTags),
      row('允许远程协助', allow, h('span', { class: 'muted', text: s.allowRemote ? '伙伴可凭设备 ID 和验证码连接本机' : '已关闭，任何人都无法连接本机' })));

    const permCard = h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('div', { class: 'card-title', text: '系统权限' }),
      h('button', { type: 'button', class: 'btn small', text: '检查权限', onclick: async () => { await D.checkPerms(); toast('权限状态已更新', 'info'); } })));
    if (S.api.platform === 'mac') {
      const screenTag = !S.perms ? tag('未知', 'grey') : S.perms.screen === 'granted' ? tag('已授权', 'green', true) : tag(SCREEN_TEXTS[S.perms.screen] || '未知', 'red');
      const axTag = !S.perms ? tag('未知', 'grey') : S.perms.accessibility === true ? tag('已授权', 'green', true) : tag('未授权', 'red');
      permCard.append(
        row('屏幕录制', screenTag, S.perms && S.perms.screen !== 'granted' ? h('button', { type: 'button', class: 'btn small', text: '去授权', onclick: () => D.openPerm('screen') }) : null, h('span', { class: 'muted', text: '伙伴查看本机画面需要' })),
        row('辅助功能', axTag, S.perms && S.perms.accessibility !== true ? h('button', { type: 'button', class: 'btn small', text: '去授权', onclick: () => D.openPerm('accessibility') }) : null, h('span', { class: 'muted', text: '伙伴操作鼠标键盘需要' })));
    } else {
      // X11 grants nothing: what a partner can do follows from the display's MIT-SHM and XTEST.
      const x11Row = (label, ok, okNote, missingNote) => row(label,
        !S.perms ? tag('未知', 'grey') : ok ? tag('可用', 'green', true) : tag('不可用', 'red'),
        h('span', { class: 'muted', text: !S.perms ? '无法读取本机显示的能力' : ok ? okNote : missingNote }));
      permCard.append(
        x11Row('屏幕共享', S.perms && S.perms.screen === 'granted', 'X 显示支持 MIT-SHM，伙伴可以查看本机画面',
          '当前 X 显示不支持 MIT-SHM 共享内存，伙伴无法查看本机画面'),
        x11Row('远程控制', S.perms && S.perms.accessibility === true, 'X 显示支持 XTEST，伙伴可以操作鼠标键盘',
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
    if (!S.state || !S.state.deviceId) { toast('设备 ID 尚未分配', 'err'); return; }
    if ((await safe(S.api.copyText(fmtId(S.state.deviceId)))) !== FAIL) toast('设备 ID 已复制');
  }

  Object.assign(L, { copyId, renderLocal, tickDurations });
});
