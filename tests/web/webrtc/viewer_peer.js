// The viewer page as the answering peer of a host test, driven over JSON lines like the WebRTC
// layer's chromium_peer.js (commands on standard input; replies and events on standard output):
// the page runs against the fake shell, gets past the code card, takes the host's offer as a
// "session:signal" message and answers through "session_send_signal". Started by the host's
// interop test inside its network namespace (MOLVEX_TEST_CHROMIUM_PEER names this file).
//
// Commands: answer {sdp} -> the page's answer SDP; candidate {candidate}; status -> the page's
// phase, decoded frames, the statistics texts and what reached the fake pasteboard; key {code}
// -> presses a key on the page; copy {text} -> the local pasteboard holds text and the window
// regains focus; send_file {name, size} -> chooses such a file, replies its SHA-256; sha256 {path};
// transfers -> the transfer rows' status texts; saved {timeoutMs} -> waits until the first row says
// the host saved the file, replies the milliseconds since the file was chosen; pointer {fx, fy} ->
// moves the mouse to that fraction of the picture (as the page letterboxes it); send_files {count,
// size, prefix, drop} -> chooses that many files at once (or drops them on the window), replies
// {name: SHA-256}; saved_files {dir, hashes, timeoutMs} -> waits until each named file is in dir
// with its SHA-256, replies how many are; quit.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSuite, openPage } = require('../harness/page');
const { emit, serve, run } = require('../../platform/webrtc/interop/json_lines');

const SESSION = { connId: 'c0ffee00-0000-4000-8000-00000000c4c4', peerId: '123456789', peerName: '测试主机', peerPlatform: 'linux', iceServers: [], defaultQuality: 'smooth' };

async function main() {
  const suite = await startSuite({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
  let answered = null;
  const clipWrites = [];
  const clip = { text: '' };
  const scratch = [];
  let fileChosenAt = 0;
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
    // Chooses a file of `size` random bytes named `name` in the page; replies with its SHA-256.
    send_file: async (m) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'molvex-page-file-'));
      const file = path.join(dir, m.name);
      const bytes = crypto.randomBytes(m.size);
      fs.writeFileSync(file, bytes);
      scratch.push(dir);  // the page reads the file while it sends: removed at the end
      fileChosenAt = Date.now();
      await v.page.setInputFiles('#file-input', file);
      return crypto.createHash('sha256').update(bytes).digest('hex');
    },
    send_files: async (m) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'molvex-page-files-'));
      scratch.push(dir);
      const files = [];
      const hashes = {};
      for (let i = 0; i < m.count; i++) {
        const name = `${m.prefix}${i}.bin`;
        const bytes = crypto.randomBytes(m.size);
        fs.writeFileSync(path.join(dir, name), bytes);
        hashes[name] = crypto.createHash('sha256').update(bytes).digest('hex');
        files.push({ name, b64: bytes.toString('base64') });
      }
      if (!m.drop) {
        await v.page.setInputFiles('#file-input', files.map((f) => path.join(dir, f.name)));
        return hashes;
      }
      await v.page.evaluate((list) => {
        const dt = new DataTransfer();
        for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name));
        window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, cancelable: true }));
      }, files);
      return hashes;
    },
    saved_files: async (m) => {
      const intact = () => Object.entries(m.hashes).filter(([name, hash]) => {
        try {
          return crypto.createHash('sha256').update(fs.readFileSync(path.join(m.dir, name))).digest('hex') === hash;
        } catch (_) {
          return false;
        }
      }).length;
      const total = Object.keys(m.hashes).length;
      for (const end = Date.now() + m.timeoutMs; intact() < total && Date.now() < end;) await new Promise((r) => setTimeout(r, 200));
      return intact();
    },
    // The SHA-256 of a file on this machine ('' when it cannot be read), and the transfer rows.
    sha256: async (m) => {
      try {
        return crypto.createHash('sha256').update(fs.readFileSync(m.path)).digest('hex');
      } catch (_) {
        return '';
      }
    },
    transfers: async () => v.page.locator('.tr-status').allInnerTexts(),
    saved: async (m) => {
      await v.page.waitForFunction(() => {
        const row = document.querySelector('.tr-status');
        return !!row && row.textContent.startsWith('已保存到对方');
      }, null, { polling: 20, timeout: m.timeoutMs });
      return Date.now() - fileChosenAt;
    },
    pointer: async (m) => {
      const at = await v.page.evaluate((f) => {
        const video = document.getElementById('video');
        const r = video.getBoundingClientRect();
        const scale = Math.min(r.width / video.videoWidth, r.height / video.videoHeight);
        const w = video.videoWidth * scale, h = video.videoHeight * scale;
        return { x: r.left + (r.width - w) / 2 + f.fx * w, y: r.top + (r.height - h) / 2 + f.fy * h };
      }, m);
      if (!Number.isFinite(at.x) || !Number.isFinite(at.y)) throw new Error('the picture has no size yet');
      await v.page.mouse.move(at.x, at.y, { steps: 4 });
      return '';
    },
    // The local pasteboard now holds `text`; the window regains focus (the page syncs then).
    copy: async (m) => {
      clip.text = m.text;
      await v.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      return '';
    },
  };

  await serve(handlers);
  await v.close();
  await suite.stop();
  for (const dir of scratch) fs.rmSync(dir, { recursive: true, force: true });
}

run(main);
