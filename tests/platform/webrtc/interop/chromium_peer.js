// One headless Chromium peer connection driven over JSON lines: commands on standard input, events
// and replies on standard output. Started by the interop test inside its own network namespace.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { emit, serve, run } = require('./json_lines');

// The file the page sends: the same bytes here (for the digest) and in the page.
function fileBytes(size) {
  const data = new Uint8Array(size);
  let x = 12345;
  for (let i = 0; i < size; i++) { x = (Math.imul(x, 1664525) + 1013904223) >>> 0; data[i] = x >>> 24; }
  return data;
}

// Everything the page does: one RTCPeerConnection, candidates trickled out through emitCandidate.
const PAGE_SETUP = `
  window.pc = new RTCPeerConnection({ iceServers: [] });
  pc.onicecandidate = (e) => window.emitCandidate(e.candidate ? e.candidate.toJSON() : null);
  pc.onconnectionstatechange = () => window.emitState(pc.connectionState);
  // Every channel we open is echoed back, text as text and binary as binary.
  window.channels = {};
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    channels[ch.label] = ch;
    ch.onmessage = (m) => {
      if (typeof m.data === 'string') {
        const texts = (received[ch.label] = received[ch.label] || []);
        texts.push(m.data);
        if (texts.length > 100) texts.shift();
      }
      if (ch.readyState === 'open') ch.send(m.data);
    };
  };
  // The last 100 texts that came in on each channel.
  window.received = {};
  window.channelList = () => JSON.stringify(Object.values(channels).map((c) => (
    { label: c.label, ordered: c.ordered, maxRetransmits: c.maxRetransmits, state: c.readyState })));
  // The page's file sender: chunks, pausing above 1 MiB buffered until the low event at 256 KiB.
  window.sendFile = async (label, size, chunk) => {
    const ch = channels[label];
    const data = fileBytes(size);
    ch.bufferedAmountLowThreshold = 256 * 1024;
    for (let off = 0; off < size; off += chunk) {
      while (ch.bufferedAmount > 1024 * 1024) {
        await new Promise((r) => { ch.onbufferedamountlow = r; setTimeout(r, 50); });
      }
      ch.send(data.subarray(off, Math.min(size, off + chunk)));
    }
    return '';
  };
  window.fileBytes = ${fileBytes.toString()};
  window.startCanvasTrack = () => {

    const canvas = document.createElement('canvas');
    canvas.width = 320; canvas.height = 240;
    const ctx = canvas.getContext('2d');
    let n = 0;
    setInterval(() => { ctx.fillStyle = 'hsl(' + (n++ * 7 % 360) + ',80%,50%)'; ctx.fillRect(0, 0, 320, 240); }, 33);
    const stream = canvas.captureStream(30);
    for (const track of stream.getTracks()) pc.addTrack(track, stream);
  };
  window.videoStats = async () => {
    const out = { inbound: null, outbound: null };
    for (const s of (await pc.getStats()).values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') out.inbound = { packetsReceived: s.packetsReceived, framesDecoded: s.framesDecoded || 0, nackCount: s.nackCount || 0, packetsLost: s.packetsLost || 0, fecPacketsReceived: s.fecPacketsReceived || 0, fecPacketsDiscarded: s.fecPacketsDiscarded || 0, framesReceived: s.framesReceived || 0, keyFramesDecoded: s.keyFramesDecoded || 0, pliCount: s.pliCount || 0, firCount: s.firCount || 0, frameWidth: s.frameWidth || 0, frameHeight: s.frameHeight || 0, framesDropped: s.framesDropped || 0, codecId: s.codecId };
      if (s.type === 'outbound-rtp' && s.kind === 'video') out.outbound = { packetsSent: s.packetsSent };
      if (s.type === 'codec') out['codec_' + s.id] = s.mimeType;
    }
    if (out.inbound && out['codec_' + out.inbound.codecId]) out.inbound.mimeType = out['codec_' + out.inbound.codecId];
    return out;
  };
`;

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'molvex-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.MOLVEX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      // Chromium receives FlexFEC-03 only behind these field trials.
      '--force-fieldtrials=WebRTC-FlexFEC-03-Advertised/Enabled/WebRTC-FlexFEC-03/Enabled/'],
  });
  const page = context.pages()[0] || await context.newPage();
  await page.exposeFunction('emitCandidate', (c) => emit({ event: 'candidate', candidate: c }));
  await page.exposeFunction('emitState', (s) => emit({ event: 'state', state: s }));
  await page.evaluate(PAGE_SETUP);
  emit({ event: 'ready' });

  const handlers = {
    offer: async () => page.evaluate(async () => {
      startCanvasTrack();
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      return pc.localDescription.sdp;
    }),
    answer: async (m) => page.evaluate(async (sdp) => {
      await pc.setRemoteDescription({ type: 'offer', sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      return pc.localDescription.sdp;
    }, m.sdp),
    remote_answer: async (m) => page.evaluate(async (sdp) => { await pc.setRemoteDescription({ type: 'answer', sdp }); return ''; }, m.sdp),
    candidate: async (m) => page.evaluate(async (c) => { await pc.addIceCandidate(c); return ''; }, m.candidate),
    channels: async () => page.evaluate(() => channelList()),
    // Replies with the file's SHA-256 (hex) once every chunk is queued in the page.
    send_file: async (m) => {
      await page.evaluate(async (a) => sendFile(a.label, a.size, a.chunk), m);
      return require('crypto').createHash('sha256').update(fileBytes(m.size)).digest('hex');
    },
    stats: async () => page.evaluate(async () => JSON.stringify(await videoStats())),
    // The last text that came in on a channel containing `expect`, or '' when none did.
    last_text: async (m) => page.evaluate((a) => {
      const texts = received[a.label] || [];
      for (let i = texts.length - 1; i >= 0; --i) if (texts[i].includes(a.expect)) return texts[i];
      return '';
    }, m),
    // Sends one text on a channel the other side opened; replies at once.
    send: async (m) => page.evaluate((a) => {
      const ch = channels[a.label];
      if (!ch) throw new Error('no channel ' + a.label);
      ch.send(a.text);
      return '';
    }, m),
    // Sends one text on a channel the other side opened and replies with the first text that
    // comes back containing `expect` (within 10 s). The channel may still be on its way: the
    // connection reports connected before the channels' own open arrives.
    request: async (m) => page.evaluate(async (a) => {
      for (let i = 0; i < 200 && !(channels[a.label] && channels[a.label].readyState === 'open'); ++i) {
        await new Promise((r) => setTimeout(r, 50));
      }
      const ch = channels[a.label];
      if (!ch) throw new Error('no channel ' + a.label);
      if (ch.readyState !== 'open') throw new Error('channel ' + a.label + ' ' + ch.readyState);
      const reply = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no reply')), 10000);
        ch.addEventListener('message', function on(e) {
          if (typeof e.data === 'string' && e.data.includes(a.expect) && e.data !== a.text) {
            clearTimeout(timer);
            ch.removeEventListener('message', on);
            resolve(e.data);
          }
        });
      });
      ch.send(a.text);
      return reply;
    }, m),
  };

  await serve(handlers);
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}

run(main);
