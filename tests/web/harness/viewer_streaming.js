// The viewer page streaming in native playback against the fake shell, for the tests of what
// happens once the picture is up: the page went through the code card and the offer, the three
// channels are open and a 1280x720 picture plays. Timers and animation frames run on page.clock.
'use strict';
const { openPage, pauseClock } = require('./page');

const SESSION = { connId: 'c-1', peerId: '835948575', peerName: '书房电脑', peerPlatform: 'linux', iceServers: [], defaultQuality: 'balanced' };

// Opens the page and plays a 1280x720 picture in a 1280x800 window: the picture spans y 40..760.
async function streamingViewer(suite, options = {}) {
  const clip = { text: '' };
  const win = { fullscreen: false };
  const p = await openPage(suite, '/viewer/viewer.html', {
    kind: 'viewer', clock: true, viewport: { width: 1280, height: 800 }, initAfter: options.initAfter,
    handlers: {
      viewer_get_session: SESSION, session_subscribe: null, session_send_signal: null, viewer_submit_code: null,
      viewer_set_title: null, viewer_close: null,
      viewer_set_full_screen: ({ v }) => { win.fullscreen = v; return null; }, viewer_is_full_screen: () => win.fullscreen, viewer_ended: null, viewer_remember: null,
      viewer_set_capture_keys: null, clip_read: () => clip.text, clip_write: null, native_attach: [], native_layout: null,
      native_close: null, native_stats: [], native_dc_send: 0, native_dc_send_bin: 0, native_dc_buffered: 0,
      // This fake shell has no file chooser: no file is one the native side may read itself.
      native_dc_send_file: () => { throw '文件不可直接读取'; }, ...options.handlers,
    },
  });
  p.clip = clip;
  p.win = win;
  await pauseClock(p.page);
  const signal = (m) => p.emit('session:signal', m);
  await p.shell.waitInvoke('viewer_get_session');
  await signal({ kind: 'challenge', hostName: '书房电脑', hostPlatform: 'linux' });
  await p.page.fill('#code', 'ABCD2345');
  await p.page.click('#btn-submit');
  await signal({ kind: 'auth-result', ok: true });
  await signal({ kind: 'offer', native: true });
  await p.shell.waitInvoke('native_attach');
  await p.emit('native:state', { connectionState: 'connected' });
  for (const [label, id, ordered] of [['ctrl', 0, true], ['file', 1, true], ['input', 2, false]]) {
    await p.emit('native:dc-open', { label, id, ordered, maxRetransmits: ordered ? null : 0 });
  }
  await p.emit('native:video', { width: 1280, height: 720 });
  await p.page.clock.runFor(20);
  await p.page.waitForSelector('body.state-streaming');
  // Every message the page sent on a channel, in request order, without pings.
  p.msgs = () => p.shell.calls('native_dc_send').map((a) => ({ ch: a.ch, ...JSON.parse(a.text) })).filter((m) => m.t !== 'ping' && m.t !== 'vdiag');
  p.mark = () => p.msgs().length;
  p.since = (n) => p.msgs().slice(n);
  // Ordered channels send one message after the other's answer: wait until the sends stop.
  p.quiet = async () => {
    let last = -1;
    for (let i = 0; i < 100; i++) {
      const now = p.shell.requests.length;
      if (now === last) return;
      last = now;
      await new Promise((r) => setTimeout(r, 30));
    }
  };
  p.waitSent = (text, count = 1) => p.shell.waitFor((r, sh) => sh.calls('native_dc_send').filter((a) => a.text.includes(text)).length >= count, text);
  p.host = (m) => p.emit('native:dc-msg', { label: 'ctrl', text: JSON.stringify(m) });
  return p;
}

module.exports = { streamingViewer, SESSION };
