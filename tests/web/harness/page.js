// Node side of the page tests: one headless Chromium per test file, one fresh context per page,
// and a FakeShell that answers the page's invoke calls from a per-test table.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { startServer } = require('./server');

const INIT_SOURCE = fs.readFileSync(path.join(__dirname, 'fake_shell_init.js'), 'utf8');
const CHROMIUM = process.env.MOLVEX_CHROMIUM || '/usr/bin/chromium';

const BOOT = {
  app: { kind: 'app', platform: 'linux', appName: 'Molvex远程 Corvin' },
  viewer: { kind: 'viewer', platform: 'linux', appName: 'Molvex远程 Corvin' },
  overlay: { kind: 'overlay', platform: 'linux', appName: 'Molvex远程 Corvin' },
};
const LABEL = { app: 'main', viewer: 'viewer-0b7f3c1e-2a4d-4e5f-8a9b-0c1d2e3f4a5b', overlay: 'overlay' };

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// Rejects when `ms` passes first; every wait in these tests is bounded.
function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The table: handlers[cmd] is a function (args, request) returning the value, a promise of it, or
// throwing/rejecting with the error text; any other value is the answer itself. A command without
// an entry is refused with the shell's not-found text. "log_page" answers null unless overridden.
// handlers.__listen (event, scope) may return a promise to hold a listen pending.
class FakeShell {
  // Throw `new FakeShell.Reject(value)` from a handler to reject with a value that is not a text.
  static Reject = class {
    constructor(value) { this.value = value; }
  };

  constructor(handlers) {
    // Kept by reference: a test may change an answer between two calls.
    this.handlers = handlers;
    if (!('log_page' in handlers)) handlers.log_page = null;
    this.requests = [];
    this.waiters = [];
  }

  // Every request the page made, in order: {op, cmd, args, headers, scope, event}.
  get invokes() { return this.requests.filter((r) => r.op === 'invoke' && r.cmd !== 'log_page'); }
  get logs() { return this.requests.filter((r) => r.op === 'invoke' && r.cmd === 'log_page').map((r) => r.args); }
  calls(cmd) { return this.requests.filter((r) => r.op === 'invoke' && r.cmd === cmd).map((r) => r.args); }

  async answer(request) {
    this.requests.push(request);
    for (const w of this.waiters.slice()) {
      if (w.pred(request, this)) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve(request);
      }
    }
    try {
      if (request.op === 'listen') {
        const h = this.handlers.__listen;
        if (typeof h === 'function') await h(request.event, request.scope);
        return { ok: true, value: null };
      }
      if (request.op !== 'invoke') return { ok: true, value: null };
      if (!(request.cmd in this.handlers)) return { ok: false, error: `command ${request.cmd} not found` };
      const h = this.handlers[request.cmd];
      const value = typeof h === 'function' ? await h(request.args, request) : h;
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      if (e instanceof FakeShell.Reject) return { ok: false, error: e.value };
      return { ok: false, error: typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e) };
    }
  }

  // Resolves with the first request (already made or still to come) that matches.
  waitFor(pred, what = 'a request', ms = 5000) {
    const seen = this.requests.find((r) => pred(r, this));
    if (seen) return Promise.resolve(seen);
    const d = deferred();
    this.waiters.push({ pred, resolve: d.resolve });
    return within(d.promise, ms, what);
  }

  waitInvoke(cmd, ms) {
    return this.waitFor((r) => r.op === 'invoke' && r.cmd === cmd, `invoke ${cmd}`, ms);
  }

  // Resolves once `count` invokes of cmd have been made.
  waitCount(cmd, count, ms) {
    return this.waitFor((r, s) => r.op === 'invoke' && s.calls(cmd).length >= count, `${count}× ${cmd}`, ms);
  }
}

async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// Starts the server and the browser for one test file; `stop` closes both. options.args: more
// Chromium switches (the real WebRTC tests turn off the mDNS hiding of host addresses).
async function startSuite(options = {}) {
  const [server, browser] = await Promise.all([startServer(), launchBrowser(options.args)]);
  return {
    server,
    browser,
    async stop() { await browser.close(); await server.close(); },
  };
}

// Opens `urlPath` in a fresh context with the fake shell installed.
// options: kind ("app"/"viewer"/"overlay"), boot (object, or null for none), shell (false: no
// page interface), handlers, viewport, clock (true: page.clock installed before load), query,
// initAfter (script text run after the fake shell is installed).
async function openPage(suite, urlPath, options = {}) {
  const kind = options.kind || 'app';
  const context = await suite.browser.newContext({
    viewport: options.viewport || { width: 1280, height: 800 },
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
  });
  // Bounded waits: a missing element fails the test in seconds, not half a minute.
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const shell = new FakeShell(options.handlers || {});
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => pageErrors.push(e));
  await page.exposeBinding('__mxHost', (_source, request) => shell.answer(request));
  const boot = options.boot === undefined ? BOOT[kind] : options.boot;
  await page.addInitScript(`(${INIT_SOURCE})(${JSON.stringify({
    boot, shell: options.shell !== false, label: options.label || LABEL[kind] || 'main',
  })});`);
  // A test's own script, run after the fake shell (to wrap it, for example).
  if (options.initAfter) await page.addInitScript(options.initAfter);
  if (options.clock) await page.clock.install(options.clock === true ? {} : options.clock);
  await page.goto(suite.server.origin + urlPath + (options.query || ''));
  return {
    page,
    shell,
    consoleLines,
    pageErrors,
    emit: (event, payload) => page.evaluate(([e, p]) => window.__molvexShell.__emit(e, p), [event, payload === undefined ? null : payload]),
    close: () => context.close(),
  };
}

// The installed clock also runs at wall speed; pause it so that only runFor moves the page's time.
// The target must lie ahead of the page's clock, which keeps moving while this asks for it.
async function pauseClock(page) {
  for (let i = 0; ; i++) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
      return;
    } catch (e) {
      if (i >= 5 || !/past/.test(String(e && e.message))) throw e;
    }
  }
}

module.exports = { FakeShell, startSuite, openPage, pauseClock, deferred, within, BOOT, LABEL };
