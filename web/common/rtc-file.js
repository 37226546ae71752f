// Page WebRTC library, the file sender: flow control on the channel's buffer, pause and resume from
// the receiving side, and a file read by the channel itself where the native side offers that. A
// part of `window.QJRtc`, loaded before rtc-common.js, which hands it the shared constants.
(globalThis.__qjRtcParts = globalThis.__qjRtcParts || []).push(function (R) {
  'use strict';
  const { CHUNK_SIZE, HIGH_WATER, LOW_WATER, READ_BLOCK, DIRECT_RANGE, DIRECT_REFUSED, PAUSE_KEY, RESUME_KEY, now, uuid,
    sendJson } = R;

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

  // options: id, onProgress (sent, size), isCancelled (), and onEndPending (pending): told true
  // before a hand-over that may carry the file's end goes to the channel, false when its answer says
  // the end did not go; once sendFile resolves, the end went.
  async function sendFile(dc, file, options) {
    const opts = options || {};
    const id = opts.id || uuid();
    if (!dc || dc.readyState !== 'open') throw new Error('文件通道未就绪');
    // A pause holds the next file back too: the receiver is still saving the ones before it.
    if (dc[PAUSE_KEY]) await waitResumed(dc);
    dc.bufferedAmountLowThreshold = LOW_WATER;
    const size = Number(file.size) || 0;
    const startMsg = { t: 'file-start', id, name: file.name, size }, endMsg = { t: 'file-end', id };
    // A channel that sends a picked file itself (below) sends these texts with the ranges.
    let direct = size > 0 && typeof dc.sendFileRange === 'function';
    let started = false, ended = false;
    if (!direct) {
      if (!sendJson(dc, startMsg)) throw new Error('文件通道未就绪');
      started = true;
    }
    let sent = 0, lastProgress = 0;
    const endPending = (pending) => {
      if (!opts.onEndPending) return;
      try { opts.onEndPending(pending); } catch (_) { /* the page's bookkeeping only */ }
    };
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
    // of it: the page then neither reads the file nor carries its bytes. The texts that frame the
    // file go with the ranges (the start before the first byte, the end after the last), so a small
    // file is one request to the native side, not three in a row. A file it cannot read is refused
    // before anything goes, and the page sends it as below.
    while (direct && sent < size) {
      if (opts.isCancelled && opts.isCancelled()) throw new Error('已取消');
      if (dc.readyState !== 'open') throw new Error('连接已断开');
      if (dc[PAUSE_KEY]) await waitResumed(dc);
      if (dc.readyState !== 'open') throw new Error('连接已断开');
      const asked = Math.min(DIRECT_RANGE, size - sent);
      const last = sent + asked === size;  // the end goes with this range's last byte
      if (last) endPending(true);
      let r;
      try {
        r = await dc.sendFileRange(file, sent, asked, { start: started ? undefined : JSON.stringify(startMsg), end: JSON.stringify(endMsg) });
      } catch (e) {
        const text = e && e.message ? String(e.message) : '';
        if (last) endPending(false);
        if (text === DIRECT_REFUSED) { direct = false; break; }
        throw new Error(dc.readyState === 'open' && text ? text : '连接已断开');
      }
      const n = r && Number.isInteger(r.sent) && r.sent >= 0 && r.sent <= asked ? r.sent : -1;
      if (n < 0) {
        if (last) endPending(false);
        // An answer of another form: before anything went the page can still send the file itself.
        if (sent === 0 && !started && !(r && r.started === true)) { direct = false; break; }
        throw new Error('发送失败');
      }
      started = started || r.started === true;
      ended = r.ended === true;
      if (last && !ended) endPending(false);
      sent += n;
      progress(sent >= size);
      // Nothing went: the receiver holds back until the channel drains.
      if (!n) await waitBufferedLow(dc);
    }
    if (!started) {
      if (!sendJson(dc, startMsg)) throw new Error('文件通道未就绪');
      started = true;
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
    if (!ended && !sendJson(dc, endMsg)) throw new Error('连接已断开');
    return id;
  }

  return { waitBufferedLow, setFilePaused, sendFile };
});
