// The main page in headless Chromium with the fake shell: its frame (start-up, state, notices,
// pop-overs, dialogs, toasts, the update notice), connecting and the device lists, and text safety.
// The card of this device, its permissions, settings and the signalling server: app_device.test.js.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSuite, deferred, openPage } = require('./harness/page');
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
