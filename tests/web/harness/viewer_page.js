// The viewer page against the fake shell, from its start through the code card to streaming in
// native playback, for the tests of its connection and of its playback: the session the core
// answers, the table of answers for every viewer command, and the steps between the phases.
'use strict';
const { openPage, pauseClock } = require('./page');

const PEER = '835948575';
const SESSION = {
  connId: '5c1e0d9a-0000-4000-8000-000000000001', peerId: PEER, peerName: '书房电脑', peerPlatform: 'linux',
  iceServers: [{ urls: ['stun:stun.secret-host.example:3478', 'turn:turn.secret-host.example:3478?transport=udp'], username: 'u', credential: 'TOPSECRET' }],
  defaultQuality: 'hd',
};

function handlers(extra) {
  return {
    viewer_get_session: SESSION, session_subscribe: null, session_send_signal: null, viewer_submit_code: null,
    viewer_set_title: null, viewer_set_full_screen: null, viewer_is_full_screen: false, viewer_close: null, viewer_ended: null,
    viewer_remember: null, viewer_set_capture_keys: null, viewer_local_network_prompt: null, clip_read: '', clip_write: null,
    native_attach: [], native_layout: null, native_close: null, native_stats: [], native_dc_send: 0, native_dc_send_bin: 0,
    native_dc_buffered: 0,
    // This fake shell has no file chooser: no file is one the native side may read itself.
    native_dc_send_file: () => { throw '文件不可直接读取'; }, ...extra,
  };
}

async function openViewer(suite, options = {}) {
  const p = await openPage(suite, '/viewer/viewer.html', { kind: 'viewer', clock: true, ...options, handlers: handlers(options.handlers) });
  await pauseClock(p.page);
  await p.shell.waitInvoke('session_subscribe');
  await p.shell.waitInvoke('viewer_get_session');
  p.signal = (m) => p.emit('session:signal', m);
  p.text = (sel) => p.page.locator(sel).innerText();
  p.phase = () => p.page.evaluate(() => [...document.body.classList].find((c) => c.startsWith('state-')));
  p.sent = (kind) => p.shell.calls('session_send_signal').map((a) => a.v).filter((v) => !kind || v.kind === kind);
  p.dcSent = (ch) => p.shell.calls('native_dc_send').filter((a) => !ch || a.ch === ch).map((a) => JSON.parse(a.text));
  return p;
}
async function toAuth(p, challenge = {}) {
  await p.signal({ kind: 'challenge', hostName: '书房电脑', hostPlatform: 'win', ...challenge });
  await p.page.waitForSelector('body.state-auth');
}
async function toWaiting(p) {
  await toAuth(p);
  await p.page.fill('#code', 'ABCD2345');
  await p.page.click('#btn-submit');
  await p.shell.waitInvoke('viewer_submit_code');
  await p.signal({ kind: 'auth-result', ok: true });
  await p.page.waitForSelector('body.state-waiting');
}
// Native playback up to streaming: the offer selects native mode, the queued events open ctrl.
async function toStreaming(p) {
  await toWaiting(p);
  await waitingToStreaming(p);
}
async function waitingToStreaming(p) {
  await p.signal({ kind: 'offer', native: true });
  await p.shell.waitInvoke('native_attach');
  await p.emit('native:state', { connectionState: 'connected' });
  await p.emit('native:dc-open', { label: 'ctrl', id: 0, ordered: true, maxRetransmits: null });
  await p.emit('native:dc-open', { label: 'input', id: 2, ordered: false, maxRetransmits: 0 });
  await p.emit('native:dc-open', { label: 'file', id: 1, ordered: true, maxRetransmits: null });
  await p.emit('native:video', { width: 1280, height: 720 });
  await p.page.clock.runFor(10);
  await p.page.waitForSelector('body.state-streaming');
}

module.exports = { PEER, SESSION, handlers, openViewer, toAuth, toWaiting, toStreaming, waitingToStreaming };
