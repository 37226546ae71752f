// Page WebRTC library shared by the viewer and overlay pages: presets, small helpers, cursor and
// coordinate helpers, the ICE queue and the sending page's bitrate steps; the file sender
// (rtc-file.js) and the statistics and connection-path analysis (rtc-stats.js) are its parts,
// loaded before it. Published as the frozen `window.QJRtc`; it never touches page elements.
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

  // The host's presets (host/video/quality_preset.cpp, checked by the page tests): what the menus state.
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


  const api = {
    mapToVideo, videoToElement, cursorMoved, CURSOR_MODES, CURSOR_MODE_DEFAULT, isCursorMode,
    hideLocalPointer, cursorCss, isCursorShape, VIDEO_LOG_INTERVAL,
    CHUNK_SIZE, HIGH_WATER, LOW_WATER, CLIP_MAX, clipFits, QUALITY, isQuality, CLARITY,
    CLARITY_ORDER, isClarity, encodeScale, pickMatch, formatId, getQuery, uuid, sendJson, parseJson,
    toDescription, createIceQueue,
    ABR, computeLossRate, createAbrState, abrStep, rttDisplay, formatBitrate, formatBytes, formatDuration,
    platformLabel, detectPlatform, isMobilePlatform, VDIAG_MAX, escapeHtml, byteLength,
    TOAST_MAX, REASON_MAX, clipText,
  };
  // Each part file registered a function that returns its members; it gets what they share.
  const shared = {
    CHUNK_SIZE, HIGH_WATER, LOW_WATER, READ_BLOCK, DIRECT_RANGE, DIRECT_REFUSED, PAUSE_KEY, RESUME_KEY,
    isNum, now, uuid, sendJson, formatBitrate,
  };
  const parts = globalThis.__qjRtcParts || [];
  delete globalThis.__qjRtcParts;
  for (const part of parts) Object.assign(api, part(shared));
  Object.defineProperty(globalThis, 'QJRtc', { value: Object.freeze(api), enumerable: true });
})();
