// The main window's page, connecting to a partner and the device lists: the partner ID field, the
// connect button, recent, all and favourite devices and their menus.
(window.__molvexAppParts = window.__molvexAppParts || []).push(function (app) {
  'use strict';
  const { S, K, $, FAIL, buildMenu, clickPrimary, deviceTitle, errText, fmtId, h, icon, openModal,
    openPopover, platformIcon, platformName, relTime, renderCounts, safe, search, setPage,
    setTimer, str, toast } = app;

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
    btn.disabled = S.connecting || partnerDigits().length !== 9;
    btn.textContent = S.connecting ? '连接中…' : '连接';
    btn.classList.toggle('busy', S.connecting);
  }
  async function doConnect(rawId) {
    const id = String(rawId == null ? '' : rawId).replace(/\s/g, '');
    if (!/^\d{9}$/.test(id)) {
      toast('请输入 9 位数字的设备 ID', 'err');
      $('partner-input').classList.add('invalid');
      return;
    }
    if (S.state && S.state.deviceId && id === String(S.state.deviceId)) {
      toast('不能远程连接本机，请输入伙伴的设备 ID', 'err');
      return;
    }
    if (S.connecting) return;
    S.connecting = true;
    updateConnectButton();
    try {
      const r = await S.api.connect(id);
      if (r && r.ok === true) {
        toast('正在连接 ' + fmtId(id) + '，请在新窗口中输入验证码', 'info');
        loadDevices();
      } else {
        toast(str(r && r.error) || '连接失败，请稍后重试', 'err');
      }
    } catch (e) {
      toast('连接失败：' + errText(e), 'err');
    } finally {
      S.connecting = false;
      updateConnectButton();
    }
  }

  // ---- device lists --------------------------------------------------------------------------

  async function loadDevices() {
    let list = [];
    try {
      const r = await S.api.getDevices();
      if (Array.isArray(r)) list = r.filter((d) => d && typeof d === 'object');
    } catch (e) {
      console.warn('[app] 读取设备列表失败', errText(e));
    }
    S.devices = list;
    renderDeviceViews();
  }
  function renderDeviceViews() {
    renderGrid('all');
    renderGrid('fav');
    renderCounts();
    renderRecent();
  }
  // Whether the server can tell: offline, a presence seen before is no longer known.
  const presenceKnown = () => !S.state || S.state.online === true;
  const presenceOf = (d) => (presenceKnown() ? d.online : null);

  function renderRecent() {
    const grid = $('recent-grid');
    const recent = S.devices.filter((d) => d.lastConnectedAt).sort((a, b) => b.lastConnectedAt - a.lastConnectedAt).slice(0, 6);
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
    const all = (view === 'fav' ? S.devices.filter((d) => d.favorite === true) : S.devices.slice())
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
    if ((await safe(S.api.setDeviceFavorite(d.id, v))) === FAIL) return;
    toast(v ? '已加入收藏' : '已取消收藏');
    loadDevices();
  }
  function openDeviceMenu(anchor, d) {
    openPopover(anchor, (el) => el.append(buildMenu([
      { icon: 'remote', text: '连接', action: () => doConnect(str(d.id)) },
      { icon: 'edit', text: '修改备注', action: () => remarkDialog(d) },
      { icon: 'copy', text: '复制设备 ID', action: async () => { if ((await safe(S.api.copyText(fmtId(d.id)))) !== FAIL) toast('设备 ID 已复制'); } },
      d.savedPassword === true ? { icon: 'lock', text: '清除保存的密码', action: async () => {
        if ((await safe(S.api.clearDevicePassword(d.id))) === FAIL) return;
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
        if ((await safe(S.api.setDeviceRemark(d.id, input.value.trim()))) === FAIL) return false;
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
        if ((await safe(S.api.removeDevice(d.id))) === FAIL) return false;
        toast('已删除设备记录');
        loadDevices();
        return true;
      } }],
    });
  }

  Object.assign(K, { doConnect, formatPartnerInput, loadDevices, renderDeviceViews, renderGrid, renderRecent, updateConnectButton });
});
