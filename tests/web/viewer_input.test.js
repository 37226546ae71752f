// The streaming viewer page in native playback against the fake shell: pointer, wheel and keys to
// the host, release-all on focus loss, clipboard sync with echo suppression, the toolbar (pin,
// collapsing, quality figures, full screen) and file sending with pause and resume. Timers and
// animation frames run on page.clock.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startSuite } = require('./harness/page');
const { hostPresets } = require('./harness/host_presets');
const { streamingViewer } = require('./harness/viewer_streaming');

let suite;
test.before(async () => { suite = await startSuite(); });
test.after(async () => { if (suite) await suite.stop(); });
const streaming = (options) => streamingViewer(suite, options);

const strip = (list) => list.map(({ fromPlatform, ...m }) => { assert.equal(fromPlatform, m.t === 'combo' ? fromPlatform : 'linux'); return m; });

test('a move goes on input, then the same message on ctrl 120 ms later; a newer move cancels the repeat', async () => {
  const p = await streaming();
  try {
    let n = p.mark();
    await p.page.mouse.move(640, 400);
    await p.page.clock.runFor(20);
    await p.waitSent('"q":1');
    assert.deepEqual(strip(p.since(n)), [{ ch: 'input', t: 'mm', x: 0.5, y: 0.5, q: 1 }]);
    await p.page.clock.runFor(130);
    await p.waitSent('"q":1', 2);
    assert.deepEqual(strip(p.since(n)).slice(1), [{ ch: 'ctrl', t: 'mm', x: 0.5, y: 0.5, q: 1 }]);
    n = p.mark();
    await p.page.mouse.move(0, 40);
    await p.page.clock.runFor(20);
    await p.page.mouse.move(960, 580);
    await p.page.clock.runFor(200);
    await p.waitSent('"q":3', 2);
    assert.deepEqual(strip(p.since(n)), [
      { ch: 'input', t: 'mm', x: 0, y: 0, q: 2 }, { ch: 'input', t: 'mm', x: 0.75, y: 0.75, q: 3 }, { ch: 'ctrl', t: 'mm', x: 0.75, y: 0.75, q: 3 },
    ]);
  } finally {
    await p.close();
  }
});

test('drag, click count clamp and wheel order', async () => {
  const p = await streaming();
  try {
    await p.page.mouse.move(640, 400);
    await p.page.clock.runFor(200);
    await p.waitSent('"q":1', 2);
    let n = p.mark();
    await p.page.mouse.down();
    await p.page.mouse.move(20, 10);  // above the picture: clamped while the button is held
    await p.page.clock.runFor(20);
    await p.page.mouse.up();
    await p.waitSent('"t":"mu"');
    const drag = strip(p.since(n));
    assert.deepEqual(drag.map((m) => `${m.ch}:${m.t}`), ['ctrl:mm', 'ctrl:md', 'ctrl:mm', 'ctrl:mm', 'ctrl:mu']);
    assert.equal(drag[0].x, 0.5);
    assert.deepEqual(drag[1], { ch: 'ctrl', t: 'md', b: 0, n: 1 });
    assert.equal(drag[2].y, 0);
    assert.equal(drag[4].b, 0);
    n = p.mark();
    await p.page.mouse.click(640, 400, { clickCount: 5 });
    await p.waitSent('"t":"mu"', 6);
    // Playwright presses five times with the counts 1 to 5; the host gets at most 3.
    assert.deepEqual(strip(p.since(n)).filter((m) => m.t === 'md').map((m) => m.n), [1, 2, 3, 3, 3]);
    n = p.mark();
    await p.page.mouse.move(320, 400);
    await p.page.mouse.wheel(0, 3);
    await p.page.clock.runFor(20);
    await p.waitSent('"t":"wh"');
    assert.deepEqual(strip(p.since(n)).map((m) => `${m.ch}:${m.t}`), ['ctrl:mm', 'ctrl:wh']);
    n = p.mark();
    await p.page.mouse.wheel(0, 5);
    await p.page.mouse.move(640, 790);  // below the picture: no wheel, no move
    await p.page.clock.runFor(20);
    await p.waitSent('"t":"wh"', 2);
    assert.deepEqual(strip(p.since(n)).map((m) => m.t), ['wh']);
  } finally {
    await p.close();
  }
});

test('keys on this platform: plain down and up for Meta and CapsLock; release-all on focus loss', async () => {
  const p = await streaming();
  try {
    let n = p.mark();
    await p.page.keyboard.down('Meta');
    await p.page.keyboard.press('c');
    await p.page.keyboard.up('Meta');
    await p.page.keyboard.press('CapsLock');
    await p.waitSent('"t":"ku","code":"CapsLock"');
    assert.deepEqual(strip(p.since(n)).map((m) => `${m.t} ${m.code} ${m.key}`), [
      'kd MetaLeft Meta', 'kd KeyC c', 'ku KeyC c', 'ku MetaLeft Meta', 'kd CapsLock CapsLock', 'ku CapsLock CapsLock',
    ]);
    n = p.mark();
    await p.page.keyboard.down('Shift');
    await p.emit('viewer:focus', false);
    await p.page.clock.runFor(5);
    await p.waitSent('release-all');
    assert.deepEqual(strip(p.since(n)).map((m) => m.t), ['kd', 'release-all']);
  } finally {
    await p.close();
  }
});

test('clipboard sync: sent when ctrl opens, host text not echoed, the size warning once per text', async () => {
  const p = await streaming();
  try {
    p.clip.text = 'from viewer';
    await p.emit('viewer:focus', true);
    await p.page.clock.runFor(5);
    assert.deepEqual(p.msgs().filter((m) => m.t === 'clip').map((m) => m.text), ['from viewer']);
    await p.host({ t: 'clip', text: 'from host' });
    await p.page.clock.runFor(5);
    assert.deepEqual(p.shell.calls('clip_write'), [{ v: 'from host' }]);
    p.clip.text = 'from host';
    await p.emit('viewer:focus', true);
    await p.page.clock.runFor(5);
    assert.equal(p.msgs().filter((m) => m.t === 'clip').length, 1);
    p.clip.text = 'x'.repeat(300 * 1024);
    for (let i = 0; i < 2; i++) { await p.emit('viewer:focus', true); await p.page.clock.runFor(5); }
    const toasts = await p.page.locator('.toast').allInnerTexts();
    assert.equal(toasts.filter((t) => t === '剪贴板内容过大（超过 200.0 KiB），未同步到对方').length, 1);
    assert.equal(p.msgs().filter((m) => m.t === 'clip').length, 1);
  } finally {
    await p.close();
  }
});

test('a pinned toolbar never collapses; an unpinned one collapses 3 s after streaming starts', async () => {
  const p = await streaming({ initAfter: "localStorage.setItem('molvex.viewer.toolbarPinned', '1');" });
  try {
    await p.page.clock.runFor(10000);
    assert.equal(await p.page.isVisible('#tb-handle'), false);
    await p.page.evaluate(() => document.getElementById('btn-pin').click());
    assert.equal(await p.page.evaluate(() => localStorage.getItem('molvex.viewer.toolbarPinned')), '0');
    await p.page.mouse.move(640, 600);
    await p.page.clock.runFor(1600);
    assert.equal(await p.page.isVisible('#tb-handle'), true);
  } finally {
    await p.close();
  }
});

// Choosing an item closes its menu and the bar folds once the pointer has left it, as after any
// menu. The quality menu is redrawn under the pointer by the choice, and WebKitGTK then sends the
// bar no "mouseleave" (the element it left is no longer in the bar): the run below drops those
// events, as that engine does, and the bar must fold all the same.
test('after a choice from a toolbar menu the bar folds once the pointer is elsewhere', async () => {
  const p = await streaming({
    initAfter: `window.addEventListener('mouseleave', (e) => {
      if (e.target && e.target.id === 'toolbar') e.stopImmediatePropagation();
    }, true);`,
  });
  try {
    const collapsed = () => p.page.evaluate(() => document.body.classList.contains('tb-collapsed'));
    for (const [button, item] of [['#btn-quality', '高清'], ['#btn-quality', '流畅'], ['#btn-pointer', '显示本机指针']]) {
      if (await collapsed()) {
        await p.page.mouse.move(640, 3);
        await p.page.clock.runFor(250);
      }
      await p.page.click(button);
      await p.page.click(`.menu:not(.hidden) .menu-item:has-text("${item}")`);
      await p.page.mouse.move(640, 500, { steps: 4 });
      await p.page.clock.runFor(1600);
      assert.equal(await collapsed(), true, `${button} ${item}`);
    }
  } finally {
    await p.close();
  }
});

test('file sending pauses and resumes with the receiver; a file error and the channel closing fail transfers', async () => {
  const p = await streaming();
  try {
    const n = p.mark();
    await p.host({ t: 'noop' });
    await p.emit('native:dc-msg', { label: 'file', text: '{"t":"file-pause"}' });
    await p.page.setInputFiles('#file-input', [
      { name: 'a.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(40000, 1) },
      { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') },
    ]);
    await p.page.clock.runFor(50);
    // Not even the first file's start: the host is still saving what came before.
    assert.deepEqual(p.since(n).filter((m) => m.ch === 'file').map((m) => m.t), []);
    assert.equal(p.shell.calls('native_dc_send_bin').length, 0);
    await p.emit('native:dc-msg', { label: 'file', text: '{"t":"file-resume"}' });
    await p.page.clock.runFor(50);
    for (let i = 0; i < 50 && (await p.page.locator('.tr-row.waiting').count()) < 2; i++) {
      await p.page.clock.runFor(20);
      await p.quiet();
    }
    await p.waitSent('"t":"file-end"', 2);
    const starts = p.since(n).filter((m) => m.t === 'file-start');
    assert.deepEqual(starts.map((m) => m.name), ['a.bin', 'b.txt']);
    const bytes = p.shell.calls('native_dc_send_bin').reduce((a, b) => a + Buffer.from(b.__bytes || '', 'base64').length, 0);
    assert.equal(bytes, 40002);
    await p.emit('native:dc-msg', { label: 'file', text: JSON.stringify({ t: 'file-done', id: starts[0].id, path: '/home/u/下载/a.bin' }) });
    await p.emit('native:dc-msg', { label: 'file', text: JSON.stringify({ t: 'file-done', id: starts[1].id, path: null }) });
    await p.page.clock.runFor(5);
    const status = await p.page.locator('.tr-status').allInnerTexts();
    assert.deepEqual(status, ['已保存到对方：/home/u/下载/a.bin', '失败：对方保存失败']);
  } finally {
    await p.close();
  }
});

// The files as the host receives them, from the page's requests in order: name -> bytes, for each
// file the page ended.
function filesSent(p) {
  const out = new Map();
  let current = null, parts = [];
  for (const r of p.shell.requests) {
    if (r.op !== 'invoke') continue;
    if (r.cmd === 'native_dc_send_bin') parts.push(Buffer.from(r.args.__bytes || '', 'base64'));
    if (r.cmd !== 'native_dc_send' || r.args.ch !== 'file') continue;
    const m = JSON.parse(r.args.text);
    if (m.t === 'file-start') { current = m; parts = []; }
    if (m.t === 'file-end' && current && current.id === m.id) out.set(current.name, Buffer.concat(parts));
  }
  return out;
}

// A host that saves slowly: each round it answers the oldest file the page has ended. However
// many files are chosen or dropped, only a few wait for the host's answer at a time.
test('many chosen files and a drop of several: a few at a time wait for the host, all are sent whole', async () => {
  const p = await streaming();
  try {
    const content = (name, i) => Buffer.from(`${name}:`.repeat(i + 1));
    const chosen = Array.from({ length: 30 }, (_, i) => ({ name: `c${i}.txt`, mimeType: 'text/plain', buffer: content('c', i) }));
    await p.page.setInputFiles('#file-input', chosen);
    await p.page.evaluate(() => {
      const e = new Event('drop', { cancelable: true });
      const files = Array.from({ length: 12 }, (_, i) => new File(['d:'.repeat(i + 1)], `d${i}.txt`));
      const items = files.map(() => ({ webkitGetAsEntry: () => ({ isDirectory: false }) }));
      Object.defineProperty(e, 'dataTransfer', { value: { files, items, types: ['Files'] } });
      window.dispatchEvent(e);
    });
    const names = new Map();
    const answered = new Set();
    let most = 0;
    for (let round = 0; round < 600 && answered.size < 42; round++) {
      await p.page.clock.runFor(20);
      await p.quiet();
      for (const m of p.msgs()) if (m.t === 'file-start') names.set(m.id, m.name);
      const waiting = p.msgs().filter((m) => m.t === 'file-end' && !answered.has(m.id)).map((m) => m.id);
      most = Math.max(most, waiting.length);
      if (!waiting.length) continue;
      answered.add(waiting[0]);
      await p.emit('native:dc-msg', { label: 'file', text: JSON.stringify({ t: 'file-done', id: waiting[0], path: '/home/u/下载/' + names.get(waiting[0]) }) });
    }
    assert.ok(most <= 8, `${most} files waited for the host at once`);
    assert.equal(answered.size, 42);
    await p.page.clock.runFor(5);
    assert.equal(await p.page.locator('.tr-row.done').count(), 42);
    const sent = filesSent(p);
    for (let i = 0; i < 30; i++) assert.deepEqual(sent.get(`c${i}.txt`), content('c', i), `c${i}.txt`);
    for (let i = 0; i < 12; i++) assert.deepEqual(sent.get(`d${i}.txt`), content('d', i), `d${i}.txt`);
  } finally {
    await p.close();
  }
});

// The host's texts in the transfer list: clipped like a toast, text not markup, a few lines at most.
test('the host\'s saved path and error are clipped in the transfer list', async () => {
  const p = await streaming();
  try {
    const long = ('<b>很长的路径</b>/' + 'x'.repeat(30) + '\n').repeat(100);
    await p.page.setInputFiles('#file-input', [
      { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') },
      { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('b') },
    ]);
    await p.waitSent('"t":"file-end"', 2);
    const ids = p.msgs().filter((m) => m.t === 'file-start').map((m) => m.id);
    await p.emit('native:dc-msg', { label: 'file', text: JSON.stringify({ t: 'file-done', id: ids[0], path: long }) });
    await p.emit('native:dc-msg', { label: 'file', text: JSON.stringify({ t: 'file-done', id: ids[1], path: '', error: long }) });
    await p.page.clock.runFor(5);
    const rows = await p.page.locator('.tr-status').evaluateAll((list) => list.map((s) => ({
      text: s.textContent, title: s.title, children: s.children.length, height: s.getBoundingClientRect().height,
      line: parseFloat(getComputedStyle(s).lineHeight) || 16,
    })));
    const clipped = long.replace(/\n/g, ' ').slice(0, 200);
    assert.deepEqual(rows.map((r) => r.text), ['已保存到对方：' + clipped, '失败：' + clipped]);
    for (const r of rows) {
      assert.equal(r.children, 0);
      assert.equal(r.title, r.text);
      assert.ok(r.height <= 3 * r.line + 1, `${r.height} px`);
    }
    assert.equal(await p.page.locator('#transfers b').count(), 0);
  } finally {
    await p.close();
  }
});

// A drop as the shell saw it (this web engine's own drop may carry no files): the files go by name
// and size through the native reader; the page's own event for the same drop adds nothing.
test('files dropped as the shell saw them are read natively; the same drop from the page is not sent twice', async () => {
  // As the native side answers: the texts around the file went with its only range.
  const p = await streaming({ handlers: { native_dc_send_file: (a) => ({ sent: a.length, buffered: 0, started: !!a.start, ended: !!a.end }) } });
  try {
    const n = p.mark();
    await p.emit('viewer:files-dropped', {
      files: [{ name: 'a.bin', size: 5000 }, { name: 'b.txt', size: 0 }, { name: '', size: 1 }, { name: 'c', size: -1 }, 'x'],
      folders: 1,
    });
    await p.page.evaluate(() => {
      const e = new Event('drop', { cancelable: true });
      const files = [new File(['folder'], '照片'), new File(['x'.repeat(5000)], 'a.bin')];
      const items = [{ webkitGetAsEntry: () => ({ isDirectory: true }) }, { webkitGetAsEntry: () => ({ isDirectory: false }) }];
      Object.defineProperty(e, 'dataTransfer', { value: { files, items, types: ['Files'] } });
      window.dispatchEvent(e);
    });
    await p.waitSent('"t":"file-end"', 1);
    await p.page.clock.runFor(20);
    await p.quiet();
    // The empty file's texts went by themselves; the other file's with its bytes, in one request.
    assert.deepEqual(p.since(n).filter((m) => m.t === 'file-start').map((m) => [m.name, m.size]), [['b.txt', 0]]);
    const direct = p.shell.calls('native_dc_send_file');
    assert.deepEqual(direct.map(({ start, end, ...range }) => range), [{ ch: 'file', name: 'a.bin', size: 5000, offset: 0, length: 5000 }]);
    assert.deepEqual([JSON.parse(direct[0].start), JSON.parse(direct[0].end)].map((m) => [m.t, m.name]), [['file-start', 'a.bin'], ['file-end', undefined]]);
    assert.equal(p.shell.calls('native_dc_send_bin').length, 0);
    const toasts = await p.page.locator('.toast').allInnerTexts();
    assert.equal(toasts.filter((t) => t === '暂不支持发送文件夹，请压缩后再发送').length, 1);
  } finally {
    await p.close();
  }
});

// Picks of the file chooser that are not readable files are kept from the page by the shell, which
// names them: the user reads why, as text, and nothing is sent.
test('chosen files the shell refused are named in a toast and nothing is sent', async () => {
  const p = await streaming();
  try {
    const n = p.mark();
    await p.emit('viewer:files-refused', {
      refused: [{ name: 'nope.bin', why: 'missing' }, { name: '文档', why: 'folder' }, { name: 'x', why: 'other' }, { why: 'missing' }],
    });
    await p.emit('viewer:files-refused', { refused: [{ name: '<img src=x onerror=alert(1)>\n.bin', why: 'unreadable' }] });
    await p.page.clock.runFor(20);
    await p.quiet();
    const toasts = await p.page.locator('.toast').allInnerTexts();
    assert.deepEqual(toasts, ['找不到文件「nope.bin」；「文档」是文件夹，暂不支持发送文件夹，请压缩后再发送',
      '无法读取文件「<img src=x onerror=alert(1)> .bin」']);
    assert.equal(await p.page.locator('#toasts img').count(), 0);
    if (process.env.MOLVEX_SHOTS) await p.page.screenshot({ path: process.env.MOLVEX_SHOTS + '/file-refused.png' });
    assert.deepEqual(p.since(n).filter((m) => m.t === 'file-start'), []);
  } finally {
    await p.close();
  }
});

// The drop hint follows a drag of files over the window: Chromium presents another application's
// files as "Files", WebKitGTK only as a URI list (which the shell reads on the drop); a drag of
// text shows nothing. Nested enters and leaves count, and the drop hides it.
test('the drop hint shows while files are dragged over the window, however the engine presents them', async () => {
  const p = await streaming();
  try {
    const fire = (type, types) => p.page.evaluate(([type, types]) => {
      const e = new Event(type, { cancelable: true });
      Object.defineProperty(e, 'dataTransfer', { value: { types, files: [], items: [], dropEffect: 'none' } });
      window.dispatchEvent(e);
    }, [type, types]);
    const shown = () => p.page.isVisible('#drop-hint');
    const cases = [
      ['Chromium', ['Files'], true],
      ['WebKitGTK', ['text/uri-list', 'text/html'], true],
      ['text', ['text/plain'], false],
    ];
    for (const [name, types, files] of cases) {
      await fire('dragenter', types);
      assert.equal(await shown(), files, name);
      if (!files) continue;
      await fire('dragenter', types);  // into a child element
      await fire('dragleave', types);
      assert.equal(await shown(), true, `${name}: still over the window`);
      await fire('dragleave', types);
      assert.equal(await shown(), false, `${name}: left the window`);
      await fire('dragenter', types);
      await fire('drop', types);
      assert.equal(await shown(), false, `${name}: dropped`);
    }
  } finally {
    await p.close();
  }
});

// A drop is read from the event's dataTransfer: a folder entry is skipped with its toast and the
// files beside it are sent; a drop while the file channel is closed queues nothing.
test('a dropped folder is skipped with a toast, the file beside it is sent; no file channel, nothing queued', async () => {
  const p = await streaming();
  try {
    const drop = () => p.page.evaluate(() => {
      const e = new Event('drop', { cancelable: true });
      const files = [new File(['folder'], '照片'), new File(['abc'], 'a.txt')];
      const items = [{ webkitGetAsEntry: () => ({ isDirectory: true }) }, { webkitGetAsEntry: () => ({ isDirectory: false }) }];
      Object.defineProperty(e, 'dataTransfer', { value: { files, items, types: ['Files'] } });
      window.dispatchEvent(e);
    });
    const n = p.mark();
    await drop();
    await p.waitSent('"t":"file-end"');
    const starts = p.since(n).filter((m) => m.t === 'file-start');
    assert.deepEqual(starts.map((m) => [m.name, m.size]), [['a.txt', 3]]);
    assert.ok((await p.page.locator('.toast').allInnerTexts()).includes('暂不支持发送文件夹，请压缩后再发送'));

    await p.emit('native:dc-close', { label: 'file' });
    await p.page.clock.runFor(5);
    const m = p.mark();
    await drop();
    await p.page.clock.runFor(5);
    assert.deepEqual(p.since(m).filter((x) => x.t === 'file-start'), []);
    assert.ok((await p.page.locator('.toast').allInnerTexts()).includes('文件通道尚未就绪，请稍后再试'));
  } finally {
    await p.close();
  }
});

test('the quality menu states the figures of the host\'s presets', async () => {
  const p = await streaming();
  try {
    await p.page.evaluate(() => document.getElementById('btn-quality').click());
    const items = await p.page.locator('#menu-quality .menu-item').evaluateAll((list) =>
      list.map((b) => [b.querySelector('.mi-label').textContent, b.querySelector('.mi-note').textContent]));
    const host = hostPresets();
    const figures = (name) => `${host[name].bitrate / 1000000} Mbps · ${host[name].fps} 帧`;
    assert.deepEqual(items, [['流畅', figures('smooth')], ['均衡', figures('balanced')], ['高清', figures('hd')]]);
  } finally {
    await p.close();
  }
});

// Resting on the handle opens the bar in 200 ms, well before a tooltip of the handle could show; the
// tooltip would then come up over the bar's buttons under the pointer, for a handle already gone
// (and the window system takes it down in black). The handle names itself to assistive technology.
test('the handle that opens the toolbar has no tooltip to show over the bar', async () => {
  const p = await streaming();
  try {
    await p.page.mouse.move(640, 600);
    await p.page.clock.runFor(3100);
    const handle = p.page.locator('#tb-handle');
    assert.equal(await handle.isVisible(), true);
    assert.equal(await handle.getAttribute('title'), null);
    assert.equal(await p.page.getByRole('button', { name: '展开工具栏' }).count(), 1);
    await p.page.mouse.move(640, 5);
    await p.page.clock.runFor(250);
    assert.equal(await handle.isVisible(), false);
    // What the pointer rests on once the bar is open carries no tooltip either (the bar's slide runs
    // on real time: until it ends, a button may still be under the pointer's row).
    await p.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
    assert.equal(await p.page.evaluate(() => document.elementFromPoint(640, 5).closest('[title]')), null);
  } finally {
    await p.close();
  }
});

// The bar opened from its handle comes under a pointer at rest: it slides down over the pointer and
// may stop with a button under it. A late or synthetic move there finds that button, and WebKitGTK
// would bring up its tooltip for a bar the person has not yet reached for; so the bar's tooltips
// (set meanwhile too) wait for the pointer's first move to another spot.
test('the bar that opens under a resting pointer brings up no tooltip until the pointer moves', async () => {
  const p = await streaming();
  try {
    const titles = () => p.page.evaluate(() => Object.fromEntries(
      Array.from(document.querySelectorAll('#toolbar [title]'), (n, i) => [n.id || n.className + ' ' + i, n.title])));
    await p.page.mouse.move(640, 600);
    const shown = await titles();
    assert.equal(shown['btn-pin'], '固定工具栏（不自动收起）');
    // A spot on the handle where a button with a tooltip lies once the bar is open.
    const spot = await p.page.evaluate(() => {
      for (let y = 13; y >= 9; y--) {
        for (let x = 612; x <= 668; x++) {
          const n = document.elementFromPoint(x, y);
          const item = n && n.closest('.tb-item');
          if (item && item.title && item.id) return { x, y, id: item.id };
        }
      }
      return null;
    });
    assert.ok(spot, 'a button under the handle');
    await p.page.clock.runFor(3100);
    assert.equal(await p.page.isVisible('#tb-handle'), true);
    await p.page.mouse.move(spot.x, spot.y);
    await p.page.clock.runFor(250);
    assert.equal(await p.page.isVisible('#tb-handle'), false);
    await p.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
    const under = () => p.page.evaluate(({ x, y }) => {
      const item = document.elementFromPoint(x, y).closest('.tb-item');
      return item && { id: item.id, title: item.getAttribute('title') };
    }, spot);
    assert.deepEqual(await under(), { id: spot.id, title: null });
    // Moves where the pointer rests, and a tooltip changed meanwhile, bring none up.
    await p.page.mouse.move(spot.x, spot.y);
    await p.page.evaluate(({ x, y }) => {
      document.elementFromPoint(x, y).dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true }));
      document.getElementById('btn-pin').click();
    }, spot);
    assert.deepEqual(await titles(), {});
    assert.deepEqual(await under(), { id: spot.id, title: null });
    // The first move to another spot brings every tooltip back, the changed one as it is now.
    await p.page.mouse.move(spot.x, spot.y + 1);
    assert.deepEqual(await under(), { id: spot.id, title: shown[spot.id] });
    assert.deepEqual(await titles(), { ...shown, 'btn-pin': '取消固定（工具栏会自动收起）' });
  } finally {
    await p.close();
  }
});

// Full screen on a 1280x720 screen: the picture fills it, the bar spans y 8..46 and the handle
// 0..14 at the centre.
test('full screen: the bar opened from the handle stays open while the pointer is in the top strip', async () => {
  const p = await streaming();
  try {
    await p.page.click('#btn-fullscreen');
    assert.deepEqual(p.shell.calls('viewer_set_full_screen'), [{ v: true }]);
    await p.page.setViewportSize({ width: 1280, height: 720 });
    await p.page.mouse.move(640, 600);
    await p.page.clock.runFor(3100);
    assert.equal(await p.page.isVisible('#tb-handle'), true);
    await p.page.mouse.move(640, 5);
    await p.page.clock.runFor(250);
    assert.equal(await p.page.isVisible('#tb-handle'), false);
    const collapsed = () => p.page.evaluate(() => document.body.classList.contains('tb-collapsed'));
    // Above the bar, beside it, still: the bar stays.
    for (const [x, y] of [[600, 3], [100, 20], [1200, 40]]) {
      await p.page.mouse.move(x, y);
      await p.page.clock.runFor(2000);
      assert.equal(await collapsed(), false, `pointer at ${x},${y}`);
    }
    // A press in the gap above the bar, on the picture's top row, is the bar's, not the remote desktop's.
    const n = p.mark();
    await p.page.mouse.click(640, 3);
    await p.page.clock.runFor(50);
    await p.quiet();
    assert.deepEqual(p.since(n).filter((m) => m.t === 'md' || m.t === 'mu'), []);
    await p.page.mouse.move(640, 400);
    await p.page.clock.runFor(1600);
    assert.equal(await collapsed(), true);
  } finally {
    await p.close();
  }
});

test('F11 enters and leaves full screen and never reaches the host', async () => {
  const p = await streaming();
  try {
    const n = p.mark();
    const fullscreen = () => p.page.evaluate(() => document.body.classList.contains('fullscreen'));
    await p.page.keyboard.press('F11');
    await p.page.clock.runFor(500);
    assert.equal(await fullscreen(), true);
    assert.ok((await p.page.locator('.toast').allInnerTexts()).includes('按 F11 退出全屏'));
    await p.page.keyboard.down('F11');
    await p.page.keyboard.down('F11');  // auto-repeat
    await p.page.keyboard.up('F11');
    await p.page.clock.runFor(500);
    assert.equal(await fullscreen(), false);
    assert.deepEqual(p.shell.calls('viewer_set_full_screen'), [{ v: true }, { v: false }]);
    await p.page.keyboard.press('F10');
    await p.waitSent('"t":"ku","code":"F10"');
    assert.deepEqual(strip(p.since(n)).map((m) => `${m.t} ${m.code}`), ['kd F10', 'ku F10']);
  } finally {
    await p.close();
  }
});
