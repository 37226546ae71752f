// The overlay bar page in headless Chromium with the fake shell, at the window sizes the native side
// gives it: the mini label (96×22, 116×22) and the full bar (760×42). Timers run on page.clock.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSuite, openPage } = require('./harness/page');

const SHOTS = process.env.MOLVEX_SHOTS || path.join(os.tmpdir(), 'molvex-overlay-shots');
const MINI1 = { width: 96, height: 22 };
const MINI2 = { width: 116, height: 22 };
const BAR = { width: 760, height: 42 };
const T0 = Date.UTC(2026, 11, 13, 8, 0, 0);

const session = (connId, peerId, peerName, startedAt) => ({ connId, peerId, peerName, peerPlatform: 'linux', startedAt });
const A = session('conn-a', '111222333', '书房', T0 - 3600e3);
const B = session('conn-b', '444555666', '', T0 - 60e3);
const C = session('conn-c', '777888999', '客厅', T0 - 5e3);

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { if (suite) await suite.stop(); });

// The page's clock starts at T0 and runs at wall speed until it is paused at T0 + 60 s (well ahead
// of any page load); from then on only runFor moves it.
const PAUSED = T0 + 60e3;

async function overlay(sessions, options = {}) {
  const p = await openPage(suite, '/overlay/overlay.html', {
    kind: 'overlay',
    viewport: options.viewport || BAR,
    clock: { time: T0 },
    handlers: {
      overlay_get_sessions: sessions,
      overlay_width: null, overlay_disconnect: null, overlay_hide: null, overlay_context_menu: null,
      ...(options.handlers || {}),
    },
  });
  await p.page.clock.pauseAt(PAUSED);
  await p.shell.waitInvoke('overlay_get_sessions');
  await p.page.clock.runFor(10);
  p.text = (sel) => p.page.evaluate((s) => document.querySelector(s).textContent, sel);
  p.visible = (sel) => p.page.locator(sel).isVisible();
  p.sessions = async (list) => {
    await p.emit('overlay:sessions', list);
    await p.page.clock.runFor(10);
  };
  return p;
}

test('full bar: one session, its text, count, timers and the width report after the list', async () => {
  const p = await overlay([A]);
  assert.equal(await p.visible('#bar'), true);
  assert.equal(await p.visible('#mini'), false);
  assert.equal(await p.text('#text'), '设备 111 222 333（书房）正在远程控制本机');
  assert.equal(await p.page.getAttribute('#text', 'title'), '111 222 333（书房） 正在远程控制本机');
  assert.equal(await p.page.getAttribute('#disconnect', 'title'), '断开 111 222 333 的远程控制');
  assert.equal(await p.text('#count'), '1 个会话');
  assert.equal(await p.page.evaluate(() => document.getElementById('bar').classList.contains('single')), true);
  assert.equal(await p.visible('#prev'), false);
  assert.equal(await p.visible('#disconnect-all'), false);
  assert.equal(await p.text('#timer'), '01:01:00');
  await p.page.clock.runFor(2000);
  assert.equal(await p.text('#timer'), '01:01:02');

  // getSessions reported the width on the next turn; every later list reports it again.
  const widths = p.shell.calls('overlay_width').map((a) => a.v);
  assert.equal(widths.length, 1);
  assert.ok(Number.isInteger(widths[0]) && widths[0] > 240 && widths[0] < 760, String(widths[0]));
  await p.sessions([A, B]);
  const after = p.shell.calls('overlay_width').map((a) => a.v);
  assert.equal(after.length, 2);
  assert.ok(after[1] > widths[0], `two sessions add the count and arrows: ${after}`);
  fs.mkdirSync(SHOTS, { recursive: true });
  await p.page.screenshot({ path: path.join(SHOTS, 'bar-760x42.png') });
  await p.close();
});

test('the recording dots pulse from a timer: down to 0.35 and back in 1.6 s, no animation running', async () => {
  const p = await overlay([A]);
  // A running animation has the page drawn at the display's rate for the whole session.
  assert.equal(await p.page.evaluate(() => document.getAnimations().length), 0);
  const opacities = () => p.page.evaluate(() => Array.from(document.querySelectorAll('.rec'), (d) => getComputedStyle(d).opacity));
  const seen = [];
  for (let i = 0; i < 12; i++) {
    await p.page.clock.runFor(1600 / 12);
    const now = await opacities();
    assert.equal(now.length, 2);
    assert.equal(now[0], now[1]);
    seen.push(Number(now[0]));
  }
  assert.equal(Math.min(...seen), 0.35);
  assert.equal(Math.max(...seen), 1);
  assert.equal(new Set(seen).size, 7);  // six steps down, six back up
  await p.close();
});

test('mini label at 96×22 and 116×22: the bar is hidden but still measurable', async () => {
  const one = await overlay([A], { viewport: MINI1 });
  assert.equal(await one.visible('#mini'), true);
  assert.equal(await one.visible('#bar'), false);
  assert.equal(await one.text('#mini-count'), '');
  assert.equal(await one.text('#mini-timer'), '01:01:00');
  const box = await one.page.locator('#mini').boundingBox();
  assert.deepEqual([box.width, box.height], [96, 22]);
  const w = one.shell.calls('overlay_width').map((a) => a.v);
  assert.ok(w[0] > 240, `measured in the mini form too: ${w}`);
  await one.page.screenshot({ path: path.join(SHOTS, 'mini-96x22.png') });
  await one.close();

  const two = await overlay([A, C], { viewport: MINI2 });
  assert.equal(await two.visible('#mini'), true);
  assert.equal(await two.text('#mini-count'), '2');
  assert.equal(await two.text('#mini-timer'), '01:01:00');  // the oldest session
  await two.emit('overlay:dim', true);
  assert.equal(await two.page.evaluate(() => getComputedStyle(document.getElementById('mini')).opacity), '0.75');
  await two.page.screenshot({ path: path.join(SHOTS, 'mini-116x22.png') });
  await two.close();
});

test('a newcomer is shown; otherwise the shown session or its index is kept', async () => {
  const p = await overlay([A]);
  await p.sessions([A, B]);
  assert.match(await p.text('#text'), /444 555 666/);  // the newcomer
  assert.equal(await p.text('#count'), '2 个会话');

  await p.page.click('#prev');
  assert.match(await p.text('#text'), /111 222 333/);
  await p.sessions([B, A]);  // same sessions, another order: still A
  assert.match(await p.text('#text'), /111 222 333/);

  // Two newcomers at once: the later one in start order.
  await p.sessions([A, C, B, session('conn-d', '000000001', '', T0 - 7200e3)]);
  assert.match(await p.text('#text'), /777 888 999/);

  // The shown session ends: the one that took its index (sorted: D, A, B, C; C at 3 goes).
  await p.sessions([A, B, session('conn-d', '000000001', '', T0 - 7200e3)]);
  assert.match(await p.text('#text'), /444 555 666/);  // index 3 cut to the last, B
  await p.page.click('#next');  // wraps to D
  assert.match(await p.text('#text'), /000 000 001/);
  await p.sessions([A, B]);  // D at index 0 goes: A took it
  assert.match(await p.text('#text'), /111 222 333/);

  // Entries without connId are dropped; a non-array payload hides the bar.
  await p.sessions([{ peerId: '123' }, { connId: '' }, A]);
  assert.equal(await p.text('#count'), '1 个会话');
  await p.sessions({ connId: 'x' });
  assert.equal(await p.page.evaluate(() => document.getElementById('bar').classList.contains('hidden')), true);
  assert.equal(await p.page.evaluate(() => document.getElementById('mini').classList.contains('hidden')), true);
  await p.close();
});

test('a peer without a name reads "设备 ", the grouped ID, one space, then the rest', async () => {
  const p = await overlay([B]);
  assert.equal(await p.text('#text'), '设备 444 555 666 正在远程控制本机');
  assert.equal(await p.page.evaluate(() => document.querySelector('#text b').textContent), '444 555 666');
  await p.sessions([session('conn-x', '', '', T0)]);
  assert.equal(await p.text('#text'), '设备 未知 正在远程控制本机');
  assert.equal(await p.page.getAttribute('#disconnect', 'title'), '断开 该设备 的远程控制');
  await p.close();
});

test('notices: 50000 ms shows for 10 s, 0 for 4 s, long texts cut to 80 units, a new one replaces the old', async () => {
  const p = await overlay([A]);
  await p.emit('overlay:notice', { msg: '对方正在操作，只能由本机用户隐藏提示条', ms: 50000 });
  assert.equal(await p.text('#text .notice'), '对方正在操作，只能由本机用户隐藏提示条');
  await p.page.clock.runFor(9990);
  assert.equal(await p.page.locator('#text .notice').count(), 1);
  await p.page.clock.runFor(20);
  assert.equal(await p.page.locator('#text .notice').count(), 0);
  assert.match(await p.text('#text'), /正在远程控制本机/);

  await p.emit('overlay:notice', { msg: 'x'.repeat(100) + '😀', ms: 0 });
  assert.equal(await p.text('#text .notice'), 'x'.repeat(80));
  await p.page.clock.runFor(3990);
  assert.equal(await p.page.locator('#text .notice').count(), 1);
  await p.page.clock.runFor(20);
  assert.equal(await p.page.locator('#text .notice').count(), 0);

  // A surrogate pair at the cut is dropped whole; 100 ms is raised to the 1 s minimum.
  await p.emit('overlay:notice', { msg: 'y'.repeat(79) + '😀z', ms: 100 });
  assert.equal(await p.text('#text .notice'), 'y'.repeat(79));
  await p.page.clock.runFor(500);
  await p.emit('overlay:notice', { msg: '第二条', ms: 2000 });  // replaces the first and its timer
  await p.page.clock.runFor(1000);
  assert.equal(await p.text('#text .notice'), '第二条');
  await p.page.clock.runFor(1010);
  assert.equal(await p.page.locator('#text .notice').count(), 0);
  await p.close();
});

test('buttons and the right click send their commands', async () => {
  const p = await overlay([A, C]);
  // A command reaches the shell asynchronously: wait for it before reading the last one.
  const next = async (name, act) => {
    const before = p.shell.calls(name).length;
    await act();
    await p.shell.waitCount(name, before + 1);
    return p.shell.calls(name).at(-1);
  };
  assert.deepEqual(await next('overlay_disconnect', () => p.page.click('#disconnect')), { v: 'conn-a' });  // the first shown
  assert.equal(await p.page.isDisabled('#disconnect'), true);
  await p.page.clock.runFor(810);
  assert.equal(await p.page.isDisabled('#disconnect'), false);
  assert.deepEqual(await next('overlay_disconnect', () => p.page.click('#disconnect-all')), { v: 'all' });
  await p.page.click('#hide');
  await p.shell.waitInvoke('overlay_hide');
  assert.match(await p.page.getAttribute('#hide', 'title'), /^隐藏提示条（也可右键提示条）：本次远控期间不再显示，/);

  assert.deepEqual(await next('overlay_context_menu', () => p.page.click('#text', { button: 'right' })), { v: 'conn-a' });
  await p.sessions([]);
  assert.deepEqual(await next('overlay_context_menu', () => p.page.mouse.click(5, 5, { button: 'right' })), { v: '' });
  await p.close();
});

test('prepare: align and hide button, answered with the measured width', async () => {
  const p = await overlay([A]);
  const before = p.shell.calls('overlay_width').length;
  await p.emit('overlay:prepare', { align: 'right', canHide: false });
  await p.shell.waitCount('overlay_width', before + 1);
  const cls = await p.page.evaluate(() => [...document.getElementById('bar').classList]);
  assert.ok(cls.includes('align-right') && cls.includes('no-hide'), cls.join(' '));
  assert.equal(await p.visible('#hide'), false);
  const narrower = p.shell.calls('overlay_width').at(-1).v;
  await p.emit('overlay:prepare', null);
  await p.shell.waitCount('overlay_width', before + 2);
  const cls2 = await p.page.evaluate(() => [...document.getElementById('bar').classList]);
  assert.ok(!cls2.includes('align-right') && !cls2.includes('no-hide'), cls2.join(' '));
  assert.ok(p.shell.calls('overlay_width').at(-1).v > narrower);
  await p.close();
});

test('peer and native texts go in as text, never as markup', async () => {
  const hostile = [
    '<img src=x onerror="window.__pwned=1">',
    '<b onmouseover=window.__pwned=2>x</b>',
    '"><svg onload=window.__pwned=3>',
    '&lt;script&gt;',
  ];
  for (const value of hostile) {
    const p = await overlay([session('conn-h', value, value, T0)]);
    await p.emit('overlay:notice', { msg: value, ms: 5000 });
    const noticeText = await p.text('#text .notice');
    await p.page.clock.runFor(5010);
    const text = await p.text('#text');
    const state = await p.page.evaluate(() => ({
      pwned: window.__pwned,
      imgs: document.querySelectorAll('#bar img, #bar svg:not(button svg), #text b b').length,
      name: document.querySelector('#text .name').textContent,
      title: document.getElementById('text').title,
    }));
    assert.equal(noticeText, value);
    assert.equal(state.pwned, undefined, value);
    assert.equal(state.imgs, 0, value);
    assert.equal(state.name, value);
    assert.ok(text.includes(value), text);
    assert.ok(state.title.includes(value), state.title);
    await p.close();
  }
});
