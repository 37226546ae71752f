// Screenshots of the main page's four views at the smallest and a common window size, for review.
// They go to $MOLVEX_SHOTS (default: a folder in the system's temporary directory). The test also
// checks what a reviewer would: nothing sticks out of the window sideways, and no text in a card
// runs past the card's edge.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSuite } = require('./harness/page');
const { NOW, openApp } = require('./harness/app_fixture');

const OUT = process.env.MOLVEX_SHOTS || path.join(os.tmpdir(), 'molvex-shots');
let suite;
before(async () => { suite = await startSuite(); fs.mkdirSync(OUT, { recursive: true }); });
after(async () => { if (suite) await suite.stop(); });

const SIZES = [[860, 600], [1280, 800]];
const VIEWS = ['assist', 'all', 'fav', 'local'];

for (const [width, height] of SIZES) {
  test(`four views at ${width}×${height}`, async () => {
    const p = await openApp(suite, {
      viewport: { width, height },
      state: {
        deviceName: '书房的台式电脑',
        activeSessions: [{ connId: 'a', role: 'host', peerId: '555666777', peerName: '老王的笔记本', startedAt: NOW - 754000 }],
      },
      update: { version: '0.3.0', current: '0.2.3', date: '2026-12-01', notes: ['画面更清晰，弱网下更流畅', '文件传输支持断点续传'], hasDownload: true },
    });
    for (const view of VIEWS) {
      await p.page.click(`.nav-item[data-page="${view}"]`);
      await p.page.waitForFunction((v) => !document.getElementById('page-' + v).hidden, view);
      await p.page.evaluate(() => document.querySelectorAll('#toast-layer .toast').forEach((t) => t.remove()));
      const file = path.join(OUT, `app-${view}-${width}x${height}.png`);
      await p.page.screenshot({ path: file });
      assert.ok(fs.statSync(file).size > 10000, file);
      const problems = await p.page.evaluate(() => {
        const out = [];
        if (document.documentElement.scrollWidth > window.innerWidth) out.push('page scrolls sideways');
        for (const card of document.querySelectorAll('.card, .device-card, #update-banner')) {
          if (card.offsetParent === null) continue;
          const box = card.getBoundingClientRect();
          for (const el of card.querySelectorAll('*')) {
            const r = el.getBoundingClientRect();
            if (!r.width || getComputedStyle(el).overflow === 'hidden') continue;
            if (r.right > box.right + 1 || r.left < box.left - 1) out.push((el.id || el.className || el.tagName) + ' leaves ' + (card.id || card.className));
          }
        }
        return out;
      });
      assert.deepEqual(problems, [], `${view} ${width}×${height}`);
    }
    await p.close();
  });
}

// Offline after a refused connection: the greyed ID and the server's trouble above the views.
for (const [width, height] of SIZES) {
  test(`offline at ${width}×${height}`, async () => {
    const p = await openApp(suite, {
      viewport: { width, height },
      state: {
        online: false, serverUrl: 'wss://signal.example.com:7788/ws', serverError: '无法连接信令服务器',
        serverErrorDetail: '连接被拒绝（服务器未运行或端口不对）；系统信息：203.0.113.7:7788：Connection refused', serverRetryAt: NOW + 8000,
      },
    });
    const file = path.join(OUT, `app-offline-${width}x${height}.png`);
    await p.page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 10000, file);
    const problems = await p.page.evaluate(() => {
      const out = [];
      if (document.documentElement.scrollWidth > window.innerWidth) out.push('page scrolls sideways');
      for (const box of [document.getElementById('server-bar'), document.getElementById('card-self')]) {
        const b = box.getBoundingClientRect();
        for (const el of box.querySelectorAll('*')) {
          const r = el.getBoundingClientRect();
          if (r.width && (r.right > b.right + 1 || r.left < b.left - 1)) out.push((el.id || el.className || el.tagName) + ' leaves ' + box.id);
        }
      }
      return out;
    });
    assert.deepEqual(problems, []);
    await p.close();
  });
}
