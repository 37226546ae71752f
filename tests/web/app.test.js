// The main page in headless Chromium with the fake shell.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSuite, deferred, openPage, pauseClock } = require('./harness/page');
const { NOW, device, openApp } = require('./harness/app_fixture');

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { if (suite) await suite.stop(); });

test('start-up: subscribe to app:state before asking app_get_state; app:update before app_get_update', async () => {
  const p = await openApp(suite);
  await p.shell.waitInvoke('app_get_update');
  const order = p.shell.requests.map((r) => (r.op === 'listen' ? 'listen:' + r.event : r.op === 'invoke' ? r.cmd : r.op));
  const at = (x) => order.indexOf(x);
  assert.ok(at('listen:app:state') >= 0 && at('listen:app:state') < at('app_get_state'), order.join(' '));
  assert.ok(at('listen:app:update') >= 0 && at('listen:app:update') < at('app_get_update'), order.join(' '));
  assert.ok(at('app_check_permissions') >= 0);
  assert.equal(await p.text('#card-self .big-num'), '123 456 789');
  assert.equal(await p.text('#temp-code'), 'a1b2c3d4');
  assert.equal(await p.text('#count-all'), '4');
  assert.equal(await p.text('#count-fav'), '1');
  assert.equal(await p.text('#status-text'), '已连接服务器 · 已加密');
  await p.close();
});

test('a state event that arrives before the get_state answer is not overwritten by it', async () => {
  const held = deferred();
  const p = await openApp(suite, { wait: false, handlers: { app_get_state: () => held.promise } });
  await p.shell.waitInvoke('app_get_state');
  await p.pushState({ deviceName: '事件里的名字', tempCode: 'new00001' });
  held.resolve({ ...p.world.state, tempCode: 'old00000' });
  await p.page.waitForFunction(() => document.getElementById('temp-code'));
  await p.shell.waitInvoke('app_get_devices');
  assert.equal(await p.text('#temp-code'), 'new00001');
  await p.close();
});

test('welcome notice: once on the first start, a badge of 1; a later start adds none', async () => {
  const p = await openApp(suite);
  assert.equal(await p.text('#badge-notices'), '1');
  const stored = await p.page.evaluate(() => [JSON.parse(localStorage.getItem('molvex.notices')), localStorage.getItem('molvex.welcomed')]);
  assert.equal(stored[0].length, 1);
  assert.equal(stored[0][0].kind, 'info');
  assert.equal(stored[1], '1');
  await p.page.reload();
  await p.shell.waitCount('app_get_state', 2);
  await p.page.waitForFunction(() => document.getElementById('temp-code'));
  assert.equal(await p.page.evaluate(() => JSON.parse(localStorage.getItem('molvex.notices')).length), 1);
  // Opening the panel shows it; closing the panel marks everything read.
  await p.page.click('#btn-notices');
  assert.match(await p.text('.popover .notice-text'), /^欢迎使用Molvex远程/);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.isHidden('#badge-notices'), true);
  await p.close();
});

test('notices: 60 stored are cut to 50 on the next save; sessions add notices only after the first state', async () => {
  const many = Array.from({ length: 60 }, (_, i) => ({ ts: NOW - i * 1000, kind: 'end', text: 'n' + i, read: true }));
  const p = await openApp(suite, {
    initAfter: `localStorage.setItem('molvex.welcomed', '1'); localStorage.setItem('molvex.notices', ${JSON.stringify(JSON.stringify(many))});`,
    state: { activeSessions: [{ connId: 'a', role: 'host', peerId: '555666777', peerName: '老王', startedAt: NOW - 1000 }] },
  });
  // The first state only records: no notice for the session already running.
  assert.equal(await p.page.isHidden('#badge-notices'), true);
  assert.equal(await p.text('#badge-sessions'), '1');
  await p.pushState({ activeSessions: [
    { connId: 'a', role: 'host', peerId: '555666777', peerName: '老王', startedAt: NOW - 1000 },
    { connId: 'b', role: 'host', peerId: '888999000', peerName: '', startedAt: NOW },
  ] });
  assert.deepEqual(await p.toasts(), ['info:设备 888 999 000 正在远程控制本机']);
  const list = await p.page.evaluate(() => JSON.parse(localStorage.getItem('molvex.notices')));
  assert.equal(list.length, 50);
  assert.deepEqual([list[0].kind, list[0].text, list[0].read], ['host', '设备 888 999 000 开始远程控制本机', false]);
  const before = p.shell.calls('app_get_devices').length;
  await p.pushState({ activeSessions: [{ connId: 'c', role: 'controller', peerId: '111222333', peerName: '办公室电脑', startedAt: NOW }] });
  await p.shell.waitCount('app_get_devices', before + 1);
  const texts = await p.page.evaluate(() => JSON.parse(localStorage.getItem('molvex.notices')).slice(0, 3).map((n) => n.kind + ':' + n.text));
  assert.match(texts[0], /^end:与设备 888 999 000 的远程会话已结束（时长 00:00:0\d）$/);
  assert.match(texts[1], /^end:与设备 老王（555 666 777） 的远程会话已结束（时长 00:00:0\d）$/);
  assert.equal(texts[2], 'controller:已连接到设备 办公室电脑（111 222 333）');
  await p.close();
});

test('partner input: digits only, grouped, caret kept, 连接 enabled at nine digits', async () => {
  const p = await openApp(suite);
  const input = p.page.locator('#partner-input');
  await input.click();
  await p.page.keyboard.insertText('12-3456-789');
  assert.equal(await input.inputValue(), '123 456 789');
  assert.equal(await p.page.isEnabled('#btn-connect'), true);
  // Delete one digit in the middle: the caret stays after the digit it followed.
  await p.page.evaluate(() => { const el = document.getElementById('partner-input'); el.setSelectionRange(5, 5); });
  await p.page.keyboard.press('Backspace');
  assert.equal(await input.inputValue(), '123 567 89');
  assert.equal(await p.page.evaluate(() => document.getElementById('partner-input').selectionStart), 3);
  assert.equal(await p.page.isEnabled('#btn-connect'), false);
  // Enter with eight digits: the error toast, the input marked, nothing sent.
  await input.press('Enter');
  assert.deepEqual(await p.toasts(), ['err:请输入 9 位数字的设备 ID']);
  assert.equal(await input.evaluate((el) => el.classList.contains('invalid')), true);
  assert.equal(p.shell.calls('app_connect').length, 0);
  await p.close();
});

test('Ctrl+H in a text field stays with the field: the page takes it before the window menu 隐藏', async () => {
  const p = await openApp(suite);
  await p.page.evaluate(() => {
    window.__keys = [];
    window.addEventListener('keydown', (e) => window.__keys.push(e.key + ':' + e.defaultPrevented));
  });
  await p.page.click('#partner-input');
  for (const key of ['Control+h', 'Control+Shift+H', 'Control+a', 'h']) await p.page.keyboard.press(key);
  await p.page.click('#page-title');
  await p.page.keyboard.press('Control+h');
  assert.deepEqual(await p.page.evaluate(() => window.__keys.filter((k) => !k.startsWith('Control') && !k.startsWith('Shift'))),
    ['h:true', 'H:true', 'a:false', 'h:false', 'h:false']);
  await p.close();
});

test('connecting: own ID refused locally; busy while the call runs; answers and failures', async () => {
  const held = deferred();
  const p = await openApp(suite, { handlers: { app_connect: () => held.promise } });
  const input = p.page.locator('#partner-input');
  await input.fill('123456789');
  await input.press('Enter');
  assert.deepEqual(await p.toasts(), ['err:不能远程连接本机，请输入伙伴的设备 ID']);
  assert.equal(p.shell.calls('app_connect').length, 0);

  await input.fill('');
  await input.pressSequentially('987654321');
  await p.page.click('#btn-connect');
  await p.shell.waitInvoke('app_connect');
  assert.deepEqual(p.shell.calls('app_connect'), [{ v: '987654321' }]);
  assert.equal(await p.text('#btn-connect'), '连接中…');
  assert.equal(await p.page.isDisabled('#btn-connect'), true);
  const devicesBefore = p.shell.calls('app_get_devices').length;
  held.resolve({ ok: true });
  await p.page.waitForFunction(() => document.getElementById('btn-connect').textContent === '连接');
  assert.equal(await p.page.isEnabled('#btn-connect'), true);
  assert.ok((await p.toasts()).includes('info:正在连接 987 654 321，请在新窗口中输入验证码'));
  await p.shell.waitCount('app_get_devices', devicesBefore + 1);

  const outcomes = [
    [() => ({ ok: false, error: '尚未连接到服务器，请稍后再试' }), 'err:尚未连接到服务器，请稍后再试'],
    [() => ({ ok: false }), 'err:连接失败，请稍后重试'],
    [() => { throw '禁止访问'; }, 'err:连接失败：禁止访问'],
  ];
  for (const [answer, expected] of outcomes) {
    p.handlers.app_connect = answer;
    await p.page.evaluate(() => document.querySelectorAll('#toast-layer .toast').forEach((t) => t.remove()));
    await p.page.click('#btn-connect');
    await p.page.waitForFunction(() => document.querySelector('#toast-layer .toast'));
    assert.deepEqual(await p.toasts(), [expected]);
    assert.equal(await p.text('#btn-connect'), '连接');
  }
  await p.close();
});

test('recent devices: newest six with a connection time; empty state hides 全部设备', async () => {
  const many = Array.from({ length: 8 }, (_, i) => device('10000000' + i, { name: 'D' + i, lastConnectedAt: NOW - i * 1000 }));
  const p = await openApp(suite, { devices: [device('999999999', { name: 'never' }), ...many] });
  const titles = await p.page.$$eval('#recent-grid .recent-title', (els) => els.map((e) => e.textContent));
  assert.deepEqual(titles, ['D0', 'D1', 'D2', 'D3', 'D4', 'D5']);
  await p.page.click('#recent-grid .recent >> nth=1');
  await p.shell.waitInvoke('app_connect');
  assert.deepEqual(p.shell.calls('app_connect'), [{ v: '100000001' }]);
  assert.equal(await p.page.inputValue('#partner-input'), '100 000 001');
  p.world.devices = [];
  await p.page.click('.nav-item[data-page="all"]');
  await p.page.click('.nav-item[data-page="assist"]');
  await p.page.waitForFunction(() => document.querySelector('#recent-grid .empty-line'));
  assert.equal(await p.page.isHidden('#link-all'), true);
  await p.close();
});

test('device grid: favourites first, then newest; search; counts; empty and no-match states', async () => {
  const p = await openApp(suite);
  await p.page.click('.nav-item[data-page="all"]');
  assert.equal(await p.text('#page-title'), '全部设备');
  const order = () => p.page.$$eval('#grid-all .device-card', (els) => els.map((e) => e.dataset.id));
  assert.deepEqual(await order(), ['111222333', '777888999', '444555666', '222333444']);
  assert.equal(await p.text('#count-text-all'), '共 4 台 · 2 台在线');
  const card = (id) => `#grid-all .device-card[data-id="${id}"]`;
  assert.equal(await p.text(card('444555666') + ' .dc-title'), '家里');
  assert.equal(await p.text(card('444555666') + ' .dc-sub'), 'MacBook · macOS');
  assert.equal(await p.text(card('222333444') + ' .dc-status'), '在线 · 从未连接');
  assert.equal(await p.text(card('777888999') + ' .dc-status'), '状态未知 · 5 分钟前');
  assert.equal(await p.text(card('444555666') + ' .dc-status'), '离线 · 3 天前');
  assert.equal(await p.page.locator(card('111222333') + ' .lock').count(), 1);
  assert.equal(await p.page.locator(card('444555666') + ' .lock').count(), 0);

  for (const [q, ids] of [['机房 服务器', ['777888999']], ['111 222', ['111222333']], ['MACBOOK', ['444555666']], ['家', ['444555666']], ['', null]]) {
    await p.page.fill('#search-all', q);
    if (ids) assert.deepEqual(await order(), ids, q);
    else assert.equal((await order()).length, 4);
  }
  await p.page.fill('#search-all', 'zzz');
  assert.equal(await p.text('#grid-all .empty-title'), '没有找到匹配的设备');

  // Favourites view: devices but no favourites is the empty state, not the no-match one.
  p.world.devices = p.world.devices.map((d) => ({ ...d, favorite: false }));
  await p.page.click('.nav-item[data-page="fav"]');
  await p.page.waitForFunction(() => document.querySelector('#grid-fav .empty-title'));
  assert.equal(await p.text('#grid-fav .empty-title'), '还没有收藏设备');
  assert.equal(await p.text('#count-text-fav'), '');
  await p.page.click('#grid-fav .empty .btn');
  assert.equal(await p.text('#page-title'), '全部设备');

  p.world.devices = [];
  await p.page.click('#refresh-all');
  await p.page.waitForFunction(() => document.querySelector('#grid-all .empty-title'));
  assert.equal(await p.text('#grid-all .empty-title'), '暂无设备');
  assert.ok((await p.toasts()).includes('info:在线状态已刷新'));
  assert.equal(await p.text('#count-all'), '');
  await p.page.click('#grid-all .empty .btn');
  assert.equal(await p.text('#page-title'), '远程协助');
  await p.close();
});

test('presence while the server cannot be reached: unknown everywhere, asked again once it can', async () => {
  const p = await openApp(suite);
  await p.page.click('.nav-item[data-page="all"]');
  assert.equal(await p.text('#count-text-all'), '共 4 台 · 2 台在线');
  const statuses = () => p.page.$$eval('#grid-all .dc-status', (els) => els.map((e) => e.textContent.split(' · ')[0]));
  const green = () => p.page.locator('.device-card .dot.green, #recent-grid .dot.green').count();
  assert.deepEqual(await statuses(), ['在线', '状态未知', '离线', '在线']);
  await p.pushState({ online: false, serverError: '无法连接信令服务器' });
  assert.equal(await p.text('#count-text-all'), '共 4 台 · 在线状态未知（未连接服务器）');
  assert.deepEqual(await statuses(), ['状态未知', '状态未知', '状态未知', '状态未知']);
  assert.equal(await green(), 0);
  // A list read while offline (the shell answers no presence then) stays unknown too.
  await p.page.click('#refresh-all');
  await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '在线状态已刷新'));
  assert.deepEqual(await statuses(), ['状态未知', '状态未知', '状态未知', '状态未知']);
  const asked = p.shell.calls('app_get_devices').length;
  p.world.devices = p.world.devices.map((d) => ({ ...d, online: d.id === '444555666' }));
  await p.pushState({ online: true, serverError: null });
  await p.shell.waitCount('app_get_devices', asked + 1);
  await p.page.waitForFunction(() => document.getElementById('count-text-all').textContent === '共 4 台 · 1 台在线');
  assert.deepEqual(await statuses(), ['离线', '离线', '在线', '离线']);
  await p.close();
});

test('device card: star, double click, and the 更多 menu with its dialogs', async () => {
  const p = await openApp(suite);
  await p.page.click('.nav-item[data-page="all"]');
  const card = (id) => `#grid-all .device-card[data-id="${id}"]`;
  await p.page.click(card('444555666') + ' .star');
  await p.shell.waitInvoke('app_set_device_favorite');
  assert.deepEqual(p.shell.calls('app_set_device_favorite'), [{ id: '444555666', v: true }]);
  await p.page.dblclick(card('222333444') + ' .dc-title');
  await p.shell.waitInvoke('app_connect');
  assert.deepEqual(p.shell.calls('app_connect'), [{ v: '222333444' }]);

  const menuTexts = () => p.page.$$eval('.popover .menu-item', (els) => els.map((e) => e.textContent));
  await p.page.click(card('444555666') + ' .more');
  assert.deepEqual(await menuTexts(), ['连接', '修改备注', '复制设备 ID', '删除记录']);
  await p.page.click(card('444555666') + ' .more');
  assert.equal(await p.page.locator('.popover').count(), 0, 'the same anchor closes it');
  await p.page.click(card('111222333') + ' .more');
  assert.deepEqual(await menuTexts(), ['连接', '修改备注', '复制设备 ID', '清除保存的密码', '删除记录']);
  await p.page.click('.popover .menu-item:has-text("清除保存的密码")');
  await p.shell.waitInvoke('app_clear_device_password');
  assert.deepEqual(p.shell.calls('app_clear_device_password'), [{ id: '111222333' }]);

  await p.page.click(card('111222333') + ' .more');
  await p.page.click('.popover .menu-item:has-text("复制设备 ID")');
  await p.shell.waitInvoke('app_copy_text');
  assert.deepEqual(p.shell.calls('app_copy_text'), [{ v: '111 222 333' }]);

  // Remark: prefilled, trimmed on save, Enter saves.
  await p.page.click(card('444555666') + ' .more');
  await p.page.click('.popover .menu-item:has-text("修改备注")');
  assert.equal(await p.page.inputValue('#remark-input'), '家里');
  assert.equal(await p.text('.modal .help'), '设备 444 555 666（MacBook），备注只保存在本机');
  await p.page.fill('#remark-input', '  老家的电脑  ');
  await p.page.press('#remark-input', 'Enter');
  await p.shell.waitInvoke('app_set_device_remark');
  assert.deepEqual(p.shell.calls('app_set_device_remark'), [{ id: '444555666', v: '老家的电脑' }]);
  await p.page.waitForFunction(() => !document.querySelector('.modal'));

  // Remove: a failure keeps the dialog open with "操作失败：".
  p.handlers.app_remove_device = () => { throw '禁止访问'; };
  await p.page.click(card('777888999') + ' .more');
  await p.page.click('.popover .menu-item:has-text("删除记录")');
  assert.equal(await p.text('.modal-body p'), '确定从设备列表中删除「机房服务器」（777 888 999）吗？删除后可通过设备 ID 重新连接。');
  await p.page.click('.modal .btn.danger');
  await p.shell.waitInvoke('app_remove_device');
  await p.page.waitForFunction(() => document.querySelector('#toast-layer .toast.err'));
  assert.ok((await p.toasts()).includes('err:操作失败：禁止访问'));
  assert.equal(await p.page.locator('.modal').count(), 1);
  p.handlers.app_remove_device = null;
  await p.page.click('.modal .btn.danger');
  await p.page.waitForFunction(() => !document.querySelector('.modal'));
  assert.deepEqual(p.shell.calls('app_remove_device'), [{ id: '777888999' }, { id: '777888999' }]);
  await p.close();
});

test('verification: mode menu, fixed-password dialog flows, share text, hint line', async () => {
  const p = await openApp(suite, { state: { requireConfirm: true } });
  assert.equal(await p.text('#self-hint'), '每次远控结束刷新 · 连接前需本机确认');
  // Picking "both" with no fixed password set asks for one; cancel keeps the old mode.
  await p.page.click('#btn-mode');
  await p.page.click('.popover .menu-item:has-text("临时验证码和固定密码")');
  assert.equal(await p.text('.modal-title'), '设置固定密码');
  assert.equal(await p.text('.modal .lead'), '切换到该验证方式前，需要先设置一个固定密码。');
  await p.page.click('.modal .btn:has-text("取消")');
  assert.equal(p.shell.calls('app_set_verify_mode').length, 0);

  await p.page.click('#btn-mode');
  await p.page.click('.popover .menu-item:has-text("临时验证码和固定密码")');
  await p.page.fill('#fp-new', '12345');
  await p.page.click('.modal .btn.primary');
  assert.equal(await p.text('#fp-error'), '密码长度需为 6-32 位');
  await p.page.fill('#fp-new', 'secret66');
  assert.equal(await p.text('#fp-error'), '');
  await p.page.fill('#fp-confirm', 'secret67');
  await p.page.press('#fp-confirm', 'Enter');
  assert.equal(await p.text('#fp-error'), '两次输入的密码不一致');
  p.handlers.app_set_fixed_password = { ok: false, error: '密码过于简单' };
  await p.page.fill('#fp-confirm', 'secret66');
  await p.page.click('.modal .btn.primary');
  await p.page.waitForFunction(() => document.getElementById('fp-error').textContent !== '');
  assert.equal(await p.text('#fp-error'), '密码过于简单');
  p.handlers.app_set_fixed_password = { ok: true };
  await p.page.click('.modal .btn.primary');
  await p.shell.waitInvoke('app_set_verify_mode');
  assert.deepEqual(p.shell.calls('app_set_verify_mode'), [{ v: 'both' }]);
  assert.deepEqual(p.shell.calls('app_set_fixed_password').at(-1), { v: 'secret66' });
  assert.ok((await p.toasts()).includes('ok:固定密码已设置，验证方式已切换为「临时验证码和固定密码」'));

  // Fixed mode: no eye, the password status in place of the code, a share text without a code.
  await p.pushState({ verifyMode: 'fixed', hasFixedPassword: true });
  assert.equal(await p.page.locator('#btn-eye').count(), 0);
  assert.equal(await p.text('#card-self .code-row .big-num'), '已设置固定密码');
  assert.equal(await p.text('#self-hint'), '伙伴需输入你设置的固定密码才能连接 · 连接前需本机确认');
  await p.page.click('#btn-share');
  await p.shell.waitInvoke('app_copy_text');
  assert.deepEqual(p.shell.calls('app_copy_text'), [{ v: '我的Molvex远程设备 ID：123 456 789，验证方式：固定密码（请向我索取）' }]);

  // Clearing in fixed mode goes back to "temp".
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("修改固定密码")');
  await p.page.click('.modal .btn.link-danger');
  await p.shell.waitCount('app_set_verify_mode', 2);
  assert.deepEqual(p.shell.calls('app_set_fixed_password').at(-1), { v: '' });
  assert.deepEqual(p.shell.calls('app_set_verify_mode').at(-1), { v: 'temp' });

  // Setting a password while "temp" switches to "both". Typed as a person types it: the password,
  // Tab to its confirmation (not to the eye beside it), the same again, Enter.
  await p.pushState({ verifyMode: 'temp', hasFixedPassword: false, requireConfirm: false, refreshAfterSession: false });
  assert.equal(await p.text('#self-hint'), '验证码不会自动刷新，可通过齿轮菜单手动刷新');
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("设置固定密码")');
  await p.page.keyboard.type('another1');
  await p.page.keyboard.press('Tab');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'fp-confirm');
  await p.page.keyboard.type('another1');
  await p.page.keyboard.press('Enter');
  await p.shell.waitCount('app_set_fixed_password', 4);
  assert.deepEqual(p.shell.calls('app_set_fixed_password').at(-1), { v: 'another1' });
  await p.shell.waitCount('app_set_verify_mode', 3);
  assert.deepEqual(p.shell.calls('app_set_verify_mode').at(-1), { v: 'both' });

  // Eye, refresh and the gear switches.
  await p.page.click('#btn-eye');
  assert.equal(await p.text('#temp-code'), '••••••••');
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("刷新验证码")');
  await p.shell.waitInvoke('app_refresh_temp_code');
  await p.page.waitForFunction(() => document.getElementById('temp-code').textContent === 'a1b2c3d4');
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("需要本机确认") .slider');
  await p.shell.waitInvoke('app_set_settings');
  assert.deepEqual(p.shell.calls('app_set_settings'), [{ v: { requireConfirm: true } }]);
  assert.equal(await p.page.locator('.popover').count(), 1, 'a switch keeps the menu open');

  // A lock in the future prefixes the hint; one in the past adds nothing.
  await p.pushState({ hostLockedUntil: NOW + 3600e3 });
  assert.match(await p.text('#self-hint'), /^验证失败次数过多，已暂停接受远程连接至 11:0\d · /);
  await p.pushState({ hostLockedUntil: NOW - 1000, verifyMode: 'both', hasFixedPassword: true });
  assert.equal(await p.text('#self-hint'), '验证码不会自动刷新，可通过齿轮菜单手动刷新 · 也可使用固定密码');
  await p.close();
});

test('allow switch: failure puts it back; toasts for on and off', async () => {
  const p = await openApp(suite, { handlers: { app_set_allow_remote: () => { throw '参数错误'; } } });
  const checked = () => p.page.isChecked('#switch-allow input');
  await p.page.click('#switch-allow .slider');
  await p.shell.waitInvoke('app_set_allow_remote');
  await p.page.waitForFunction(() => document.querySelector('#toast-layer .toast.err'));
  assert.equal(await checked(), true);
  p.handlers.app_set_allow_remote = null;
  await p.page.click('#switch-allow .slider');
  await p.shell.waitCount('app_set_allow_remote', 2);
  assert.deepEqual(p.shell.calls('app_set_allow_remote').at(-1), { v: false });
  await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '已关闭远程协助'));
  await p.pushState({ allowRemote: false });
  assert.equal(await p.page.locator('.self-cols.dimmed').count(), 1);
  await p.close();
});

// [platform, allowRemote, perms, buttons shown or null for no bar, description]
const PERM_BAR = [
  ['mac', true, { screen: 'denied', accessibility: true }, ['授权屏幕录制', '重新检测'], '请在系统设置中为「Molvex远程 Corvin」开启「屏幕录制」权限（伙伴才能看到本机画面），授权后可能需要重启应用。'],
  ['mac', true, { screen: 'granted', accessibility: false }, ['授权辅助功能', '重新检测'], '请在系统设置中为「Molvex远程 Corvin」开启「辅助功能」权限（伙伴才能操作鼠标键盘），授权后可能需要重启应用。'],
  ['mac', true, { screen: 'denied', accessibility: false }, ['授权屏幕录制', '授权辅助功能', '重新检测'], '请在系统设置中为「Molvex远程 Corvin」开启「屏幕录制」权限（伙伴才能看到本机画面）和「辅助功能」权限（伙伴才能操作鼠标键盘），授权后可能需要重启应用。'],
  ['mac', true, { screen: 'granted', accessibility: true }, null],
  ['mac', false, { screen: 'denied', accessibility: false }, null],
  ['mac', true, null, null],
  ['linux', true, { screen: 'denied', accessibility: false }, null],
];
test('permission bar matrix', async () => {
  for (const [platform, allowRemote, perms, buttons, text] of PERM_BAR) {
    const p = await openApp(suite, {
      state: { allowRemote, platform },
      perms,
      boot: { kind: 'app', platform, appName: 'Molvex远程 Corvin' },
      handlers: perms === null ? { app_check_permissions: () => { throw 'x'; } } : {},
    });
    await p.shell.waitInvoke('app_check_permissions');
    await p.page.waitForTimeout(50);
    const label = JSON.stringify([platform, allowRemote, perms]);
    if (!buttons) {
      assert.equal(await p.page.isHidden('#perm-bar'), true, label);
    } else {
      assert.equal(await p.page.isVisible('#perm-bar'), true, label);
      assert.deepEqual(await p.page.$$eval('#perm-bar button', (els) => els.map((e) => e.textContent)), buttons, label);
      assert.equal(await p.text('#perm-bar .perm-text div'), text, label);
      // Turning remote help off hides the bar.
      await p.pushState({ allowRemote: false });
      assert.equal(await p.page.isHidden('#perm-bar'), true, label);
    }
    await p.close();
  }
});

// What the display allows, as the view 本机 shows it on X11: [perms answer, 屏幕共享 row, 远程控制 row].
const SHARE_OK = '屏幕共享可用X 显示支持 MIT-SHM，伙伴可以查看本机画面';
const SHARE_NO = '屏幕共享不可用当前 X 显示不支持 MIT-SHM 共享内存，伙伴无法查看本机画面';
const CONTROL_OK = '远程控制可用X 显示支持 XTEST，伙伴可以操作鼠标键盘';
const CONTROL_NO = '远程控制不可用当前 X 显示缺少 XTEST 扩展，伙伴只能查看画面，无法操作鼠标键盘';
const X11_ROWS = [
  [{ screen: 'granted', accessibility: true }, SHARE_OK, CONTROL_OK],
  [{ screen: 'granted', accessibility: false }, SHARE_OK, CONTROL_NO],
  [{ screen: 'denied', accessibility: true }, SHARE_NO, CONTROL_OK],
  [{ screen: 'denied', accessibility: false }, SHARE_NO, CONTROL_NO],
  [null, '屏幕共享未知无法读取本机显示的能力', '远程控制未知无法读取本机显示的能力'],
];
test('view 本机 on X11: the permission rows follow MIT-SHM and XTEST', async () => {
  for (const [perms, share, control] of X11_ROWS) {
    const p = await openApp(suite, {
      query: '?page=local',
      perms,
      handlers: perms === null ? { app_check_permissions: () => { throw 'x'; } } : {},
    });
    await p.shell.waitInvoke('app_check_permissions');
    const label = JSON.stringify(perms);
    await p.page.waitForFunction((want) => [...document.querySelectorAll('#page-local .info-row')].some((e) => e.textContent === want), share);
    const rows = await p.page.$$eval('#page-local .info-row', (els) => els.map((e) => e.textContent));
    assert.ok(rows.includes(share), label + ' ' + rows.join('|'));
    assert.ok(rows.includes(control), label + ' ' + rows.join('|'));
    assert.ok(!rows.some((r) => r.includes('无需额外授权')), label);
    const missing = await p.page.$$eval('#page-local .info-row .tag.red', (els) => els.length);
    assert.equal(missing, (share === SHARE_NO) + (control === CONTROL_NO), label);
    await p.close();
  }
});

test('embedded drawings: the five asset images load', async () => {
  const p = await openApp(suite);
  const sizes = await p.page.evaluate(async () => {
    const names = ['logo', 'platform-mac', 'platform-win', 'platform-linux', 'tray-template'];
    return Promise.all(names.map((n) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([n, img.naturalWidth, img.naturalHeight]);
      img.onerror = () => resolve([n, 0, 0]);
      img.src = '/assets/' + n + '.svg';
    })));
  });
  for (const [name, w, h] of sizes) assert.ok(w > 0 && h > 0, name + ' did not load');
  assert.deepEqual(sizes.find(([n]) => n === 'tray-template').slice(1), [32, 32]);
  await p.close();
});

test('view 本机: rows, name editor, sessions ticking, permissions on this platform', async () => {
  const p = await openApp(suite, {
    query: '?page=local',
    state: { serverUrlLocked: true, activeSessions: [{ connId: 'a', role: 'controller', peerId: '111222333', peerName: '', startedAt: NOW - 5000 }] },
    perms: { screen: 'denied', accessibility: true },
  });
  assert.equal(await p.text('#page-title'), '本机');
  await p.page.waitForFunction(() => document.querySelector('#page-local .local-name'));
  assert.equal(await p.text('#page-local .local-name'), '书房电脑');
  const rows = await p.page.$$eval('#page-local .info-row', (els) => els.map((e) => e.textContent));
  assert.ok(rows.includes('设备 ID123 456 789'), rows.join('|'));
  assert.ok(rows.includes('操作系统Linux'));
  assert.ok(rows.includes('应用版本Molvex远程 v0.2.3'));
  assert.ok(rows.some((r) => r.startsWith('信令服务器已连接wss://signal.example.com已加密（由环境变量 MOLVEX_SERVER 锁定）')), rows.join('|'));
  assert.ok(rows.some((r) => r.startsWith('屏幕共享不可用')), rows.join('|'));
  assert.equal(await p.text('#page-local .session-row .sess-name'), '未知设备');
  const d1 = await p.text('#page-local .duration');
  await p.page.clock.runFor(2000);
  const d2 = await p.text('#page-local .duration');
  assert.notEqual(d1, d2);

  await p.page.click('#btn-edit-name');
  await p.page.clock.runFor(10);
  await p.page.fill('#name-input', '   ');
  await p.page.press('#name-input', 'Enter');
  assert.ok((await p.toasts()).includes('err:设备名不能为空'));
  // Escape leaves the editor without touching dialogs or pop-overs.
  await p.page.press('#name-input', 'Escape');
  assert.equal(await p.page.locator('#name-input').count(), 0);
  await p.page.click('#btn-edit-name');
  await p.page.fill('#name-input', ' 新名字 ');
  await p.page.press('#name-input', 'Enter');
  await p.shell.waitInvoke('app_set_settings');
  assert.deepEqual(p.shell.calls('app_set_settings'), [{ v: { deviceName: '新名字' } }]);
  await p.close();
  // An unknown page parameter keeps the assist view.
  const q = await openApp(suite, { query: '?page=nowhere' });
  assert.equal(await q.text('#page-title'), '远程协助');
  await q.close();
});

test('settings dialog: diff, validation, native refusal, locked address', async () => {
  const p = await openApp(suite);
  const open = async () => {
    await p.page.click('#btn-menu');
    await p.page.click('.popover .menu-item:has-text("设置")');
  };
  await open();
  await p.page.click('.modal .btn.primary');
  await p.page.waitForFunction(() => !document.querySelector('.modal'));
  assert.equal(p.shell.calls('app_set_settings').length, 0, 'no change sends nothing');
  assert.ok((await p.toasts()).includes('ok:设置已保存'));

  await open();
  await p.page.fill('#set-name', '  ');
  await p.page.click('.modal .btn.primary');
  assert.equal(await p.text('#set-error'), '设备名称不能为空');
  await p.page.fill('#set-name', '客厅');
  for (const bad of ['wss://', 'http://x', 'wss:///path', 'ws:// x']) {
    await p.page.fill('#set-server', bad);
    await p.page.click('.modal .btn.primary');
    assert.equal(await p.text('#set-error'), '服务器地址需以 ws:// 或 wss:// 开头', bad);
  }
  assert.equal(p.shell.calls('app_set_settings').length, 0);
  // Passes the page's test, refused natively: the dialog stays.
  p.handlers.app_set_settings = () => { throw '服务器地址需以 ws:// 或 wss:// 开头'; };
  await p.page.fill('#set-server', 'WSS://signal.example.com:8443/a b');
  await p.page.click('.modal .seg[data-q="hd"]');
  await p.page.click('#set-launch .slider');
  await p.page.click('#set-auto .slider');
  await p.page.click('.modal .btn.primary');
  await p.shell.waitInvoke('app_set_settings');
  assert.deepEqual(p.shell.calls('app_set_settings'), [{ v: {
    deviceName: '客厅', serverUrl: 'WSS://signal.example.com:8443/a b', launchAtLogin: true, defaultQuality: 'hd', updateAutoCheck: false,
  } }]);
  await p.page.waitForFunction(() => document.querySelector('#toast-layer .toast.err'));
  assert.ok((await p.toasts()).includes('err:操作失败：服务器地址需以 ws:// 或 wss:// 开头'));
  assert.equal(await p.page.locator('.modal').count(), 1);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('.modal').count(), 0);

  await p.pushState({ serverUrlLocked: true, serverUrl: 'ws://127.0.0.1:9000' });
  await open();
  assert.equal(await p.page.isDisabled('#set-server'), true);
  assert.equal(await p.text('#set-server-help'), '服务器地址已由环境变量 MOLVEX_SERVER 锁定为 ws://127.0.0.1:9000，此处无法修改');
  await p.close();
});

test('update notice: start-up offer, dismiss, manual check, skip, open failures', async () => {
  const info = { version: '0.3.0', current: '0.2.3', date: '2026-12-01', notes: ['一', '二', '三', '四'], hasDownload: false };
  const p = await openApp(suite, { update: info });
  await p.page.waitForFunction(() => !document.getElementById('update-banner').hidden);
  assert.equal(await p.text('#update-banner b'), 'Molvex远程 Corvin v0.3.0 已发布');
  assert.deepEqual(await p.page.$$eval('#update-banner li', (els) => els.map((e) => e.textContent)), ['一', '二', '三']);
  assert.equal(await p.page.getAttribute('#upd-download', 'title'), '打开下载页');
  await p.page.click('#upd-download');
  await p.shell.waitInvoke('app_open_update');
  assert.deepEqual(p.shell.calls('app_open_update'), [{ v: 'download' }]);
  p.handlers.app_open_update = () => { throw 'x'; };
  await p.page.click('#upd-page');
  await p.page.waitForFunction(() => document.querySelector('#toast-layer .toast.err'));
  assert.ok((await p.toasts()).includes('err:无法打开浏览器，请稍后再试'));
  assert.equal(await p.page.isVisible('#update-banner'), true);

  // "×" hides it; the automatic check offering the same version keeps it hidden; a manual one shows it.
  await p.page.click('#upd-close');
  assert.equal(await p.page.isHidden('#update-banner'), true);
  await p.emit('app:update', { status: 'available', manual: false, current: '0.2.3', info });
  assert.equal(await p.page.isHidden('#update-banner'), true);
  await p.emit('app:update', { status: 'available', manual: true, current: '0.2.3', info });
  assert.equal(await p.page.isVisible('#update-banner'), true);

  // Skip: the notice goes; the info toast names the version.
  await p.page.click('#upd-skip');
  await p.shell.waitInvoke('app_skip_update');
  assert.deepEqual(p.shell.calls('app_skip_update'), [{ v: '0.3.0' }]);
  await p.page.waitForFunction(() => document.getElementById('update-banner').hidden);
  assert.ok((await p.toasts()).includes('info:已跳过 v0.3.0，有更新的版本时会再提醒'));

  // Manual check from the menu: a progress toast while it runs; latest and error outcomes.
  const held = deferred();
  p.handlers.app_check_update = () => held.promise;
  await p.page.click('#btn-menu');
  await p.page.click('.popover .menu-item:has-text("检查更新")');
  await p.shell.waitInvoke('app_check_update');
  assert.ok((await p.toasts()).includes('info:正在检查更新…'));
  await p.page.click('#btn-menu');
  await p.page.click('.popover .menu-item:has-text("检查更新")');
  await p.emit('app:update', { status: 'latest', manual: true, current: '0.2.3', info: null });
  held.resolve({ status: 'latest' });
  await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '已是最新版本（v0.2.3）'));
  assert.equal(p.shell.calls('app_check_update').length, 1, 'ignored while a check runs');
  await p.emit('app:update', { status: 'error', manual: true, current: '0.2.3', info: null });
  assert.ok((await p.toasts()).includes('err:检查更新失败，请检查网络后再试'));
  await p.emit('app:update', { status: 'error', manual: false, current: '0.2.3', info: null });
  await p.close();
});

test('Escape closes the pop-over first, then the top dialog; four toasts leave three', async () => {
  const q = await openApp(suite);
  await q.page.click('#btn-menu');
  await q.page.click('.popover .menu-item:has-text("关于Molvex远程")');
  assert.match(await q.text('.modal .about'), /版本 v0\.2\.3 · 支持 Linux（X11）/);
  assert.doesNotMatch(await q.text('.modal .about'), /macOS|Windows/);
  await q.page.keyboard.press('Escape');
  await q.page.click('#btn-menu');
  await q.page.click('.popover .menu-item:has-text("退出")');
  assert.equal(await q.text('.modal-body p'), '退出后伙伴将无法再远程连接这台电脑。确定退出吗？');
  await q.page.evaluate(() => document.getElementById('btn-notices').click());
  assert.equal(await q.page.locator('.popover').count(), 1);
  await q.page.keyboard.press('Escape');
  assert.deepEqual([await q.page.locator('.popover').count(), await q.page.locator('.modal').count()], [0, 1]);
  await q.page.keyboard.press('Escape');
  assert.equal(await q.page.locator('.modal').count(), 0);

  await q.page.evaluate(() => document.querySelectorAll('#toast-layer .toast').forEach((t) => t.remove()));
  for (const m of ['一', '二', '三', '四']) await q.emit('app:toast', { text: m, type: 'info' });
  assert.deepEqual(await q.toasts(), ['info:四', 'info:三', 'info:二']);
  await q.emit('app:toast', { text: 'x'.repeat(300), type: 'error' });
  assert.equal((await q.toasts())[0], 'err:' + 'x'.repeat(200));
  await q.close();
});

// The server's trouble, as the published state tells it. [state, status text, bar shown, bar lines]
test('signalling server offline: the ID stays readable, the failure shows its address, cause, retry and where to change the address', async () => {
  const p = await openApp(suite, { state: { online: false } });
  await pauseClock(p.page);
  const idView = () => p.page.$eval('#self-id', (e) => [e.className, e.textContent]);
  // Offline with an ID: still shown, greyed and marked.
  assert.deepEqual(await idView(), ['big-num offline', '123 456 789离线']);
  assert.equal(await p.text('#status-text'), '正在连接服务器… · 已加密');
  assert.equal(await p.page.isHidden('#server-bar'), true);

  const now = await p.page.evaluate(() => Date.now());
  // The address is the fix for every failure but another device taking this ID over.
  const FIX = '服务器地址可在 ☰ 菜单 → 设置 → 「信令服务器地址」中修改 打开设置';
  const cases = [
    [{ serverUrl: 'ws://127.0.0.1:1', serverError: '无法连接信令服务器',
      serverErrorDetail: '连接被拒绝（服务器未运行或端口不对）；系统信息：127.0.0.1:1：Connection refused', serverRetryAt: now + 8000 },
    '无法连接信令服务器',
    ['无法连接信令服务器', '服务器：ws://127.0.0.1:1', '原因：连接被拒绝（服务器未运行或端口不对）；系统信息：127.0.0.1:1：Connection refused', /^将于 \d\d:\d\d:\d\d 自动重试（8 秒后）$/, FIX]],
    // A server that sends bad registrations, at the moment of its next attempt.
    [{ serverError: '服务器返回的注册信息无效', serverErrorDetail: '设备 ID 或密钥格式不对', serverRetryAt: now - 1000 },
      '服务器返回的注册信息无效',
      ['服务器返回的注册信息无效', '服务器：ws://127.0.0.1:1', '原因：设备 ID 或密钥格式不对', '正在重新连接…', FIX]],
    // After "kicked" nothing is scheduled: only the button brings it back.
    [{ serverError: '本机 ID 已在其他地方登录', serverErrorDetail: null, serverRetryAt: 0 },
      '本机 ID 已在其他地方登录', ['本机 ID 已在其他地方登录', '服务器：ws://127.0.0.1:1', '不会自动重试，可点击「立即重试」']],
    // Set by MOLVEX_SERVER: the settings cannot change it.
    [{ serverError: '无法连接信令服务器', serverErrorDetail: null, serverRetryAt: now + 2000, serverUrlLocked: true },
      '无法连接信令服务器', ['无法连接信令服务器', '服务器：ws://127.0.0.1:1', /^将于 .* 自动重试（2 秒后）$/,
        '服务器地址由环境变量 MOLVEX_SERVER 指定，需修改该变量后重新启动程序']],
    [{ serverError: '服务器地址无效', serverErrorDetail: null, serverRetryAt: now + 2000, serverUrlLocked: false },
      '服务器地址无效', ['服务器地址无效', '服务器：ws://127.0.0.1:1', /^将于 .* 自动重试（2 秒后）$/, FIX]],
  ];
  for (const [over, status, lines] of cases) {
    await p.pushState(over);
    assert.equal(await p.text('#status-text'), status);
    assert.equal(await p.page.isVisible('#server-bar'), true);
    const shown = await p.page.$$eval('#server-bar .server-text > *', (els) => els.map((e) => e.textContent));
    assert.equal(shown.length, lines.length, shown.join('|'));
    lines.forEach((want, i) => (want instanceof RegExp ? assert.match(shown[i], want) : assert.equal(shown[i], want)));
    assert.deepEqual(await idView(), ['big-num offline', '123 456 789离线']);
  }
  // The pointer opens the settings with the address field ready for typing.
  await p.page.click('#link-server-setting');
  await p.page.waitForSelector('#set-server');
  assert.equal(await p.page.locator('.modal-title').innerText(), '设置');
  assert.deepEqual(await p.page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart,
    document.activeElement.selectionEnd]), ['set-server', 0, 'ws://127.0.0.1:1'.length]);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('.modal').count(), 0);
  // The countdown runs down to the attempt itself.
  await p.page.clock.runFor(1000);
  assert.match(await p.text('#server-retry'), /（1 秒后）$/);
  await p.page.clock.runFor(1500);
  assert.equal(await p.text('#server-retry'), '正在重新连接…');

  await p.page.click('#btn-server-retry');
  await p.shell.waitInvoke('app_retry_server');
  await p.page.waitForFunction(() => document.querySelectorAll('#toast-layer .toast').length > 0);
  assert.deepEqual(await p.toasts(), ['info:正在重新连接服务器…']);

  await p.pushState({ online: true, serverError: null, serverErrorDetail: null, serverRetryAt: 0 });
  assert.equal(await p.page.isHidden('#server-bar'), true);
  assert.deepEqual(await idView(), ['big-num', '123 456 789']);
  assert.equal(await p.text('#status-text'), '已连接服务器 · 已加密');
  await p.close();
});

test('a received file is announced as text: its name never becomes markup', async () => {
  const p = await openApp(suite);
  const text = '已收到文件「<img src=x onerror="window.__pwned=1">.txt」，保存在 /home/u/下载';
  await p.emit('app:toast', { text, type: 'info' });
  assert.deepEqual(await p.toasts(), ['info:' + text]);
  assert.deepEqual(await p.page.evaluate(() => [window.__pwned || 0, document.querySelectorAll('#toast-layer img').length]), [0, 0]);
  await p.close();
});

test('inside the program a missing page interface shows 无法读取应用状态, never sample data', async () => {
  // The page's clock stands still, so the error toast (3.2 s) is still there on a slow machine.
  const p = await openPage(suite, '/app/index.html', { kind: 'app', shell: false, clock: true });
  await p.page.waitForFunction(() => document.querySelector('#card-self .big-num'));
  assert.equal(await p.page.locator('#card-self .big-num').first().textContent(), '无法读取应用状态');
  assert.equal(await p.page.evaluate(() => document.body.textContent.includes('482 913 765')), false);
  assert.ok((await p.page.$$eval('.toast', (els) => els.map((e) => e.textContent))).includes('无法读取应用状态'));
  await p.close();
  // A failing app_get_state inside the program: the same text, no sample.
  const q = await openApp(suite, { wait: false, handlers: { app_get_state: () => { throw '禁止访问'; } } });
  await q.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '无法读取应用状态'));
  assert.equal(await q.text('#status-text'), '无法读取应用状态');
  await q.close();
  // Outside the program (no boot object, no shell) the preview stands in.
  const r = await openPage(suite, '/app/index.html', { shell: false, boot: null });
  await r.page.waitForFunction(() => document.getElementById('temp-code'));
  assert.equal(await r.page.locator('#card-self .big-num').first().textContent(), '482 913 765');
  await r.close();
});

const EVIL = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';
test('every inserted value is text: <img onerror> through each field', async () => {
  const evilDevice = device('123123123', { name: EVIL, remark: EVIL, platform: EVIL, lastConnectedAt: NOW - 1000, savedPassword: true, online: true });
  const plain = device('321321321', { name: EVIL, platform: 'mac', lastConnectedAt: NOW - 2000 });
  const p = await openApp(suite, {
    state: {
      deviceName: EVIL, platform: EVIL, serverUrl: EVIL, version: EVIL, tempCode: EVIL, verifyMode: EVIL,
      activeSessions: [{ connId: EVIL, role: 'host', peerId: EVIL, peerName: EVIL, startedAt: NOW }],
    },
    devices: [evilDevice, plain],
    update: { version: EVIL, current: EVIL, date: EVIL, notes: [EVIL, EVIL], hasDownload: true },
    handlers: {
      app_connect: { ok: false, error: EVIL },
      app_set_fixed_password: { ok: false, error: EVIL },
      app_remove_device: () => { throw EVIL; },
    },
  });
  // A new session and a native toast and an update event, all carrying markup.
  await p.pushState({ activeSessions: [
    { connId: EVIL, role: 'host', peerId: EVIL, peerName: EVIL, startedAt: NOW },
    { connId: 'x2', role: 'controller', peerId: '999888777', peerName: EVIL, startedAt: NOW },
  ] });
  await p.emit('app:toast', { text: EVIL, type: 'error' });
  await p.emit('app:update', { status: 'latest', manual: true, current: EVIL, info: null });
  await p.emit('app:update', { status: 'available', manual: true, current: EVIL, info: { version: EVIL, current: EVIL, notes: [EVIL] } });
  await p.page.fill('#partner-input', '555444333');
  await p.page.click('#btn-connect');
  await p.shell.waitInvoke('app_connect');
  for (const view of ['all', 'fav', 'local', 'assist']) await p.page.click(`.nav-item[data-page="${view}"]`);
  await p.page.click('.nav-item[data-page="all"]');
  await p.page.click('#grid-all .device-card >> nth=0 >> .more');
  await p.page.click('.popover .menu-item:has-text("修改备注")');
  await p.page.keyboard.press('Escape');
  await p.page.click('#grid-all .device-card >> nth=0 >> .more');
  await p.page.click('.popover .menu-item:has-text("删除记录")');
  await p.page.click('.modal .btn.danger');
  await p.shell.waitInvoke('app_remove_device');
  await p.page.keyboard.press('Escape');
  for (const panel of ['#btn-sessions', '#btn-notices', '#btn-account']) {
    await p.page.click(panel);
    await p.page.waitForTimeout(20);
    await p.page.keyboard.press('Escape');
  }
  await p.page.click('#btn-menu');
  await p.page.click('.popover .menu-item:has-text("设置")');
  await p.page.keyboard.press('Escape');
  await p.page.click('.nav-item[data-page="assist"]');
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("设置固定密码")');
  await p.page.fill('#fp-new', 'secret66');
  await p.page.fill('#fp-confirm', 'secret66');
  await p.page.click('.modal .btn.primary');
  await p.page.waitForFunction(() => document.getElementById('fp-error').textContent !== '');
  assert.equal(await p.text('#fp-error'), EVIL);
  await p.page.keyboard.press('Escape');
  await p.pushState({ online: false, serverError: EVIL, serverErrorDetail: EVIL, serverRetryAt: NOW + 5000 });
  assert.equal(await p.text('#server-error'), EVIL);
  await p.page.waitForTimeout(100);
  const result = await p.page.evaluate(() => ({ pwned: window.__pwned || 0, imgs: document.querySelectorAll('img').length }));
  assert.deepEqual(result, { pwned: 0, imgs: 0 });
  // The texts are there, as text.
  assert.ok(await p.page.evaluate((e) => document.body.textContent.includes(e), EVIL));
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('a fixed password the keyring keeps closed: said on the card, unlock offered only with nobody connected', async () => {
  const held = deferred();
  const p = await openApp(suite, {
    viewport: { width: 860, height: 600 },
    state: { verifyMode: 'both', hasFixedPassword: true, fixedPasswordUnavailable: true, keyringUnlock: 'offer', requireConfirm: false },
    handlers: { app_unlock_keyring: () => held.promise },
  });
  const shots = process.env.MOLVEX_SHOTS;
  assert.equal(await p.text('#self-hint'), '每次远控结束刷新 · 固定密码暂时不可用');
  assert.equal(await p.text('#keyring-line'), '系统密钥环已锁定 · 解锁密钥环');
  if (shots) await p.page.screenshot({ path: shots + '/keyring-unavailable.png' });
  await p.page.click('#btn-unlock-keyring');
  await p.shell.waitInvoke('app_unlock_keyring');
  await p.pushState({ keyringUnlock: 'prompting' });
  assert.equal(await p.text('#keyring-line'), '请在系统密钥环窗口中完成操作…');
  assert.equal(await p.page.locator('#btn-unlock-keyring').count(), 0);
  if (shots) await p.page.screenshot({ path: shots + '/keyring-unlocking.png' });
  await p.pushState({ keyringUnlock: null, fixedPasswordUnavailable: false });
  held.resolve({ ok: true });
  await p.page.waitForFunction(() => document.querySelector('#toast-layer .toast'));
  assert.ok((await p.toasts()).includes('ok:系统密钥环已解锁，固定密码可以使用了'));
  assert.equal(await p.text('#self-hint'), '每次远控结束刷新 · 也可使用固定密码');
  assert.equal(await p.page.locator('#keyring-line').count(), 0);

  // What the other states say: a session runs, only a request waits, no Secret Service, and the
  // card in "fixed" mode.
  const lines = [
    [{ fixedPasswordUnavailable: true, keyringUnlock: 'busy' }, '系统密钥环已锁定，会话结束后可解锁'],
    [{ keyringUnlock: 'request' }, '系统密钥环已锁定，连接请求处理完后可解锁'],
    [{ keyringUnlock: null }, '系统密钥环不可用'],
    [{ keyringUnlock: 'missing' }, '未找到系统密钥环服务，固定密码需要它（例如 gnome-keyring）'],
  ];
  for (const [over, text] of lines) {
    await p.pushState(over);
    assert.equal(await p.text('#keyring-line'), text);
    assert.equal(await p.page.locator('#btn-unlock-keyring').count(), 0);
    if (shots && over.keyringUnlock === 'missing') await p.page.screenshot({ path: shots + '/keyring-missing.png' });
  }
  await p.pushState({ verifyMode: 'fixed', keyringUnlock: 'offer' });
  assert.equal(await p.text('#fixed-status'), '固定密码暂时不可用');
  assert.equal(await p.text('#self-hint'), '伙伴暂时无法用固定密码连接');
  assert.equal(await p.page.locator('#btn-unlock-keyring').count(), 1);
  await p.pushState({ verifyMode: 'temp' });
  assert.equal(await p.page.locator('#keyring-line').count(), 0);

  // An unlock that does not happen says why.
  p.handlers.app_unlock_keyring = { ok: false, error: '已取消解锁系统密钥环' };
  await p.pushState({ verifyMode: 'both' });
  await p.page.click('#btn-unlock-keyring');
  await p.page.waitForFunction(() => [...document.querySelectorAll('#toast-layer .toast')].some((t) => t.textContent.includes('已取消')));
  await p.close();
});

test('saving a fixed password waits while the keyring shows its own prompt, then shows the answer', async () => {
  const held = deferred();
  const p = await openApp(suite, {
    state: { verifyMode: 'both', hasFixedPassword: true, fixedPasswordUnavailable: true, keyringUnlock: 'offer' },
    handlers: { app_set_fixed_password: () => held.promise },
  });
  await p.page.click('#btn-gear');
  await p.page.click('.popover .menu-item:has-text("修改固定密码")');
  await p.page.fill('#fp-new', 'secret66');
  await p.page.fill('#fp-confirm', 'secret66');
  await p.page.click('.modal .btn.primary');
  await p.shell.waitInvoke('app_set_fixed_password');
  assert.equal(await p.text('#fp-error'), '');
  await p.pushState({ keyringUnlock: 'prompting' });
  assert.equal(await p.text('#fp-error'), '请在系统密钥环窗口中完成操作…');
  assert.equal(await p.page.evaluate(() => document.getElementById('fp-error').classList.contains('neutral')), true);
  await p.pushState({ keyringUnlock: 'busy' });
  held.resolve({ ok: false, error: '会话进行中无法解锁密钥环，请结束会话后再设置' });
  await p.page.waitForFunction(() => document.getElementById('fp-error').textContent.startsWith('会话进行中'));
  assert.equal(await p.page.evaluate(() => document.getElementById('fp-error').classList.contains('neutral')), false);
  assert.equal(await p.page.locator('.modal').count(), 1);
  await p.close();
});
