// The viewer's file transfers against a host that answers out of turn, in native playback where the
// native side sends each picked file's ranges itself. Timers run on page.clock.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startSuite } = require('./harness/page');
const { streamingViewer } = require('./harness/viewer_streaming');

let suite;
test.before(async () => { suite = await startSuite(); });
test.after(async () => { if (suite) await suite.stop(); });

// A host says "saved" for a file only once its end went; the end goes with the range that carries
// the file's last byte, and only the answer to that range says whether it went. A "saved" before
// that fails the file and nothing more of it is sent; one that comes while that range is out waits
// for its answer. A failure counts at any time, and a file answered once takes no second answer.
test('a file the host calls saved before its end went fails, and the files after it go on', async () => {
  const ranges = [];  // each native_dc_send_file request with the function that answers it
  let buffered = 0;
  const p = await streamingViewer(suite, {
    handlers: {
      native_dc_send_file: (args) => new Promise((resolve) => ranges.push({ args, answer: resolve })),
      native_dc_buffered: () => buffered,
    },
  });
  try {
    const host = (m) => p.emit('native:dc-msg', { label: 'file', text: JSON.stringify(m) });
    const range = async (i) => {
      await p.shell.waitCount('native_dc_send_file', i + 1);
      const r = ranges[i];
      r.id = JSON.parse(r.args.end).id;
      return r;
    };
    const rows = async () => {
      await p.page.clock.runFor(10);
      return p.page.locator('.tr-status').allInnerTexts();
    };
    const EARLY = '失败：对方在收到整个文件前就报告已保存';
    const WAITING = '发送中，等待对方确认收到…';
    await p.page.setInputFiles('#file-input', [
      { name: 'a.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(400 << 10, 1) },
      { name: 'b.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('bbb') },
      { name: 'c.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('ccccc') },
      { name: 'd.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('ddddddd') },
    ]);

    // a.bin: nothing taken yet, the channel full; the page waits for room, its end not out.
    const a = await range(0);
    a.answer({ sent: 0, buffered: 10 << 20, started: true, ended: false });
    await p.page.clock.runFor(10);
    await host({ t: 'file-done', id: a.id, path: '/home/u/下载/a.bin' });
    assert.deepEqual(await rows(), [EARLY, '等待发送…', '等待发送…', '等待发送…']);
    // Room again: the rest of a.bin is not sent, b.bin is.
    buffered = 0;
    await p.page.clock.runFor(500);
    const b = await range(1);
    assert.equal(b.args.name, 'b.bin');

    // b.bin: the host's "saved" overtakes the answer to the range that carried the end.
    await host({ t: 'file-done', id: b.id, path: '/home/u/下载/b.bin' });
    assert.deepEqual(await rows(), [EARLY, WAITING, '等待发送…', '等待发送…']);
    b.answer({ sent: 3, buffered: 0, started: true, ended: true });
    assert.deepEqual(await rows(), [EARLY, '已保存到对方：/home/u/下载/b.bin', WAITING, '等待发送…']);

    // c.bin: "saved" while its range is out, and the answer says the end did not go.
    const c = await range(2);
    await host({ t: 'file-done', id: c.id, path: '/home/u/下载/c.bin' });
    c.answer({ sent: 2, buffered: 0, started: true, ended: false });
    const d = await range(3);
    assert.equal(d.args.name, 'd.bin');
    assert.deepEqual((await rows()).slice(0, 3), [EARLY, '已保存到对方：/home/u/下载/b.bin', EARLY]);

    // d.bin: the host's disk failed midway: failed at once, and later answers change nothing.
    await host({ t: 'file-done', id: d.id, path: null, error: '磁盘已满' });
    d.answer({ sent: 7, buffered: 0, started: true, ended: true });
    await host({ t: 'file-done', id: d.id, path: '/home/u/下载/d.bin' });
    await host({ t: 'file-done', id: b.id, path: null, error: '保存失败' });
    assert.deepEqual(await rows(), [EARLY, '已保存到对方：/home/u/下载/b.bin', EARLY, '失败：磁盘已满']);
    assert.deepEqual(ranges.map((r) => r.args.name), ['a.bin', 'b.bin', 'c.bin', 'd.bin']);
  } finally {
    await p.close();
  }
});
