// The viewer page's substitute peer connection for native playback. The native viewer owns the
// real peer connection and draws the picture under the transparent page; this file lets the page's
// own WebRTC code drive it unchanged: SDP and ICE calls are no-ops, channel sends and statistics
// become native_* commands, and native:* events become the state, channel and message events the
// page expects. Loaded just before the bridge script, which takes `__molvexNativeShim` off the
// global object and builds the shim with its own call/fire/subscribe.
(function () {
  'use strict';

  const CHUNK_FLUSH = 262144;
  // The native side takes up to 4 MiB in one binary request and cuts it into channel messages.
  const MAX_BATCH = 4194304;
  const POLL_MS = 30;
  const LAYOUT_EVERY_MS = 500;
  const LAYOUT_FRAME_WAIT_MS = 100;
  const EVENTS = ['native:state', 'native:ice', 'native:dc-open', 'native:dc-msg', 'native:dc-close', 'native:video', 'native:first-frame'];
  // The page is see-through over the native picture: while it streams, and already while it waits
  // for the first picture over the native side's backdrop (the same light gradient), with the
  // picture's place laid out. Its turn to the picture then only takes the card away, a small
  // repaint, where a turn of the whole window took WebKit a frame of its own to reach the screen.
  // Without a shadow there: a shadow over a see-through page would be drawn dark, not soft.
  const TRANSPARENT_CSS = ['streaming', 'waiting'].map((p) => `html.molvex-native:has(body.state-${p}),` +
    `html.molvex-native body.state-${p},html.molvex-native body.state-${p} #stage,html.molvex-native body.state-${p} #video`)
    .join(',') + '{background:transparent!important}' +
    'html.molvex-native body.state-waiting #stage{visibility:visible}' +
    'html.molvex-native body.state-waiting .card{box-shadow:0 0 0 1px #dcdce1}';

  function createNativeShim(env) {
    const { call, subscribe } = env;
    const log = console;
    const OwnPeer = typeof window.RTCPeerConnection === 'function' ? window.RTCPeerConnection : null;
    let native = false;
    let current = null;

    function fireEvent(target, name, init) {
      const ev = new Event(name);
      if (init) for (const k of Object.keys(init)) Object.defineProperty(ev, k, { value: init[k] });
      try {
        target.dispatchEvent(ev);
      } catch (e) {
        log.error('[native] 事件处理出错', e && e.message ? e.message : e);
      }
      const slot = target['on' + name];
      if (typeof slot === 'function') {
        try {
          slot.call(target, ev);
        } catch (e) {
          log.error('[native] on' + name + ' 出错', e && e.message ? e.message : e);
        }
      }
    }

    function b64ToBuffer(b64) {
      const bin = atob(typeof b64 === 'string' ? b64 : '');
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out.buffer;
    }

    class NativeDataChannel extends EventTarget {
      constructor(info) {
        super();
        this.label = typeof info.label === 'string' ? info.label : '';
        this.id = typeof info.id === 'number' ? info.id : null;
        this.ordered = info.ordered !== false;
        this.maxRetransmits = info.maxRetransmits == null ? null : info.maxRetransmits;
        this.maxPacketLifeTime = null;
        this.protocol = '';
        this.negotiated = false;
        this.readyState = 'connecting';
        this.binaryType = 'arraybuffer';
        this.bufferedAmountLowThreshold = 0;
        this.onopen = this.onmessage = this.onclose = this.onerror = this.onbufferedamountlow = null;
        this._chain = Promise.resolve();
        this._waitingBin = null;
        this._unanswered = 0;
        this._reported = 0;
        this._pending = [];
        this._pendingBytes = 0;
        this._flushTimer = null;
        this._pollTimer = null;
        this._wasAbove = false;
        this._early = [];
      }

      get bufferedAmount() { return this._unanswered + this._reported + this._pendingBytes; }

      send(data) {
        if (this.readyState !== 'open') throw new DOMException("RTCDataChannel.readyState is not 'open'", 'InvalidStateError');
        if (typeof data === 'string') {
          this._flush();
          this._waitingBin = null;  // later bytes go after this text
          this._queue(data.length, () => call('native_dc_send', { ch: this.label, text: data }));
          return;
        }
        let bytes;
        if (data instanceof ArrayBuffer) bytes = new Uint8Array(data.slice(0));
        else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
        else throw new TypeError('NativeDataChannel 只支持字符串和 ArrayBuffer');
        this._pending.push(bytes);
        this._pendingBytes += bytes.length;
        this._noteAbove();
        if (this._pendingBytes >= CHUNK_FLUSH) this._flush();
        else if (!this._flushTimer) this._flushTimer = setTimeout(() => { this._flushTimer = null; this._flush(); }, 0);
      }

      _flush() {
        if (this._flushTimer) { clearTimeout(this._flushTimer); this._flushTimer = null; }
        if (!this._pending.length) return;
        const parts = this._pending;
        const size = this._pendingBytes;
        this._pending = [];
        this._pendingBytes = 0;
        // Bytes flushed while the previous request of an ordered channel is still out join the
        // batch that waits behind it: the same bytes in the same order, in fewer round trips.
        const waiting = this._waitingBin;
        if (waiting && waiting.size + size <= MAX_BATCH) {
          waiting.parts.push(...parts);
          waiting.size += size;
          this._unanswered += size;
          return;
        }
        const batch = { parts, size };
        const run = () => {
          if (this._waitingBin === batch) this._waitingBin = null;
          const body = new Uint8Array(batch.size);
          let off = 0;
          for (const p of batch.parts) { body.set(p, off); off += p.length; }
          batch.parts = null;
          return call('native_dc_send_bin', body, { headers: { 'molvex-ch': this.label } });
        };
        if (this.ordered) this._waitingBin = batch;
        this._queue(batch, run);
      }

      // Sends `length` bytes of a file the user picked, from `offset` on, read by the native side:
      // the bytes never cross the web view. Ordered behind every earlier send of the channel.
      // `texts.start` goes just before the bytes and `texts.end` after the file's last byte, in the
      // same request. Resolves {sent, buffered, started, ended}; rejects with the native error text
      // (a file the native side cannot read is refused before anything is sent, and the caller
      // reads it itself).
      sendFileRange(file, offset, length, texts) {
        if (this.readyState !== 'open') return Promise.reject(new Error('连接已断开'));
        this._flush();
        this._waitingBin = null;  // later bytes go after this range
        const args = { ch: this.label, name: String(file && file.name), size: Number(file && file.size), offset, length };
        if (texts && typeof texts.start === 'string') args.start = texts.start;
        if (texts && typeof texts.end === 'string') args.end = texts.end;
        const result = this._chain.then(() => call('native_dc_send_file', args));
        this._chain = result.then((r) => {
          if (r && typeof r.buffered === 'number' && Number.isFinite(r.buffered)) this._reported = r.buffered;
          if (this.readyState === 'open') this._checkLow();
        }, () => {});
        return result;
      }

      // `sized` is the message's byte count, or a batch whose size may still grow until it runs.
      _queue(sized, run) {
        const amount = () => (typeof sized === 'number' ? sized : sized.size);
        this._unanswered += amount();
        this._noteAbove();
        const done = (reported) => {
          this._unanswered -= amount();
          if (typeof reported === 'number' && Number.isFinite(reported)) this._reported = reported;
          this._checkLow();
        };
        const failed = (e) => {
          this._unanswered -= amount();
          if (this.readyState === 'open') log.warn('[native] 通道 ' + this.label + ' 发送失败', e && e.message ? e.message : e);
        };
        const step = () => Promise.resolve().then(run).then(done, failed);
        if (this.ordered) this._chain = this._chain.then(step);
        else step();
      }

      // A rise above the threshold is noted when it happens, as a browser's channel does: the
      // answer that brings the amount down again may be the first one to arrive.
      _noteAbove() {
        if (this.bufferedAmount > this.bufferedAmountLowThreshold) this._wasAbove = true;
      }

      _checkLow() {
        if (this.bufferedAmount <= this.bufferedAmountLowThreshold) {
          if (this._wasAbove) {
            this._wasAbove = false;
            this._stopPoll();
            fireEvent(this, 'bufferedamountlow');
          }
          return;
        }
        this._wasAbove = true;
        if (this._pollTimer || this.readyState !== 'open') return;
        this._pollTimer = setInterval(() => {
          if (this.readyState !== 'open') return this._stopPoll();
          call('native_dc_buffered', { ch: this.label }).then((n) => {
            if (typeof n === 'number' && Number.isFinite(n)) this._reported = n;
            if (this.readyState === 'open') this._checkLow();
          }, () => {});
        }, POLL_MS);
      }

      _stopPoll() {
        if (this._pollTimer) clearInterval(this._pollTimer);
        this._pollTimer = null;
      }

      _open() {
        if (this.readyState !== 'connecting') return;
        this.readyState = 'open';
        fireEvent(this, 'open');
        const early = this._early.splice(0);
        for (const d of early) if (this.readyState === 'open') this._deliver(d);
      }

      _receive(payload) {
        const data = typeof payload.text === 'string' ? payload.text : b64ToBuffer(payload.b64);
        if (this.readyState === 'connecting') this._early.push(data);
        else if (this.readyState === 'open') this._deliver(data);
      }

      _deliver(data) { fireEvent(this, 'message', { data }); }

      close() {
        if (this.readyState === 'closed') return;
        this.readyState = 'closed';
        this._pending = [];
        this._pendingBytes = 0;
        this._waitingBin = null;
        if (this._flushTimer) clearTimeout(this._flushTimer);
        this._flushTimer = null;
        this._stopPoll();
        this._early = [];
        fireEvent(this, 'close');
      }
    }

    class NativePeer extends EventTarget {
      constructor() {
        super();
        this.connectionState = 'new';
        this.iceConnectionState = 'new';
        this.iceGatheringState = 'complete';
        this.signalingState = 'stable';
        this.localDescription = null;
        this.remoteDescription = null;
        this.onconnectionstatechange = this.oniceconnectionstatechange = this.onicegatheringstatechange = null;
        this.onicecandidate = this.onicecandidateerror = this.ondatachannel = this.ontrack = null;
        this._channels = new Map();
        this._closed = false;
        this._attached = false;
        this._early = [];
        this._video = null;
        this._lastInbound = null;
        this._placeholder = document.getElementById('video');
        this._lastLayout = '';
        this._overrides = false;
        this._cancels = [];
        this._observers = [];
        this._timers = { frame: null, wait: null, every: null };
        current = this;
        this._attach();
        this._startLayout();
      }

      _attach() {
        let ready = 0;
        for (const name of EVENTS) {
          this._cancels.push(subscribe(name, (payload) => this._live(name, payload), () => {
            if (++ready === EVENTS.length) this._takeQueued();
          }));
        }
      }

      _takeQueued() {
        call('native_attach').then((events) => {
          if (this._closed) return;
          for (const ev of Array.isArray(events) ? events : []) if (ev && typeof ev.e === 'string') this._handle(ev.e, ev.d);
          this._attached = true;
          const live = this._early.splice(0);
          for (const [name, payload] of live) this._handle(name, payload);
        }, (e) => log.error('[native] 接入原生会话失败', e && e.message ? e.message : e));
      }

      _live(name, payload) {
        if (this._attached) this._handle(name, payload);
        else this._early.push([name, payload]);
      }

      _handle(name, payload) {
        if (this._closed) return;
        const d = payload && typeof payload === 'object' ? payload : {};
        if (name === 'native:state') {
          if (typeof d.connectionState === 'string' && d.connectionState) this.connectionState = d.connectionState;
          fireEvent(this, 'connectionstatechange');
        } else if (name === 'native:ice') {
          if (typeof d.iceConnectionState === 'string' && d.iceConnectionState) this.iceConnectionState = d.iceConnectionState;
          fireEvent(this, 'iceconnectionstatechange');
        } else if (name === 'native:dc-open') {
          const label = typeof d.label === 'string' ? d.label : '';
          if (this._channels.has(label)) return;
          const ch = new NativeDataChannel(d);
          this._channels.set(label, ch);
          fireEvent(this, 'datachannel', { channel: ch });
          // Open on a later task, once the page's datachannel handler has bound its listeners.
          setTimeout(() => { if (!this._closed) ch._open(); }, 0);
        } else if (name === 'native:dc-msg') {
          const ch = this._channels.get(typeof d.label === 'string' ? d.label : '');
          if (ch) ch._receive(d);
        } else if (name === 'native:dc-close') {
          const label = typeof d.label === 'string' ? d.label : '';
          const ch = this._channels.get(label);
          this._channels.delete(label);
          if (ch) ch.close();
        } else if (name === 'native:video') {
          this._setVideo(Math.trunc(Number(d.width)) || 0, Math.trunc(Number(d.height)) || 0);
        }
      }

      _setVideo(w, h) {
        const el = this._placeholder;
        if (!el || !w || !h) return;
        const first = !this._video;
        this._video = { w, h };
        if (first) {
          const peer = this;
          Object.defineProperty(el, 'videoWidth', { configurable: true, get: () => (peer._video ? peer._video.w : 0) });
          Object.defineProperty(el, 'videoHeight', { configurable: true, get: () => (peer._video ? peer._video.h : 0) });
          Object.defineProperty(el, 'getVideoPlaybackQuality', {
            configurable: true,
            value: () => ({
              totalVideoFrames: (peer._lastInbound && peer._lastInbound.framesDecoded) || 0,
              droppedVideoFrames: (peer._lastInbound && peer._lastInbound.framesDropped) || 0,
              corruptedVideoFrames: 0,
              creationTime: performance.now(),
            }),
          });
          this._overrides = true;
          for (const n of ['loadedmetadata', 'loadeddata', 'playing']) el.dispatchEvent(new Event(n));
        }
        el.dispatchEvent(new Event('resize'));
        // The page turned to the picture (or not) in those handlers, and its place was laid out while
        // it waited: told now, so the first picture is painted as soon as it is decoded, not after
        // the page's next frame.
        if (first) this._report();
        this._scheduleLayout();
      }

      _startLayout() {
        const schedule = () => this._scheduleLayout();
        const el = this._placeholder;
        if (typeof ResizeObserver === 'function') {
          const ro = new ResizeObserver(schedule);
          if (el) ro.observe(el);
          ro.observe(document.documentElement);
          this._observers.push(ro);
        }
        if (typeof MutationObserver === 'function') {
          const watch = (node, attrs) => {
            if (!node) return;
            const mo = new MutationObserver(schedule);
            mo.observe(node, { attributes: true, attributeFilter: attrs });
            this._observers.push(mo);
          };
          watch(document.body, ['class']);
          watch(document.getElementById('stage'), ['class', 'style']);
          watch(el, ['style', 'class']);
        }
        document.addEventListener('scroll', schedule, true);
        window.addEventListener('resize', schedule);
        this._unlistenLayout = () => {
          document.removeEventListener('scroll', schedule, true);
          window.removeEventListener('resize', schedule);
        };
        this._timers.every = setInterval(() => this._report(), LAYOUT_EVERY_MS);
        // At once, not at the next frame: the native side prepares the picture's place from it while
        // the first picture is still on its way, and that may come before the page's next frame.
        this._report();
      }

      _scheduleLayout() {
        if (this._closed || this._timers.frame != null) return;
        this._timers.frame = requestAnimationFrame(() => {
          this._timers.frame = null;
          clearTimeout(this._timers.wait);
          this._report();
        });
        // A window in the background gets no frames: report anyway.
        this._timers.wait = setTimeout(() => {
          if (this._timers.frame == null) return;
          cancelAnimationFrame(this._timers.frame);
          this._timers.frame = null;
          this._report();
        }, LAYOUT_FRAME_WAIT_MS);
      }

      _report() {
        if (this._closed || !this._placeholder) return;
        const r = this._placeholder.getBoundingClientRect();
        const stage = document.getElementById('stage');
        const v = {
          x: r.left, y: r.top, w: r.width, h: r.height, vw: window.innerWidth, vh: window.innerHeight,
          dpr: window.devicePixelRatio || 1,
          // The place shows through while the page waits (see-through around its card) and streams.
          visible: !!document.body && (document.body.classList.contains('state-waiting') ||
            (document.body.classList.contains('state-streaming') && !!this._video)),
          original: !!stage && stage.classList.contains('original'),
        };
        const text = JSON.stringify(v);
        if (text === this._lastLayout) return;
        this._lastLayout = text;
        // Refused (the native session not there yet): sent again with the next report.
        call('native_layout', { v }).catch(() => { if (this._lastLayout === text) this._lastLayout = ''; });
      }

      setRemoteDescription(d) {
        this.remoteDescription = { type: (d && d.type) || 'offer', sdp: '' };
        return Promise.resolve();
      }
      createAnswer() { return Promise.resolve({ type: 'answer', sdp: '' }); }
      setLocalDescription() {
        this.localDescription = { type: 'answer', sdp: '' };
        return Promise.resolve();
      }
      addIceCandidate() { return Promise.resolve(); }
      getReceivers() { return []; }
      getSenders() { return []; }
      getTransceivers() { return []; }

      getStats() {
        return call('native_stats').then((list) => {
          const map = new Map();
          for (const e of Array.isArray(list) ? list : []) {
            if (!e || typeof e !== 'object' || e.id == null) continue;
            map.set(e.id, e);
            if (e.type === 'inbound-rtp') this._lastInbound = e;
          }
          return map;
        });
      }

      close() {
        if (this._closed) return;
        this._closed = true;
        this.connectionState = 'closed';
        this.iceConnectionState = 'closed';
        for (const c of this._cancels.splice(0)) { try { c(); } catch (_) { /* already gone */ } }
        for (const o of this._observers.splice(0)) o.disconnect();
        if (this._unlistenLayout) this._unlistenLayout();
        clearInterval(this._timers.every);
        clearTimeout(this._timers.wait);
        if (this._timers.frame != null) cancelAnimationFrame(this._timers.frame);
        for (const ch of this._channels.values()) ch.close();
        this._channels.clear();
        if (this._overrides && this._placeholder) {
          for (const k of ['videoWidth', 'videoHeight', 'getVideoPlaybackQuality']) delete this._placeholder[k];
          this._overrides = false;
        }
        if (current === this) current = null;
        call('native_close').catch(() => {});
      }
    }

    const style = document.createElement('style');
    style.textContent = TRANSPARENT_CSS;
    (document.head || document.documentElement).appendChild(style);

    return {
      select(on) {
        native = on === true;
        // This platform's web view has no RTCPeerConnection of its own: install the substitute
        // whenever native mode is chosen, and restore (or remove) the page's own class otherwise.
        if (native) window.RTCPeerConnection = NativePeer;
        else if (OwnPeer) window.RTCPeerConnection = OwnPeer;
        else if (window.RTCPeerConnection === NativePeer) delete window.RTCPeerConnection;
        document.documentElement.classList.toggle('molvex-native', native);
        console.log('[native] 控制端画面：' + (native ? '原生（Corvin 收流 + ' + 'OpenGL' + '）' : 'WebView 播放'));
      },
      active() { return native; },
      // For tests: the peer the page is using now.
      get current() { return current; },
    };
  }

  Object.defineProperty(globalThis, '__molvexNativeShim', {
    value: createNativeShim, configurable: true, enumerable: false, writable: false,
  });
})();
