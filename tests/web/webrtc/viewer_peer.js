// The viewer page as the answering peer of a host test, driven over JSON lines like the WebRTC
// layer's chromium_peer.js (commands on standard input; replies and events on standard output):
// the page runs against the fake shell, gets past the code card, takes the host's offer as a
// "session:signal" message and answers through "session_send_signal". Started by the host's
// interop test inside its network namespace (MOLVEX_TEST_CHROMIUM_PEER names this file).
//
// Commands: answer {sdp} -> the page's answer SDP; candidate {candidate}; status -> the page's
// phase, decoded frames, the statistics texts and what reached the fake pasteboard; key {code}
// -> presses a key on the page; copy {text} -> the local pasteboard holds text and the window
// regains focus; quit.
'use strict';
const readline = require('readline');
const { startSuite, openPage } = require('../harness/page');

const SESSION = { connId: 'c0ffee00-0000-4000-8000-00000000c4c4', peerId: '123456789', peerName: '测试主机', peerPlatform: 'linux', iceServers: [], defaultQuality: 'smooth' };

function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

async function main() {
  const suite = await startSuite({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
  let answered = null;
  const clipWrites = [];
  const clip = { text: '' };
  const v = await openPage(suite, '/viewer/viewer.html', {
    kind: 'viewer', viewport: { width: 1280, height: 800 },
    handlers: {
      viewer_get_session: SESSION, session_subscribe: null, viewer_submit_code: null, viewer_set_title: null,
      viewer_is_full_screen: false, viewer_close: null, viewer_ended: null, viewer_remember: null, viewer_set_capture_keys: null,
      viewer_local_network_prompt: null, clip_read: () => clip.text, clip_write: (a) => { clipWrites.push(a.v); return null; },
      session_send_signal: (a) => {
        const m = a.v || {};
        if (m.kind === 'answer' && answered) answered(m.sdp);
        else if (m.kind === 'ice') emit({ event: 'candidate', candidate: m.candidate });
        return null;
      },
    },
  });
  const signal = (m) => v.emit('session:signal', m);
  await v.shell.waitInvoke('viewer_get_session');
  await signal({ kind: 'challenge', hostName: '测试主机', hostPlatform: 'linux' });
  await v.page.fill('#code', 'ABCD2345');
  await v.page.click('#btn-submit');
  await signal({ kind: 'auth-result', ok: true });
  await v.page.waitForSelector('body.state-waiting');
  emit({ event: 'ready' });

  const handlers = {
    answer: async (m) => {
      const sdp = new Promise((resolve, reject) => {
        answered = resolve;
        setTimeout(() => reject(new Error('no answer from the page')), 20000);
      });
      await signal({ kind: 'offer', sdp: m.sdp });
      return sdp;
    },
    candidate: async (m) => { await signal({ kind: 'ice', candidate: m.candidate }); return ''; },
    status: async () => {
      const page = await v.page.evaluate(() => ({
        phase: [...document.body.classList].find((c) => c.startsWith('state-')) || '',
        frames: document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames,
        rtt: document.getElementById('st-rtt').textContent,
        path: document.getElementById('st-path').textContent,
        res: document.getElementById('st-res').textContent,
        ended: document.getElementById('end-title') ? document.getElementById('end-title').textContent : '',
      }));
      return { ...page, clipWrites, pageErrors: v.pageErrors.map(String) };
    },
    key: async (m) => { await v.page.keyboard.press(m.code); return ''; },
    // The local pasteboard now holds `text`; the window regains focus (the page syncs then).
    copy: async (m) => {
      clip.text = m.text;
      await v.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      return '';
    },
  };

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    let m;
    try { m = JSON.parse(line); } catch { continue; }
    if (m.cmd === 'quit') break;
    const handler = handlers[m.cmd];
    if (!handler) { emit({ reply: m.id, error: 'unknown command' }); continue; }
    try {
      emit({ reply: m.id, value: await handler(m) });
    } catch (e) {
      emit({ reply: m.id, error: String(e && e.message || e) });
    }
  }
  await v.close();
  await suite.stop();
}

main().catch((e) => { emit({ event: 'fatal', error: String(e && e.stack || e) }); process.exit(1); });
