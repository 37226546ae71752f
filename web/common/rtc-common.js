// Page WebRTC library shared by the viewer and overlay pages: presets, small helpers, the file
// sender with flow control, cursor and coordinate helpers, the statistics sampler and the
// connection-path analysis. Published as the frozen `window.QJRtc`; it never touches page elements.
// No full address leaves the analysis: summaries carry address kinds and masked networks only.
(function () {
  'use strict';

  const CHUNK_SIZE = 16384;
  const HIGH_WATER = 1048576;
  const LOW_WATER = 262144;
  const READ_BLOCK = 1048576;
  // Bytes per request when the channel reads the file itself, and its answer for a file it cannot read.
  const DIRECT_RANGE = 8388608;
  const DIRECT_REFUSED = '文件不可直接读取';
  const CLIP_MAX = 204800;
  const PAUSE_KEY = '__qjFilePaused';
  const RESUME_KEY = '__qjResume';
  const VIDEO_LOG_INTERVAL = 10000;
  const VDIAG_MAX = 400;
  const CURSOR_MODE_DEFAULT = 'remote';

  // The host's presets (host/quality_preset.cpp, checked by the page tests): what the menus state.
  const QUALITY = Object.freeze({
    smooth: Object.freeze({ label: '流畅', maxBitrate: 2000000, maxFramerate: 30, maxWidth: 1280 }),
    balanced: Object.freeze({ label: '均衡', maxBitrate: 5000000, maxFramerate: 30, maxWidth: 1920 }),
    hd: Object.freeze({ label: '高清', maxBitrate: 12000000, maxFramerate: 60, maxWidth: 0 }),
  });
  const CLARITY = Object.freeze({
    auto: Object.freeze({ label: '自动', box: null }),
    orig: Object.freeze({ label: '原画', box: null }),
    1080: Object.freeze({ label: '1080p', box: Object.freeze({ w: 1920, h: 1080 }) }),
    720: Object.freeze({ label: '720p', box: Object.freeze({ w: 1280, h: 720 }) }),
  });
  const CLARITY_ORDER = Object.freeze(['auto', 'orig', '1080', '720']);
  const CURSOR_MODES = Object.freeze({ remote: '只显示对方的指针', local: '显示本机指针' });
  const CURSOR_CSS = Object.freeze({
    arrow: 'default', text: 'text', vtext: 'vertical-text', hand: 'pointer', wait: 'wait',
    progress: 'progress', crosshair: 'crosshair', move: 'move', 'ew-resize': 'ew-resize',
    'ns-resize': 'ns-resize', 'nwse-resize': 'nwse-resize', 'nesw-resize': 'nesw-resize',
    'not-allowed': 'not-allowed', help: 'help', none: 'none',
  });
  const ABR = Object.freeze({
    INTERVAL: 2000, LOSS_HIGH: 0.05, LOSS_LOW: 0.01, DOWN_FACTOR: 0.7, RECOVER_AFTER: 10000,
    UP_STEP: 0.1, MIN_BITRATE: 300000, MIN_PACKETS: 20,
  });

  const has = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());

  // ---- small members ----
  const isQuality = (v) => v === 'smooth' || v === 'balanced' || v === 'hd';
  const isClarity = (v) => v === 'auto' || v === 'orig' || v === '1080' || v === '720';
  const isCursorMode = (v) => v === 'remote' || v === 'local';
  const hideLocalPointer = (mode, inFrame) => (isCursorMode(mode) ? mode : 'remote') === 'remote' && inFrame !== false;
  const isCursorShape = (s) => typeof s === 'string' && has(CURSOR_CSS, s);
  const cursorCss = (s) => (isCursorShape(s) ? CURSOR_CSS[s] : 'default');

  function cursorMoved(a, b) {
    if (a && b) return Math.abs(a.x - b.x) > 0.0005 || Math.abs(a.y - b.y) > 0.0005;
    return !a !== !b;
  }

  function formatId(id) {
    const d = String(id == null ? '' : id).replace(/\D/g, '');
    return d.replace(/(\d{3})(?=\d)/g, '$1 ');
  }

  function getQuery() {
    try {
      const out = {};
      new URLSearchParams(location.search).forEach((v, k) => { out[k] = v; });
      return out;
    } catch (_) {
      return {};
    }
  }

  function uuid() {
    const c = globalThis.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    const b = new Uint8Array(16);
    if (c && c.getRandomValues) c.getRandomValues(b);
    else for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  function sendJson(dc, obj) {
    if (!dc || dc.readyState !== 'open') return false;
    try {
      dc.send(JSON.stringify(obj));
      return true;
    } catch (e) {
      console.warn('[QJRtc] send failed', e && e.message ? e.message : e);
      return false;
    }
  }

  function parseJson(data) {
    if (typeof data !== 'string') return null;
    try {
      const v = JSON.parse(data);
      return v !== null && typeof v === 'object' ? v : null;
    } catch (_) {
      return null;
    }
  }

  function toDescription(type, sdp) {
    if (sdp && typeof sdp === 'object') return { type: sdp.type || type, sdp: sdp.sdp };
    return { type, sdp: sdp == null ? '' : String(sdp) };
  }

  function rttDisplay(hist, ms) {
    if (isNum(ms)) {
      hist.push(Math.max(0, Math.round(ms)));
      while (hist.length > 3) hist.shift();
    }
    if (!hist.length) return null;
    const s = hist.slice().sort((a, b) => a - b);
    return s[Math.floor((s.length - 1) / 2)];
  }

  function formatBitrate(bps) {
    if (!isNum(bps) || bps < 0) return '0 Kbps';
    if (bps >= 1000000) {
      const m = bps / 1000000;
      return (bps < 10000000 ? m.toFixed(1) : m.toFixed(0)) + ' Mbps';
    }
    return Math.round(bps / 1000) + ' Kbps';
  }

  // Sizes in units of 1024, labelled as such.
  function formatBytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KiB';
    if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + ' MiB';
    return (n / 1024 / 1024 / 1024).toFixed(2) + ' GiB';
  }

  function formatDuration(ms) {
    const t = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    const p = (v) => String(v).padStart(2, '0');
    return `${p(Math.floor(t / 3600))}:${p(Math.floor((t % 3600) / 60))}:${p(t % 60)}`;
  }

  const PLATFORM_LABELS = { mac: 'macOS', win: 'Windows', linux: 'Linux' };
  const platformLabel = (p) => (has(PLATFORM_LABELS, p) ? PLATFORM_LABELS[p] : '未知系统');
  const isMobilePlatform = (p) => p === 'android' || p === 'ios';

  function detectPlatform() {
    const n = typeof navigator !== 'undefined' ? navigator : {};
    const s = String((n.userAgentData && n.userAgentData.platform) || n.platform || n.userAgent || '').toLowerCase();
    if (s.includes('mac')) return 'mac';
    if (s.includes('win')) return 'win';
    return 'linux';
  }

  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const escapeHtml = (s) => String(s == null ? '' : s).replace(/[&<>"']/g, (c) => ESC[c]);

  // Outside text for a toast or a card: at most `max` UTF-16 units, never half a surrogate pair.
  // With oneLine, controls, line and paragraph separators and bidi controls (marks, embeddings,
  // overrides, isolates) become spaces or go.
  const TOAST_MAX = 200;
  const REASON_MAX = 64;
  function clipText(text, max, oneLine) {
    let s = String(text == null ? '' : text);
    if (oneLine) {
      s = s.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, ' ')
        .replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, '');
    }
    if (s.length <= max) return s;
    const cut = s.charCodeAt(max - 1);
    return s.slice(0, cut >= 0xd800 && cut <= 0xdbff ? max - 1 : max);
  }

  function byteLength(s) {
    s = String(s);
    if (typeof TextEncoder !== 'undefined') return new TextEncoder().encode(s).length;
    return s.length * 3;
  }

  function clipFits(text) {
    if (typeof text !== 'string' || text.length > CLIP_MAX) return false;
    return byteLength(JSON.stringify({ t: 'clip', text })) <= CLIP_MAX;
  }

  // ---- picture size and coordinates ----
  function encodeScale(w, h, level, clarity) {
    if (!isNum(w) || !isNum(h) || w <= 0 || h <= 0) return 1;
    if (clarity === 'orig') return 1;
    const c = isClarity(clarity) ? CLARITY[clarity] : null;
    if (c && c.box) {
      const long = Math.max(w, h), short = Math.min(w, h);
      return Math.max(1, long / c.box.w, short / c.box.h);
    }
    const q = isQuality(level) ? QUALITY[level] : QUALITY.balanced;
    return q.maxWidth && w > q.maxWidth ? w / q.maxWidth : 1;
  }

  function pickMatch(modes, maxW, maxH) {
    if (!Array.isArray(modes) || !isNum(maxW) || !isNum(maxH) || maxW <= 0 || maxH <= 0) return null;
    const target = maxW / maxH;
    let best = null, bestDiff = Infinity;
    for (const m of modes) {
      if (!m || !isNum(m.w) || !isNum(m.h) || m.w <= 0 || m.h <= 0 || m.w > maxW || m.h > maxH) continue;
      const diff = Math.abs(Math.log((m.w / m.h) / target));
      if (!best || diff < bestDiff - 0.01 || (Math.abs(diff - bestDiff) <= 0.01 && m.w * m.h > best.w * best.h)) {
        best = m;
        bestDiff = diff;
      }
    }
    return best;
  }

  function mapToVideo(clientX, clientY, rect, vw, vh) {
    if (!rect || !(vw > 0) || !(vh > 0) || !(rect.width > 0) || !(rect.height > 0)) return null;
    const scale = Math.min(rect.width / vw, rect.height / vh);
    const pw = vw * scale, ph = vh * scale;
    const left = rect.left + (rect.width - pw) / 2, top = rect.top + (rect.height - ph) / 2;
    const x = (clientX - left) / pw, y = (clientY - top) / ph;
    return { x, y, inside: x >= 0 && x <= 1 && y >= 0 && y <= 1 };
  }

  function videoToElement(x, y, rect, vw, vh) {
    if (!rect || !(vw > 0) || !(vh > 0) || !isNum(x) || !isNum(y) || !isNum(rect.width) || !isNum(rect.height)) return null;
    const scale = Math.min(rect.width / vw, rect.height / vh);
    const pw = vw * scale, ph = vh * scale;
    return { left: (rect.width - pw) / 2 + x * pw, top: (rect.height - ph) / 2 + y * ph };
  }

  // ---- ICE queue ----
  function createIceQueue(pc) {
    const kept = [];
    const apply = (c) => {
      try {
        Promise.resolve(pc.addIceCandidate(c)).catch((e) => console.warn('[QJRtc] addIceCandidate failed', e && e.message));
      } catch (e) {
        console.warn('[QJRtc] addIceCandidate failed', e && e.message);
      }
    };
    return {
      add(c) {
        if (!c) return;
        if (pc.remoteDescription && pc.remoteDescription.type) apply(c);
        else kept.push(c);
      },
      flush() {
        const list = kept.splice(0);
        for (const c of list) apply(c);
      },
      get size() { return kept.length; },
    };
  }

  // ---- file sending ----
  function setFilePaused(dc, paused) {
    if (!dc) return;
    if (paused) {
      dc[PAUSE_KEY] = true;
      return;
    }
    dc[PAUSE_KEY] = false;
    const resume = dc[RESUME_KEY];
    if (typeof resume === 'function') {
      dc[RESUME_KEY] = null;
      resume();
    }
  }

  function waitResumed(dc) {
    if (!dc[PAUSE_KEY]) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const onClose = () => { dc[RESUME_KEY] = null; reject(new Error('通道已关闭')); };
      dc.addEventListener('close', onClose, { once: true });
      dc[RESUME_KEY] = () => { dc.removeEventListener('close', onClose); resolve(); };
    });
  }

  function waitBufferedLow(dc) {
    if (!dc || dc.readyState !== 'open') return Promise.reject(new Error('通道已关闭'));
    if (dc.bufferedAmount <= dc.bufferedAmountLowThreshold) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const done = () => {
        dc.removeEventListener('bufferedamountlow', onLow);
        dc.removeEventListener('close', onClose);
      };
      const onLow = () => { done(); resolve(); };
      const onClose = () => { done(); reject(new Error('通道已关闭')); };
      dc.addEventListener('bufferedamountlow', onLow);
      dc.addEventListener('close', onClose);
    });
  }

  async function readBlock(file, start, end) {
    const part = file.slice(start, end);
    const buf = await part.arrayBuffer();
    return new Uint8Array(buf);
  }

  async function sendFile(dc, file, options) {
    const opts = options || {};
    const id = opts.id || uuid();
    if (!dc || dc.readyState !== 'open') throw new Error('文件通道未就绪');
    // A pause holds the next file back too: the receiver is still saving the ones before it.
    if (dc[PAUSE_KEY]) await waitResumed(dc);
    dc.bufferedAmountLowThreshold = LOW_WATER;
    const size = Number(file.size) || 0;
    if (!sendJson(dc, { t: 'file-start', id, name: file.name, size })) throw new Error('文件通道未就绪');
    let sent = 0, lastProgress = 0;
    const progress = (force) => {
      const t = now();
      if (!opts.onProgress || (!force && t - lastProgress <= 100 && sent < size)) return;
      lastProgress = t;
      try { opts.onProgress(sent, size); } catch (_) { /* the page's display only */ }
    };
    // The next block is read while the current one is sent: reading a block of a file on disk
    // takes about as long as sending it.
    const read = (start) => {
      const p = readBlock(file, start, Math.min(size, start + READ_BLOCK));
      p.catch(() => {});  // awaited below, or abandoned when the send fails first
      return p;
    };
    // A channel that can send a picked file's bytes itself (the native viewer's) is handed ranges
    // of it: the page then neither reads the file nor carries its bytes. A file it cannot read is
    // refused before any byte goes, and the page sends it as below.
    let direct = size > 0 && typeof dc.sendFileRange === 'function';
    while (direct && sent < size) {
      if (opts.isCancelled && opts.isCancelled()) throw new Error('已取消');
      if (dc.readyState !== 'open') throw new Error('连接已断开');
      if (dc[PAUSE_KEY]) await waitResumed(dc);
      if (dc.readyState !== 'open') throw new Error('连接已断开');
      const asked = Math.min(DIRECT_RANGE, size - sent);
      let r;
      try {
        r = await dc.sendFileRange(file, sent, asked);
      } catch (e) {
        const text = e && e.message ? String(e.message) : '';
        if (text === DIRECT_REFUSED) { direct = false; break; }
        throw new Error(dc.readyState === 'open' && text ? text : '连接已断开');
      }
      const n = r && Number.isInteger(r.sent) && r.sent >= 0 && r.sent <= asked ? r.sent : -1;
      if (n < 0) {
        // An answer of another form: before any byte went the page can still send the file itself.
        if (sent === 0) { direct = false; break; }
        throw new Error('发送失败');
      }
      sent += n;
      progress(sent >= size);
      // Nothing went: the receiver holds back until the channel drains.
      if (!n) await waitBufferedLow(dc);
    }
    let next = sent < size ? read(sent) : null;
    while (sent < size) {
      if (opts.isCancelled && opts.isCancelled()) throw new Error('已取消');
      const block = await next;
      if (!block.length) throw new Error('连接已断开');
      next = sent + block.length < size ? read(sent + block.length) : null;
      for (let off = 0; off < block.length; off += CHUNK_SIZE) {
        if (dc.readyState !== 'open') throw new Error('连接已断开');
        if (dc[PAUSE_KEY]) await waitResumed(dc);
        if (dc.bufferedAmount > HIGH_WATER) await waitBufferedLow(dc);
        if (dc.readyState !== 'open') throw new Error('连接已断开');
        const piece = block.subarray(off, Math.min(block.length, off + CHUNK_SIZE));
        dc.send(piece.byteOffset === 0 && piece.byteLength === piece.buffer.byteLength ? piece.buffer : piece.slice().buffer);
        sent += piece.length;
        progress(sent >= size);
      }
    }
    progress(true);
    if (!sendJson(dc, { t: 'file-end', id })) throw new Error('连接已断开');
    return id;
  }

  // ---- adaptive bitrate for a sending page ----
  function computeLossRate(prev, cur, minPackets) {
    if (!prev || !cur) return null;
    const sent = cur.packetsSent - prev.packetsSent;
    const lost = cur.packetsLost - prev.packetsLost;
    if (!Number.isFinite(sent) || !Number.isFinite(lost)) return null;
    if (sent < (minPackets == null ? ABR.MIN_PACKETS : minPackets) || sent <= 0) return null;
    return Math.min(1, Math.max(0, lost) / sent);
  }

  const createAbrState = (ceiling) => ({ ceiling, bitrate: ceiling, goodSince: null });

  function abrStep(state, loss, t) {
    const s = Object.assign({}, state);
    const floor = Math.min(s.ceiling, Math.max(ABR.MIN_BITRATE, Math.round(s.ceiling * 0.1)));
    if (loss == null || !Number.isFinite(loss)) return { state: s, changed: false, action: 'hold' };
    if (loss > ABR.LOSS_HIGH) {
      const b = Math.max(floor, Math.round(s.bitrate * ABR.DOWN_FACTOR));
      const changed = b !== s.bitrate;
      s.bitrate = b;
      s.goodSince = null;
      return { state: s, changed, action: changed ? 'down' : 'hold' };
    }
    if (loss < ABR.LOSS_LOW) {
      if (s.goodSince == null) s.goodSince = t;
      if (t - s.goodSince >= ABR.RECOVER_AFTER && s.bitrate < s.ceiling) {
        s.bitrate = Math.min(s.ceiling, Math.round(s.bitrate + s.ceiling * ABR.UP_STEP));
        return { state: s, changed: true, action: 'up' };
      }
      return { state: s, changed: false, action: 'hold' };
    }
    s.goodSince = null;
    return { state: s, changed: false, action: 'hold' };
  }

  // ---- statistics and connection path ----
  function statList(report) {
    if (!report) return [];
    if (Array.isArray(report)) return report.filter(Boolean);
    if (typeof report.values === 'function') return Array.from(report.values()).filter(Boolean);
    return Object.values(report).filter((v) => v && typeof v === 'object');
  }

  const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

  function addrKind(addr) {
    const a = String(addr == null ? '' : addr).trim().toLowerCase();
    if (!a) return 'unknown';
    if (a.endsWith('.local') || a.endsWith('.local.')) return 'mdns';
    const m = IPV4.exec(a);
    if (m && m.slice(1).every((p) => Number(p) <= 255)) {
      const [o1, o2] = [Number(m[1]), Number(m[2])];
      if (o1 === 10 || (o1 === 172 && o2 >= 16 && o2 <= 31) || (o1 === 192 && o2 === 168)) return 'lan';
      if (o1 === 100 && o2 >= 64 && o2 <= 127) return 'cgnat';
      if (o1 === 198 && (o2 === 18 || o2 === 19)) return 'proxy';
      if (o1 === 127) return 'loopback';
      if (o1 === 169 && o2 === 254) return 'linklocal';
      return 'public';
    }
    if (a.includes(':')) {
      if (a === '::1') return 'loopback';
      if (/^fe[89ab]/.test(a)) return 'linklocal';
      if (/^f[cd]/.test(a)) return 'ipv6-lan';
      return 'ipv6';
    }
    return 'unknown';
  }

  function maskAddr(addr) {
    const a = String(addr == null ? '' : addr).trim();
    if (!a) return '';
    if (addrKind(a) === 'mdns') return '*.local';
    if (IPV4.test(a)) return a.split('.').slice(0, 3).join('.') + '.*';
    if (a.includes(':')) return a.split(':').slice(0, 2).join(':') + ':*';
    return '?';
  }

  function describeCandidate(c) {
    let text = c && typeof c === 'object' ? c.candidate : c;
    if (typeof text !== 'string') return null;
    text = text.trim().replace(/^a=/, '');
    const f = text.split(/\s+/);
    if (f.length < 8) return null;
    const ti = f.indexOf('typ');
    const out = { type: ti >= 0 && f[ti + 1] ? f[ti + 1] : '?', protocol: f[2].toLowerCase(), kind: addrKind(f[4]), net: maskAddr(f[4]) };
    const tc = f.indexOf('tcptype');
    if (tc >= 0) out.tcptype = f[tc + 1] || '';
    return out;
  }

  const lower = (v) => (typeof v === 'string' && v ? v.toLowerCase() : null);

  function candInfo(e) {
    const address = e.address || e.ip || '';
    const kind = address ? addrKind(address) : 'ip';
    const m = IPV4.exec(String(address));
    return {
      type: e.candidateType || '?', protocol: lower(e.protocol), relayProtocol: lower(e.relayProtocol),
      kind, net: maskAddr(address), networkType: e.networkType || null,
      subnet: m ? m.slice(1, 4).join('.') : null, address: String(address).toLowerCase(),
    };
  }

  function pickSelectedPair(list, byId) {
    const consistent = (p) => {
      const l = byId.get(p.localCandidateId), r = byId.get(p.remoteCandidateId);
      if (!l || !r) return false;
      if (l.candidateType === 'relay' || r.candidateType === 'relay') return true;
      const lp = lower(l.protocol), rp = lower(r.protocol);
      return !lp || !rp || lp === rp;
    };
    for (const t of list) {
      if (t.type !== 'transport' || !t.selectedCandidatePairId) continue;
      const p = byId.get(t.selectedCandidatePairId);
      if (p && p.type === 'candidate-pair' && consistent(p)) return p;
    }
    const pairs = list.filter((e) => e.type === 'candidate-pair' && consistent(e));
    const tiers = [(p) => p.selected === true, (p) => p.nominated && p.state === 'succeeded', (p) => p.state === 'succeeded'];
    const last = (p) => Math.max(Number(p.lastPacketReceivedTimestamp) || 0, Number(p.lastPacketSentTimestamp) || 0);
    const bytes = (p) => (Number(p.bytesReceived) || 0) + (Number(p.bytesSent) || 0);
    for (const tier of tiers) {
      let best = null;
      for (const p of pairs.filter(tier)) {
        if (!best || last(p) > last(best) || (last(p) === last(best) && bytes(p) > bytes(best))) best = p;
      }
      if (best) return best;
    }
    return null;
  }

  function classifyPath(local, remote, relayAddrs) {
    if (!local && !remote) return null;
    const relays = relayAddrs || [];
    const remoteRelayed = !!remote && (remote.type === 'relay' || (remote.type === 'prflx' && relays.includes(remote.address)));
    const via = local && local.type === 'relay' ? 'local' : remoteRelayed ? 'remote' : null;
    const protocol = via === 'local' ? local.relayProtocol || local.protocol || null : null;
    return {
      relay: !!via, label: via ? '中转' : '直连', localType: local ? local.type : null,
      remoteType: remote ? remote.type : null, protocol, via,
    };
  }

  function pathText(path) {
    if (!path) return '';
    if (!path.relay) return '直连';
    if (path.protocol) return '中转 ' + path.protocol.toUpperCase();
    if (path.via === 'remote') return '中转（对方）';
    return '中转';
  }

  const LAN_HINT = '局域网直连失败';

  function summarizeIce(report) {
    const list = statList(report);
    const byId = new Map();
    for (const e of list) if (e.id != null) byId.set(e.id, e);
    const local = list.filter((e) => e.type === 'local-candidate').map(candInfo);
    const remote = list.filter((e) => e.type === 'remote-candidate').map(candInfo);
    const relayAddrs = local.concat(remote).filter((c) => c.type === 'relay' && c.address).map((c) => c.address);
    const pairs = {};
    for (const e of list) if (e.type === 'candidate-pair') pairs[e.state || '?'] = (pairs[e.state || '?'] || 0) + 1;
    const pair = pickSelectedPair(list, byId);
    let selected = null, path = null;
    if (pair) {
      const l = byId.get(pair.localCandidateId), r = byId.get(pair.remoteCandidateId);
      const rtt = isNum(pair.currentRoundTripTime) ? Math.round(pair.currentRoundTripTime * 1000) : null;
      selected = { local: l ? candInfo(l) : null, remote: r ? candInfo(r) : null, rtt, state: pair.state || null };
      path = classifyPath(selected.local, selected.remote, relayAddrs);
    }
    const lanHosts = (arr) => arr.filter((c) => c.type === 'host' && c.kind === 'lan' && c.subnet);
    const localLan = lanHosts(local);
    const sameSubnet = lanHosts(remote).some((r) => localLan.some((l) => l.subnet === r.subnet));
    const localPub = local.filter((c) => (c.type === 'srflx' || c.type === 'prflx') && c.kind === 'public');
    const sameNat = remote.some((r) => r.type === 'srflx' && r.kind === 'public' && localPub.some((l) => l.address === r.address));
    const proxy = local.some((c) => c.type === 'host' && c.kind === 'proxy');
    let lanHint = null;
    if (path) {
      path.proxy = proxy;
      path.lanHint = null;
      if (path.relay && (sameSubnet || sameNat)) lanHint = path.lanHint = LAN_HINT;
    }
    return { pair, path, selected, local, remote, pairs, lan: { sameSubnet, sameNat, proxy }, lanHint };
  }

  function candText(c) {
    if (!c) return '?';
    let s = `${c.type}/${c.relayProtocol || c.protocol || '?'}(${c.kind}`;
    if (c.net && c.net !== '?') s += ' ' + c.net;
    return s + ')';
  }

  const selectedKey = (s) => (s && s.selected ? candText(s.selected.local) + '|' + candText(s.selected.remote) : '');

  function typeCounts(arr) {
    const counts = new Map();
    for (const c of arr) {
      let k = `${c.type}/${c.relayProtocol || c.protocol || '?'}`;
      if (c.kind !== 'unknown') k += ':' + c.kind;
      counts.set(k, (counts.get(k) || 0) + 1);
    }
    if (!counts.size) return '无';
    return Array.from(counts, ([k, n]) => (n > 1 ? `${k}×${n}` : k)).join(' ');
  }

  function formatIceSummary(s) {
    if (!s) return '无 ICE 统计';
    const parts = [];
    if (s.selected) {
      let p = `选中 ${pathText(s.path)}：本地 ${candText(s.selected.local)} ⇄ 对方 ${candText(s.selected.remote)}`;
      if (s.selected.rtt != null) p += ` RTT ${s.selected.rtt}ms`;
      parts.push(p);
    } else {
      parts.push('尚无选中的候选对');
    }
    parts.push('本地候选 ' + typeCounts(s.local || []));
    parts.push('对方候选 ' + typeCounts(s.remote || []));
    const states = Object.entries(s.pairs || {});
    parts.push('候选对 ' + (states.length ? states.map(([k, n]) => `${k}×${n}`).join(' ') : '无'));
    const lan = s.lan || {};
    const flags = [];
    if (lan.sameSubnet) flags.push('同一网段');
    else if (lan.sameNat) flags.push('同一公网出口');
    if (lan.proxy) flags.push('本机有代理 TUN 网卡');
    if (flags.length) parts.push(flags.join('，'));
    if (s.lanHint) parts.push('⚠ ' + s.lanHint);
    return parts.join('；');
  }

  function lanHintShort(path, platform) {
    if (!path || !path.lanHint) return '';
    return '双方在同一局域网，但直连失败，已改走中转（延迟更高）。' + (platform === 'mac'
      ? '请在「系统设置 › 隐私与安全性 › 本地网络」里打开 Molvex远程，或关闭代理软件的 TUN 模式后重新连接'
      : '可能是代理软件（TUN 模式）或防火墙拦截了局域网连接');
  }

  function lanHintDetail(path, platform) {
    if (!path || !path.lanHint) return '';
    const causes = [];
    if (platform === 'mac') causes.push('本机的 Molvex远程 没有「本地网络」权限（系统设置 › 隐私与安全性 › 本地网络，打开 Molvex远程 后重新连接）');
    causes.push(path.proxy ? '本机开着代理软件的 TUN/增强模式（如 Clash），局域网流量被它接管' : '代理软件（如 Clash 的 TUN/增强模式）接管了局域网流量');
    causes.push('对方电脑的防火墙拦截了 Molvex远程');
    return '双方在同一局域网，但直连失败，已改走中转服务器（延迟更高、画质受限）。可能原因：' +
      causes.map((c, i) => `\n${i + 1}. ${c}`).join('');
  }

  function localNetworkPrompt(path, platform, appName) {
    if (!path || !path.lanHint || platform !== 'mac') return null;
    const name = appName || 'Molvex远程';
    const paras = [
      '你和对方在同一局域网，但本次连接走了中转服务器（延迟更高、画质受限）。',
      `最常见的原因是 macOS 没有给「${name}」本地网络权限（重装或更新后系统会重新询问，点过「不允许」就会一直走中转）。`,
      `请在「系统设置 › 隐私与安全性 › 本地网络」里打开「${name}」，然后断开重新连接。`,
    ];
    if (path.proxy) paras.push('如果已经打开，可能是代理软件的 TUN / 增强模式（如 Clash）接管了局域网流量。');
    return { title: '局域网直连失败，已改走中转', message: paras.join('\n\n') };
  }

  const isVideo = (e) => e.kind === 'video' || e.mediaType === 'video';
  const lastOf = (list, type) => list.filter((e) => e.type === type && isVideo(e)).pop() || null;
  const n0 = (v) => (isNum(v) ? v : 0);

  function pickVideoStats(report, direction) {
    const list = statList(report);
    const byId = new Map(list.filter((e) => e.id != null).map((e) => [e.id, e]));
    const out = { ts: 0, has: false };
    if (direction === 'outbound') {
      const e = lastOf(list, 'outbound-rtp');
      if (e) {
        Object.assign(out, {
          has: true, ts: n0(e.timestamp), frames: n0(e.framesEncoded), bytes: n0(e.bytesSent), width: n0(e.frameWidth),
          height: n0(e.frameHeight), limit: e.qualityLimitationReason || null, limitDur: e.qualityLimitationDurations || null,
          target: isNum(e.targetBitrate) ? e.targetBitrate : null, impl: e.encoderImplementation || null,
          keyFrames: n0(e.keyFramesEncoded), pli: n0(e.pliCount),
        });
        const src = byId.get(e.mediaSourceId) || list.filter((x) => x.type === 'media-source' && isVideo(x)).pop();
        if (src) Object.assign(out, { capId: src.id, capFrames: n0(src.frames), capWidth: n0(src.width), capHeight: n0(src.height) });
      }
    } else {
      const e = lastOf(list, 'inbound-rtp');
      if (e) {
        Object.assign(out, {
          has: true, ts: n0(e.timestamp), frames: n0(e.framesDecoded), recvFrames: n0(e.framesReceived),
          dropped: n0(e.framesDropped), pli: n0(e.pliCount), nack: n0(e.nackCount), fir: n0(e.firCount),
          keyFrames: n0(e.keyFramesDecoded), bytes: n0(e.bytesReceived), width: n0(e.frameWidth), height: n0(e.frameHeight),
          freezes: n0(e.freezeCount), freezeDur: n0(e.totalFreezesDuration), lost: n0(e.packetsLost),
          jitter: isNum(e.jitter) ? Math.round(e.jitter * 1000) : null, impl: e.decoderImplementation || null,
        });
      }
    }
    let transport = list.find((e) => e.type === 'transport') || null;
    if (transport && !transport.selectedCandidatePairId) {
      const later = list.find((e) => e.type === 'transport' && e.selectedCandidatePairId);
      if (later) transport = later;
    }
    const pair = transport && byId.get(transport.selectedCandidatePairId);
    if (pair && isNum(pair.availableOutgoingBitrate)) out.avail = pair.availableOutgoingBitrate;
    return out;
  }

  function formatVideoLog(prev, cur, direction, extra) {
    if (!cur || !cur.has) return '无视频统计';
    const prevOk = !!(prev && prev.has);
    const dt = prevOk && cur.ts > prev.ts ? (cur.ts - prev.ts) / 1000 : 0;
    const base = prevOk ? prev : cur;
    const diff = (k) => n0(cur[k]) - n0(base[k]);
    const rate = (k) => (dt > 0 && diff(k) > 0 ? diff(k) / dt : 0);
    const size = cur.width && cur.height ? `${cur.width}×${cur.height}` : '--';
    const parts = [];
    if (direction === 'outbound') {
      const restarted = prevOk && prev.capId != null && cur.capId !== prev.capId;
      if (restarted) parts.push('采集 --fps' + (cur.capWidth && cur.capHeight ? `(${cur.capWidth}×${cur.capHeight})` : '') + '（期间重新抓屏）');
      else parts.push(`采集 ${rate('capFrames').toFixed(1)}fps` + (cur.capWidth && cur.capHeight ? `(${cur.capWidth}×${cur.capHeight})` : ''));
      parts.push(`编码 ${rate('frames').toFixed(1)}fps`, '发送 ' + formatBitrate(rate('bytes') * 8));
      if (cur.target) parts.push('目标 ' + formatBitrate(cur.target));
      if (cur.avail) parts.push('可用带宽 ' + formatBitrate(cur.avail));
      parts.push(size);
      const grew = ['cpu', 'bandwidth', 'other'].map((k) => {
        const g = n0(cur.limitDur && cur.limitDur[k]) - n0(prevOk && prev.limitDur ? prev.limitDur[k] : 0);
        return g > 0.05 ? `${k} ${g.toFixed(1)}s` : null;
      }).filter(Boolean);
      parts.push('受限 ' + (cur.limit || '?') + (prevOk && grew.length ? '（' + grew.join(' ') + '）' : ''));
      if (diff('keyFrames') > 0 || diff('pli') > 0) parts.push(`关键帧 +${Math.max(0, diff('keyFrames'))} PLI +${Math.max(0, diff('pli'))}`);
    } else {
      parts.push(`接收 ${rate('recvFrames').toFixed(1)}fps`, `解码 ${rate('frames').toFixed(1)}fps`, '码率 ' + formatBitrate(rate('bytes') * 8), size);
      if (diff('dropped') > 0) parts.push(`丢弃 ${diff('dropped')} 帧`);
      if (diff('freezes') > 0) parts.push(`卡顿 ${diff('freezes')} 次 ${Math.max(0, diff('freezeDur')).toFixed(1)}s`);
      if (diff('lost') > 0) parts.push(`丢包 ${diff('lost')}`);
      if (cur.jitter != null) parts.push(`抖动 ${cur.jitter}ms`);
      const kf = diff('keyFrames'), pf = diff('pli') + diff('fir'), nk = diff('nack');
      if (kf > 0 || pf > 0 || nk > 0) parts.push(`关键帧 +${Math.max(0, kf)} PLI +${Math.max(0, pf)} NACK +${Math.max(0, nk)}`);
    }
    if (dt > 0 && extra && isNum(extra.cursor)) parts.push(`光标 ${(extra.cursor / dt).toFixed(1)}次/s`);
    if (cur.impl) parts.push(cur.impl);
    return parts.join(' ');
  }

  function createStatsSampler(pc, direction, onSample, interval) {
    const ms = interval || 1000;
    let timer = null, prev = null, running = false;
    const rtpType = direction === 'outbound' ? 'outbound-rtp' : 'inbound-rtp';
    async function tick() {
      if (!running || !pc || pc.connectionState === 'closed') return;
      let report;
      try {
        report = await pc.getStats();
      } catch (_) {
        return;
      }
      if (!running) return;
      const list = statList(report);
      const e = lastOf(list, rtpType);
      const bytes = e ? n0(direction === 'outbound' ? e.bytesSent : e.bytesReceived) : 0;
      const frames = e ? n0(direction === 'outbound' ? e.framesEncoded : e.framesDecoded) : 0;
      const ice = summarizeIce(report);
      const t = now();
      const sample = {
        bitrate: 0, fps: 0, width: e ? n0(e.frameWidth) : 0, height: e ? n0(e.frameHeight) : 0,
        rtt: ice.selected ? ice.selected.rtt : null, relay: ice.path ? ice.path.relay : false,
        path: ice.path, ice, frames, packetsLost: e ? n0(e.packetsLost) : 0,
      };
      if (prev && t > prev.time) {
        const dt = (t - prev.time) / 1000;
        sample.bitrate = Math.max(0, ((bytes - prev.bytes) * 8) / dt);
        sample.fps = Math.max(0, Math.round((frames - prev.frames) / dt));
      }
      if (e && isNum(e.framesPerSecond) && e.framesPerSecond > 0) sample.fps = Math.round(e.framesPerSecond);
      prev = { time: t, bytes, frames };
      try {
        onSample(sample);
      } catch (err) {
        console.error('[QJRtc] stats callback failed', err && err.message ? err.message : err);
      }
    }
    return {
      start() {
        if (running) return;
        running = true;
        tick();
        timer = setInterval(tick, ms);
      },
      stop() {
        running = false;
        prev = null;
        if (timer) clearInterval(timer);
        timer = null;
      },
    };
  }

  const api = {
    mapToVideo, videoToElement, cursorMoved, CURSOR_MODES, CURSOR_MODE_DEFAULT, isCursorMode,
    hideLocalPointer, cursorCss, isCursorShape, VIDEO_LOG_INTERVAL,
    pickVideoStats, formatVideoLog,
    CHUNK_SIZE, HIGH_WATER, LOW_WATER, CLIP_MAX, clipFits, setFilePaused, QUALITY, isQuality, CLARITY,
    CLARITY_ORDER, isClarity, encodeScale, pickMatch, formatId, getQuery, uuid, sendJson, parseJson,
    toDescription, createIceQueue, waitBufferedLow, sendFile,
    createStatsSampler, classifyPath, pathText, addrKind, maskAddr,
    describeCandidate, summarizeIce, formatIceSummary, selectedKey,
    lanHintDetail, lanHintShort, localNetworkPrompt,
    ABR, computeLossRate, createAbrState, abrStep, rttDisplay, formatBitrate, formatBytes, formatDuration,
    platformLabel, detectPlatform, isMobilePlatform, VDIAG_MAX, escapeHtml, byteLength,
    TOAST_MAX, REASON_MAX, clipText,
  };
  Object.defineProperty(globalThis, 'QJRtc', { value: Object.freeze(api), enumerable: true });
})();
