// The main window's page, the card "本设备" and the system permissions: this device's ID, its
// verification code and fixed password, the keyring's state and the permission bar.
(window.__molvexAppParts = window.__molvexAppParts || []).push(function (app) {
  'use strict';
  const { S, L, D, $, FAIL, MODE_LABELS, buildMenu, clickPrimary, errText, fmtId, h, icon,
    openModal, openPopover, pad2, renderServerBar, safe, setPage, setTimer, str, switchEl, toast } = app;

  // ---- card "本设备" ---------------------------------------------------------------------------

  function renderSelfCard() {
    const card = $('card-self');
    const s = S.state || {};
    const mode = MODE_LABELS[s.verifyMode] ? s.verifyMode : 'temp';
    // An ID once issued stays this device's while offline: shown greyed so it can still be read out.
    const idEl = s.deviceId
      ? (s.online ? h('div', { class: 'big-num', id: 'self-id', text: fmtId(s.deviceId) })
        : h('div', { class: 'big-num offline', id: 'self-id', title: '未连接服务器，伙伴暂时无法连接本机' },
          h('span', { text: fmtId(s.deviceId) }), h('span', { class: 'offline-tag', text: '离线' })))
      : h('div', { class: 'big-num muted', text: S.stateFailed && !S.state ? '无法读取应用状态' : '连接服务器中…' });
    let codeEl;
    if (mode === 'fixed') {
      codeEl = s.fixedPasswordUnavailable
        ? h('div', { class: 'big-num small unavailable', id: 'fixed-status', text: '固定密码暂时不可用' })
        : h('div', { class: 'big-num muted small', id: 'fixed-status', text: s.hasFixedPassword ? '已设置固定密码' : '未设置固定密码' });
    } else {
      const code = str(s.tempCode) || '--------';
      codeEl = h('div', { class: 'big-num', id: 'temp-code', text: S.codeVisible ? code : '••••••••' });
    }
    const eye = mode === 'fixed' ? null : h('button', {
      type: 'button', class: 'icon-btn', id: 'btn-eye', title: S.codeVisible ? '隐藏验证码' : '显示验证码',
      onclick: () => { S.codeVisible = !S.codeVisible; renderSelfCard(); },
    }, icon(S.codeVisible ? 'eye' : 'eyeOff'));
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
  // while nobody is connected or asking to, as the keyring's own dialog would show in a shared picture.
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
    } else if (unlock === 'request') {
      // Someone asks to connect (or this device does): no session runs yet.
      line.textContent = '系统密钥环已锁定，连接请求处理完后可解锁';
    } else if (unlock === 'missing') {
      line.textContent = '未找到系统密钥环服务，固定密码需要它（例如 gnome-keyring）';
    } else {
      line.textContent = '系统密钥环不可用';
    }
    return line;
  }
  async function unlockKeyring(e) {
    e.currentTarget.disabled = true;
    const r = await safe(S.api.unlockKeyring());
    if (r === FAIL) return;
    if (r && r.ok === true) toast('系统密钥环已解锁，固定密码可以使用了');
    else toast(str(r && r.error) || '无法解锁系统密钥环', 'err');
  }
  function renderKeyringWait() {
    if (!S.keyringWaitLine) return;
    const waiting = Boolean(S.state && S.state.keyringUnlock === 'prompting');
    S.keyringWaitLine.textContent = waiting ? '请在系统密钥环窗口中完成操作…' : '';
    S.keyringWaitLine.classList.toggle('neutral', waiting);
  }

  function openModeMenu(anchor) {
    const current = (S.state && S.state.verifyMode) || 'temp';
    openPopover(anchor, (el) => el.append(buildMenu(Object.keys(MODE_LABELS).map((m) => ({
      text: MODE_LABELS[m], check: m === current, action: () => chooseMode(m),
    })))), { width: 240 });
  }
  async function chooseMode(mode) {
    if ((mode === 'fixed' || mode === 'both') && !(S.state && S.state.hasFixedPassword)) {
      S.pendingVerifyMode = mode;
      fixedPasswordDialog(true);
      return;
    }
    if ((await safe(S.api.setVerifyMode(mode))) === FAIL) return;
    toast('验证方式已切换为「' + MODE_LABELS[mode] + '」');
  }
  function openGearMenu(anchor) {
    const s = S.state || {};
    openPopover(anchor, (el) => el.append(buildMenu([
      { icon: 'refresh', text: '刷新验证码', action: refreshCode },
      { icon: 'lock', text: s.hasFixedPassword ? '修改固定密码' : '设置固定密码', action: () => fixedPasswordDialog(false) },
      'sep',
      { text: '每次远控结束刷新', switch: { value: s.refreshAfterSession, onChange: (v) => safe(S.api.setSettings({ refreshAfterSession: v })) } },
      { text: '需要本机确认', switch: { value: s.requireConfirm, onChange: (v) => safe(S.api.setSettings({ requireConfirm: v })) } },
      { note: '开启「需要本机确认」后，伙伴验证通过还需你在本机点「允许」才能开始控制。' },
    ])), { width: 260, alignRight: true });
  }
  async function refreshCode() {
    if ((await safe(S.api.refreshTempCode())) === FAIL) return;
    S.codeVisible = true;
    renderSelfCard();
    toast('验证码已刷新');
  }
  async function shareAction() {
    const s = S.state || {};
    if (!s.deviceId) { toast('设备 ID 尚未分配，请稍候', 'err'); return; }
    const id = fmtId(s.deviceId);
    const text = s.verifyMode === 'fixed'
      ? '我的Molvex远程设备 ID：' + id + '，验证方式：固定密码（请向我索取）'
      : '我的Molvex远程设备 ID：' + id + '，验证码：' + str(s.tempCode);
    if ((await safe(S.api.copyText(text))) === FAIL) return;
    toast('已复制，发给伙伴即可');
  }

  function fixedPasswordDialog(forModeSwitch) {
    const s = S.state || {};
    const exists = Boolean(s.hasFixedPassword);
    const pw1 = h('input', { type: 'password', maxlength: 32, placeholder: '6-32 位', id: 'fp-new', autocomplete: 'new-password' });
    const pw2 = h('input', { type: 'password', maxlength: 32, placeholder: '再次输入密码', id: 'fp-confirm', autocomplete: 'new-password' });
    const err = h('div', { class: 'form-error', id: 'fp-error' });
    // Out of the Tab order: Tab in the password goes on to its confirmation, not to the eye.
    const eye = h('button', { type: 'button', class: 'icon-btn', title: '显示密码', tabindex: '-1' }, icon('eye'));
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
      S.keyringWaitLine = err;
      renderKeyringWait();
      const r = await safe(S.api.setFixedPassword(a)).finally(() => { S.keyringWaitLine = null; err.classList.remove('neutral'); });
      if (r === FAIL) return false;
      if (!r || r.ok !== true) return fail(str(r && r.error) || '设置失败，请重试');
      const mode = S.pendingVerifyMode;
      if (mode) {
        if ((await safe(S.api.setVerifyMode(mode))) !== FAIL) toast('固定密码已设置，验证方式已切换为「' + MODE_LABELS[mode] + '」');
      } else if ((S.state && S.state.verifyMode) === 'temp') {
        if ((await safe(S.api.setVerifyMode('both'))) !== FAIL) toast('固定密码已设置，验证方式已改为「' + MODE_LABELS.both + '」');
      } else {
        toast(exists ? '固定密码已修改' : '固定密码已设置');
      }
      return true;
    }
    async function clear() {
      const r = await safe(S.api.setFixedPassword(''));
      if (r === FAIL) return false;
      if (!r || r.ok !== true) return fail(str(r && r.error) || '清除失败，请重试');
      if ((S.state && S.state.verifyMode) !== 'temp') await safe(S.api.setVerifyMode('temp'));
      toast('固定密码已清除，验证方式已改为「仅使用临时验证码」', 'info');
      return true;
    }
    const buttons = [];
    if (exists) buttons.push({ text: '清除固定密码', kind: 'link-danger', left: true, action: clear });
    buttons.push({ text: '取消' }, { text: '保存', kind: 'primary', action: save });
    const entry = openModal({
      title: exists ? '修改固定密码' : '设置固定密码', body, buttons,
      onClose: () => { S.pendingVerifyMode = null; },
    });
    for (const input of [pw1, pw2]) {
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); clickPrimary(entry); } });
    }
  }

  async function setAllow(v) {
    if ((await safe(S.api.setAllowRemote(Boolean(v)))) === FAIL) {
      renderSelfCard();
      if (S.page === 'local') L.renderLocal();
      return;
    }
    if (v) {
      const p = await checkPerms();
      const missing = S.api.platform === 'mac' && p && (p.screen !== 'granted' || p.accessibility !== true);
      toast(missing ? '已开启远程协助，还需授予系统权限' : '已允许他人远程协助', 'info');
    } else {
      toast('已关闭远程协助', 'info');
    }
  }

  // ---- permissions ---------------------------------------------------------------------------

  async function checkPerms() {
    let p = null;
    try {
      const r = await S.api.checkPermissions();
      if (r && typeof r === 'object') p = r;
    } catch (e) {
      console.warn('[app] 权限读取失败', errText(e));
    }
    S.perms = p;
    renderPermBar();
    renderServerBar();
    renderKeyringWait();
    if (S.page === 'local' && !S.editingName) L.renderLocal();
    return p;
  }
  const permsMissing = (p) => Boolean(p) && (p.screen !== 'granted' || p.accessibility !== true);

  function renderPermBar() {
    const bar = $('perm-bar');
    const s = S.state || {};
    const show = S.api && S.api.platform === 'mac' && s.allowRemote && permsMissing(S.perms);
    bar.hidden = !show;
    if (!show) { bar.replaceChildren(); return; }
    const screenMissing = S.perms.screen !== 'granted';
    const axMissing = S.perms.accessibility !== true;
    const parts = [];
    if (screenMissing) parts.push('「屏幕录制」权限（伙伴才能看到本机画面）');
    if (axMissing) parts.push('「辅助功能」权限（伙伴才能操作鼠标键盘）');
    bar.replaceChildren(icon('warning', 'warn'),
      h('div', { class: 'perm-text' }, h('b', { text: '还差一步：授予系统权限' }),
        h('div', { text: '请在系统设置中为「' + S.APP_NAME + '」开启' + parts.join('和') + '，授权后可能需要重启应用。' })),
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
    if ((await safe(S.api.openPermissionSettings(kind))) === FAIL) return;
    toast('请在系统设置中勾选「' + S.APP_NAME + '」，完成后回到本窗口', 'info');
    setTimer('perm-recheck', () => checkPerms(), 1500);
  }
  async function checkPermsAction() {
    const p = await checkPerms();
    if (!p) { toast('无法检查权限', 'err'); return; }
    if (!permsMissing(p)) { toast('系统权限正常，可以被远程协助'); return; }
    toast('缺少系统权限，请按提示授权', 'info');
    setPage('local');
  }

  Object.assign(D, { checkPerms, checkPermsAction, openPerm, renderKeyringWait, renderPermBar, renderSelfCard, setAllow });
});
