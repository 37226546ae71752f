// Viewer page, file transfers: the file button and drag and drop, the queue sent one file at a time,
// the host's acknowledgements and answers, and the transfer list. Host texts (saved paths, errors)
// go in with textContent only.
(window.__molvexViewerParts = window.__molvexViewerParts || []).push(function (page) {
  'use strict';
  const { S, R, M, $, el, show, toast, F } = page;

  // ---- files ----
  // Files sent whose "file-done" has not come yet: the host flushes each file to its disk, so
  // the next ones wait once this many are still being saved (the host would pause us anyway).
  const FILES_UNSAVED_MAX = 8;
  // The host's path and error are its own text: clipped like a toast.
  const hostText = (text) => R.clipText(text || '', R.TOAST_MAX, true);
  function fileRow(t) {
    const row = el('div', 'tr-row');
    row.dataset.id = t.id;
    const name = el('div', 'tr-name', t.name);
    name.title = t.name;
    const bar = el('div', 'tr-bar');
    const fill = el('div', 'tr-fill');
    bar.appendChild(fill);
    row.append(name, el('div', 'tr-size', R.formatBytes(t.size)), bar, el('div', 'tr-status'));
    return row;
  }
  // The progress is what the host has acknowledged ("file-ack": bytes on its disk). Until its first
  // acknowledgement the row says it waits for one: the bytes handed to the channel (a range the
  // native side holds, the channel's buffer) run far ahead of the host's disk.
  const shownBytes = (t) => (t.acked === null ? 0 : t.acked);
  function drawTransfer(t) {
    let row = $('transfer-list').querySelector(`[data-id="${CSS.escape(t.id)}"]`);
    if (!row) $('transfer-list').appendChild(row = fileRow(t));
    const shown = shownBytes(t);
    const pct = t.status === 'done' ? 100 : t.size === 0 ? (t.status === 'queued' ? 0 : 100) : Math.floor((shown / t.size) * 100);
    row.querySelector('.tr-fill').style.width = pct + '%';
    const sending = t.acked === null && t.size > 0 ? '发送中，等待对方确认收到…'
      : `发送中 ${pct}%（${R.formatBytes(shown)} / ${R.formatBytes(t.size)}）`;
    const status = {
      queued: '等待发送…', sending,
      waiting: '等待对方保存…', done: '已保存到对方：' + hostText(t.path), failed: '失败：' + hostText(t.error),
    }[t.status];
    const st = row.querySelector('.tr-status');
    st.textContent = status;
    st.title = t.status === 'done' || t.status === 'failed' ? status : '';
    row.className = 'tr-row ' + t.status;
  }
  F.queue = function queue(files) {
    if (S.phase !== 'streaming') return;
    for (const file of files) {
      const t = { id: R.uuid(), file, name: file.name, size: file.size, sent: 0, acked: null, status: 'queued', path: null, error: null,
        endPending: false, heldDone: null };
      S.transfers.push(t);
      drawTransfer(t);
    }
    show($('transfers'), S.transfers.length > 0);
    F.pump();
  };
  F.pump = async function pump() {
    if (S.sendingFile) return;
    S.sendingFile = true;
    try {
      for (;;) {
        const t = S.transfers.find((x) => x.status === 'queued');
        if (!t || !S.file || S.file.readyState !== 'open') break;
        if (S.transfers.filter((x) => x.status === 'waiting').length >= FILES_UNSAVED_MAX) break;  // F.onDone goes on
        t.status = 'sending';
        drawTransfer(t);
        try {
          await R.sendFile(S.file, t.file, {
            id: t.id, onProgress: (sent) => { t.sent = sent; drawTransfer(t); }, isCancelled: () => t.status !== 'sending',
            onEndPending: (pending) => {
              t.endPending = pending;
              if (!pending && t.heldDone && t.status === 'sending') failEarly(t);
            },
          });
          if (t.status === 'sending' && t.heldDone) settle(t, t.heldDone);
          else if (t.status === 'sending') t.status = 'waiting';
        } catch (e) {
          if (t.status === 'sending') { t.status = 'failed'; t.error = (e && e.message) || '发送失败'; }
        }
        t.file = null;
        drawTransfer(t);
      }
    } finally {
      S.sendingFile = false;
    }
  };
  F.failAll = function failAll(reason) {
    for (const t of S.transfers) {
      if (t.status === 'queued' || t.status === 'sending' || t.status === 'waiting') {
        t.status = 'failed';
        t.error = reason;
        t.file = null;
        drawTransfer(t);
      }
    }
  };
  // The host's answer for a file ("file-done"): saved with its path, or failed. A file is saved only
  // once all of it went: a "saved" while the file is still being sent fails it and what is left of
  // it is not sent (the queue goes on); one that comes while the hand-over carrying its end is still
  // out waits for that hand-over's answer, which says whether the end went. A failure may come at
  // any time (the host's disk gave up midway). A file answered already, or not started, takes none.
  const EARLY_DONE = '对方在收到整个文件前就报告已保存';
  function settle(t, m) {
    t.heldDone = null;
    if (typeof m.path === 'string' && m.path) {
      t.status = 'done';
      t.path = m.path;
      toast('「' + t.name + '」已发送到对方');
    } else {
      t.status = 'failed';
      t.error = typeof m.error === 'string' && m.error ? m.error : '对方保存失败';
    }
    drawTransfer(t);
  }
  function failEarly(t) {
    t.heldDone = null;
    t.status = 'failed';
    t.error = EARLY_DONE;
    drawTransfer(t);
  }
  F.onDone = function onDone(m) {
    const t = S.transfers.find((x) => x.id === m.id);
    if (!t || (t.status !== 'sending' && t.status !== 'waiting')) return;
    const saved = typeof m.path === 'string' && m.path;
    if (t.status === 'sending' && saved) {
      if (t.endPending) t.heldDone = m;
      else failEarly(t);
      return;  // the pump goes on once the file's sending stops
    }
    settle(t, m);
    F.pump();
  };
  // The host's count of a file's bytes on its disk: only rises, never past the file's size, and only
  // for a file still sending or waiting to be saved.
  F.onAck = function onAck(m) {
    const t = typeof m.id === 'string' ? S.transfers.find((x) => x.id === m.id) : null;
    if (!t || (t.status !== 'sending' && t.status !== 'waiting')) return;
    if (!Number.isSafeInteger(m.bytes) || m.bytes < 0 || m.bytes > t.size || (t.acked !== null && m.bytes <= t.acked)) return;
    t.acked = m.bytes;
    drawTransfer(t);
  };
  // One drop may come twice, from the shell and from the page's own drop event: what the other one
  // brought within two seconds (a file of the same name and size, a folder's toast) is not repeated.
  const DROP_TWICE_MS = 2000;
  function dropped(from, files, folder) {
    const now = Date.now(), key = (f) => f.name + '\u0000' + f.size;
    const l = S.lastDrop;
    const twin = l && l.from !== from && now - l.at < DROP_TWICE_MS ? l : { keys: new Set(), folder: false };
    S.lastDrop = { from, at: now, keys: new Set(files.map(key)), folder };
    if (folder && !twin.folder) toast('暂不支持发送文件夹，请压缩后再发送');
    const fresh = files.filter((f) => !twin.keys.has(key(f)));
    if (!fresh.length) return;
    if (!S.file || S.file.readyState !== 'open') return toast('文件通道尚未就绪，请稍后再试');
    F.queue(fresh);
  }
  function onDrop(e) {
    e.preventDefault();
    S.dragDepth = 0;
    show($('drop-hint'), false);
    if (S.phase !== 'streaming' || !e.dataTransfer) return;
    const files = [];
    let folder = false;
    const items = Array.from(e.dataTransfer.items || []);
    Array.from(e.dataTransfer.files || []).forEach((f, i) => {
      const entry = items[i] && items[i].webkitGetAsEntry ? items[i].webkitGetAsEntry() : null;
      if (entry && entry.isDirectory) folder = true;
      else files.push(f);
    });
    dropped('page', files, folder);
  }
  // Files dropped on the window as the shell saw them, when this web engine's drop carries none:
  // the native side reads each (the page has no bytes of them to fall back on).
  const notReadable = () => { throw new Error('文件不可直接读取'); };
  function onFilesDropped(p) {
    if (S.phase !== 'streaming' || !p || !Array.isArray(p.files)) return;
    const files = p.files.filter((f) => f && typeof f.name === 'string' && f.name && Number.isSafeInteger(f.size) && f.size >= 0)
      .map((f) => ({ name: f.name, size: f.size, slice: notReadable }));
    dropped('shell', files, p.folders > 0);
  }
  // Picks of the file chooser that are not readable files never reach the page: the shell names
  // them here and nothing of them is sent.
  const REFUSED_TEXT = {
    missing: (n) => '找不到文件「' + n + '」',
    folder: (n) => '「' + n + '」是文件夹，暂不支持发送文件夹，请压缩后再发送',
    unreadable: (n) => '无法读取文件「' + n + '」',
  };
  const REFUSED_SHOWN = 3;
  function onFilesRefused(p) {
    const list = p && Array.isArray(p.refused) ? p.refused : [];
    const lines = [];
    for (const r of list) {
      const say = r && typeof r.name === 'string' && r.name && REFUSED_TEXT[r.why];
      if (say) lines.push(say(R.clipText(r.name, 80, true)));
    }
    if (!lines.length) return;
    const more = lines.length > REFUSED_SHOWN ? '；另有 ' + (lines.length - REFUSED_SHOWN) + ' 项未发送' : '';
    toast(lines.slice(0, REFUSED_SHOWN).join('；') + more);
  }
  // A drag of files: WebKitGTK shows another application's files as a URI list only (no "Files"
  // type), and the shell reads them from it on the drop.
  const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).some((t) => t === 'Files' || t === 'text/uri-list');
  F.init = function init() {
    const input = $('file-input');
    $('btn-file').addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      const files = Array.from(input.files || []);
      input.value = '';
      if (!files.length) return;
      if (!S.file || S.file.readyState !== 'open') return toast('文件通道尚未就绪，请稍后再试');
      return F.queue(files);
    });
    window.addEventListener('dragenter', (e) => {
      if (S.phase !== 'streaming' || !hasFiles(e)) return;
      S.dragDepth += 1;
      show($('drop-hint'), true);
    });
    window.addEventListener('dragover', (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = S.phase === 'streaming' ? 'copy' : 'none';
    });
    window.addEventListener('dragleave', () => {
      S.dragDepth = Math.max(0, S.dragDepth - 1);
      if (!S.dragDepth) show($('drop-hint'), false);
    });
    window.addEventListener('drop', onDrop);
    if (M && typeof M.onFilesDropped === 'function') M.onFilesDropped(onFilesDropped);
    if (M && typeof M.onFilesRefused === 'function') M.onFilesRefused(onFilesRefused);
    $('btn-clear-done').addEventListener('click', () => {
      S.transfers = S.transfers.filter((t) => t.status !== 'done' && t.status !== 'failed');
      for (const row of Array.from($('transfer-list').children)) if (!S.transfers.some((t) => t.id === row.dataset.id)) row.remove();
      show($('transfers'), S.transfers.length > 0);
    });
  };
});
