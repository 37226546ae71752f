// Viewer page, playback and channels: answers the host's offer, plays the picture, watches the
// connection, shows the statistics, and speaks the page side of the "ctrl", "file" and "input"
// channels. In native playback the bridge's substitute peer connection stands in for the browser's.
(window.__molvexViewerParts = window.__molvexViewerParts || []).push(function (page) {
  'use strict';
  const { S, R, M, $, show, toast, banner, log, elapsed, startTimer, cancelTimer, startInterval, stopInterval, end, setPhase, setTitle, quiet, P, C, I, V, F } = page;

  // ---- logs: address kinds and URL schemes only, never host names or credentials ----
  const URL_KIND = /^(stuns?|turns?):[^?]*(?:\?(?:.*&)?transport=([a-z]+))?/i;
  function urlKind(url) {
    const m = URL_KIND.exec(String(url || ''));
    if (!m) return '?';
    return m[1].toLowerCase() + (m[2] ? ':' + m[2].toLowerCase() : '');
  }
  function iceServerSummary(servers) {
    const out = [];
    for (const s of servers) {
      const urls = s && (Array.isArray(s.urls) ? s.urls : [s.urls]);
      for (const u of urls || []) if (URL_KIND.test(String(u || ''))) out.push(urlKind(u));
    }
    return out.length ? out.join(' ') : '无';
  }
  P.urlKind = urlKind;
  P.iceServerSummary = iceServerSummary;

  function logIceNow(pc, tag) {
    Promise.resolve().then(() => pc.getStats()).then((rep) => {
      console.log('[ICE]', tag, elapsed(), R.formatIceSummary(R.summarizeIce(rep)));
    }, () => {});
  }

  // ---- offer and candidates ----
  P.onOffer = async function onOffer(m) {
    if (S.phase === 'ended') return;
    if (S.pc || S.offerTaken) {
      console.warn('[viewer] 重复的 offer，忽略');
      return;
    }
    S.offerTaken = true;
    cancelTimer('offer');
    S.offerAt = performance.now();
    const session = await S.sessionPromise;
    if (S.phase === 'ended') return;
    const iceServers = session && Array.isArray(session.iceServers) ? session.iceServers : [];
    log('收到 offer，开始建立连接；ICE 服务器', iceServerSummary(iceServers));
    const PC = window.RTCPeerConnection;
    if (typeof PC !== 'function') {
      // WebKitGTK here has no WebRTC: only the native viewer can play, so say so and end cleanly.
      log('本机 WebView 没有 RTCPeerConnection，无法在页面中播放');
      end('webview-unsupported');
      return;
    }
    let pc;
    try {
      pc = new PC({ iceServers });
    } catch (e) {
      log('处理 offer 失败', e && e.message ? e.message : String(e));
      end('ice-failed', { detail: '协商失败：' + (e && e.message ? e.message : String(e)) });
      return;
    }
    S.pc = pc;
    S.iceQueue = R.createIceQueue(pc);
    for (const c of S.earlyIce.splice(0)) S.iceQueue.add(c);

    pc.ontrack = (e) => {
      const r = e.receiver;
      if (r) {
        quiet(() => { if ('jitterBufferTarget' in r) r.jitterBufferTarget = 0; });
        quiet(() => { if ('playoutDelayHint' in r) r.playoutDelayHint = 0; });
      }
      const v = $('video');
      v.muted = true;
      v.srcObject = (e.streams && e.streams[0]) || new MediaStream([e.track]);
      const played = quiet(() => v.play());
      if (played && played.catch) played.catch(() => {});
    };
    pc.ondatachannel = (e) => C.bind(e.channel);
    pc.onicecandidate = (e) => {
      if (!e.candidate) return;
      const d = R.describeCandidate(e.candidate);
      if (d) S.localCands.push(d);
      const json = typeof e.candidate.toJSON === 'function' ? e.candidate.toJSON() : e.candidate;
      quiet(() => M.sendSignal({ kind: 'ice', candidate: json }));
    };
    pc.onicegatheringstatechange = () => {
      if (pc.iceGatheringState !== 'complete') return;
      const list = S.localCands.map((c) => `${c.type}/${c.protocol}:${c.kind}`).join(' ') || '无';
      console.log('[ICE] 本地候选收集完成', elapsed(), list);
    };
    pc.onicecandidateerror = (e) => {
      if (++S.candErrors > 6) return;
      console.warn('[ICE] 候选收集出错', elapsed(), urlKind(e.url), e.errorCode, String(e.errorText || '').slice(0, 120));
    };
    pc.oniceconnectionstatechange = () => log('iceConnectionState', pc.iceConnectionState, elapsed());
    pc.onconnectionstatechange = () => onConnectionState(pc);
    startTimer('ice', page.ICE_TIMEOUT, () => {
      if (S.pc !== pc || S.connected) return;
      logIceNow(pc, '连接超时');
      end('ice-failed');
    });

    try {
      await pc.setRemoteDescription(R.toDescription('offer', m.sdp));
      S.iceQueue.flush();
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      const sdp = pc.localDescription ? pc.localDescription.sdp : answer.sdp;
      quiet(() => M.sendSignal({ kind: 'answer', sdp }));
      log('已发送 answer', elapsed());
    } catch (e) {
      const msg = e && e.message ? e.message : String(e);
      log('处理 offer 失败', msg);
      if (S.pc === pc && S.phase !== 'ended') end('ice-failed', { detail: '协商失败：' + msg });
    }
  };

  P.onRemoteIce = function onRemoteIce(c) {
    if (!c) return;
    if (!S.iceQueue) S.earlyIce.push(c);
    else S.iceQueue.add(c);
  };

  function onConnectionState(pc) {
    if (S.pc !== pc || S.phase === 'ended') return;
    const st = pc.connectionState;
    log('connectionState', st, elapsed());
    if (st === 'connected') {
      S.connected = true;
      cancelTimer('ice');
      cancelTimer('disconnect');
      banner('');
      $('tb-peer-warn').classList.add('off');
      if (S.phase === 'waiting') $('waiting-title').textContent = '已连接，正在接收画面…';
      if (!S.sampler) {
        S.sampler = R.createStatsSampler(pc, 'inbound', onSample, 1000);
        S.sampler.start();
      }
    } else if (st === 'disconnected' && S.connected) {
      banner('网络不稳定，正在尝试恢复连接…');
      $('tb-peer-warn').classList.remove('off');
      startTimer('disconnect', page.DISCONNECT_GRACE, () => { if (S.pc === pc && pc.connectionState !== 'connected') end('network-lost'); });
    } else if (st === 'failed') {
      logIceNow(pc, '连接失败');
      end(S.connected ? 'network-lost' : 'ice-failed');
    }
  }

  // ---- statistics ----
  // While a file is sent, the round trip of a ping includes the file's own short queue on the
  // link: shown apart, said for what it is, and not coloured as the network's.
  function showRtt(sampled) {
    const rttEl = $('st-rtt');
    if (!S.sendingFile) { S.rttBusy = null; S.rttBusyHist = []; }
    if (S.sendingFile && S.rttBusy != null) {
      // The note hangs below the figure: the figure keeps its width, so no button moves.
      const note = document.createElement('span');
      note.className = 'st-note';
      note.textContent = '（含传输）';
      rttEl.replaceChildren(S.rttBusy + ' ms', note);
      rttEl.className = 'st busy';
      rttEl.title = '正在发送文件：这个往返时间含文件数据在链路上的排队' + (S.rtt != null ? '；不发送文件时约 ' + S.rtt + ' ms' : '');
      return S.rtt;
    }
    const rtt = S.rtt != null ? S.rtt : sampled;
    rttEl.textContent = rtt == null ? '-- ms' : rtt + ' ms';
    rttEl.className = 'st ' + (rtt == null ? '' : rtt < 60 ? 'good' : rtt < 150 ? 'mid' : 'bad');
    rttEl.title = '';
    return rtt;
  }

  function onSample(s) {
    const rtt = showRtt(s.rtt);
    $('st-bitrate').textContent = R.formatBitrate(s.bitrate);
    noteRate(s.bitrate);
    $('st-res').textContent = s.width && s.height ? `${s.width}×${s.height}` : '--';
    $('st-fps').textContent = s.fps + ' fps';
    const path = s.path;
    const pathEl = $('st-path');
    if (path) {
      pathEl.textContent = R.pathText(path) + (path.lanHint ? ' · ' + path.lanHint : '');
      pathEl.className = 'st st-path ' + (path.relay ? 'relay' : 'direct');
      let tip = path.relay
        ? '经 TURN 服务器中转' + (path.via === 'local' && path.protocol ? '（' + path.protocol.toUpperCase() + '）' : path.via === 'remote' ? '（对方经中转）' : '')
        : '点对点直连';
      tip += '\n本地候选：' + (path.localType || '?') + '，对方候选：' + (path.remoteType || '?');
      if (rtt != null) tip += '\nRTT：' + rtt + ' ms';
      if (path.lanHint) tip += '\n\n' + R.lanHintDetail(path, R.detectPlatform());
      pathEl.title = tip;
    }
    const key = R.selectedKey(s.ice);
    if (key && key !== S.lastPairKey) {
      console.log('[ICE]', S.lastPairKey ? '候选对变化' : '已连接', elapsed(), R.formatIceSummary(s.ice));
      S.lastPairKey = key;
    }
    if (!S.firstFrameLogged && s.frames > 0) {
      S.firstFrameLogged = true;
      log('首帧已解码', elapsed(), `${s.width}×${s.height}`);
    }
    if (path && path.lanHint && !S.lanHintShown) {
      S.lanHintShown = true;
      const platform = R.detectPlatform();
      toast(R.lanHintShort(path, platform), 12000);
      console.log('[ICE] 同一局域网却走了中转', R.formatIceSummary(s.ice));
      const prompt = R.localNetworkPrompt(path, platform, M && M.appName);
      if (prompt && M) quiet(() => M.promptLocalNetwork(prompt.title, prompt.message));
    }
  }

  // The badge "自动降码率" says the network holds the picture's rate down. The host's "abr" says the
  // path has set its rate below the quality's ceiling ("auto", the rate it allows now); the picture's
  // own rate says whether that cap is what holds it: a picture that uses well under the cap (a still
  // or simple screen) is held by what it shows, and a badge then would blame a network that is fine.
  const ABR_USE_SHARE = 0.5;  // of the allowed rate, averaged over the last samples
  const ABR_SAMPLES = 3;      // seconds: one key frame of a still screen does not make it busy
  P.showAbr = function showAbr(m) {
    S.abr = { auto: m.auto !== false, bitrate: m.bitrate, ceiling: m.ceiling, loss: m.loss, rtt: m.rtt };
    drawAbr();
  };
  function drawAbr() {
    const badge = $('st-abr'), a = S.abr, used = S.abrRates;
    const mean = used.length ? used.reduce((x, y) => x + y, 0) / used.length : 0;
    const held = !!a && a.auto && a.bitrate < a.ceiling && used.length > 0 && mean >= ABR_USE_SHARE * a.bitrate;
    if (held) {
      let tip = '网络不佳，被控端已自动把码率上限降到 ' + R.formatBitrate(a.bitrate) + '（当前画质上限 ' + R.formatBitrate(a.ceiling) + '）';
      if (typeof a.loss === 'number' && Number.isFinite(a.loss)) tip += '\n丢包率：' + (a.loss * 100).toFixed(1) + '%';
      if (typeof a.rtt === 'number' && Number.isFinite(a.rtt)) tip += '\nRTT：' + a.rtt + ' ms';
      badge.title = tip + '\n网络恢复后会自动回升';
    }
    show(badge, held);
  }
  function noteRate(bps) {
    S.abrRates.push(Number.isFinite(bps) && bps > 0 ? bps : 0);
    if (S.abrRates.length > ABR_SAMPLES) S.abrRates.shift();
    drawAbr();
  }

  // ---- video ready ----
  function onVideoReady() {
    if (S.phase !== 'waiting') return;
    setPhase('streaming');
    setTitle(null);
    V.applyScale();
    if (document.activeElement && document.activeElement !== document.body) quiet(() => document.activeElement.blur());
    V.showToolbarFirst();
  }
  const video = $('video');
  video.addEventListener('loadeddata', onVideoReady);
  video.addEventListener('playing', onVideoReady);
  video.addEventListener('resize', () => {
    if (S.scale === 'original') V.applyScale();
    I.drawCursor();
  });
  $('stage').addEventListener('scroll', () => I.drawCursor());

  // ---- the video log line ----
  async function readVideo() {
    if (!S.pc) return null;
    try {
      return R.pickVideoStats(await S.pc.getStats(), 'inbound');
    } catch (_) {
      return null;
    }
  }
  async function videoLog() {
    const cur = await readVideo();
    if (!cur) return;
    const cursor = S.curCount - S.curCountAtLog;
    S.curCountAtLog = S.curCount;
    const line = R.formatVideoLog(S.prevVideo, cur, 'inbound', { cursor });
    S.prevVideo = cur;
    const hs = S.hostStats;
    const host = hs ? `被控端 抓屏 ${hs.cap || '?'} ${hs.capFps}fps 编码 ${hs.encFps}fps ${hs.encoder}` : '';
    console.log('[视频]', line, '画质', S.quality, host);
    R.sendJson(S.ctrl, { t: 'vdiag', line: line.slice(0, R.VDIAG_MAX) });
  }

  // ---- channels ----
  function whenOpen(ch, fn) {
    if (ch.readyState === 'open') Promise.resolve().then(fn);
    else ch.addEventListener('open', fn, { once: true });
  }

  // The host opens "ctrl", "file" and "input", each once. Any other channel, or a second one of a
  // label still open, is closed unread, as the native viewer does: the page would never read it.
  const CHANNEL_LABELS = ['ctrl', 'file', 'input'];
  let refusedChannels = 0;
  function refuseChannel(ch) {
    quiet(() => ch.close());
    if (refusedChannels++ === 0) console.warn('[viewer] 已关闭对方多开的通道', R.clipText(ch.label, 64, true));
  }

  C.bind = function bind(ch) {
    if (!ch) return;
    if (!CHANNEL_LABELS.includes(ch.label) || S[ch.label]) {
      refuseChannel(ch);
      return;
    }
    if (ch.label === 'ctrl') {
      S.ctrl = ch;
      whenOpen(ch, () => onCtrlOpen(ch));
      ch.addEventListener('message', (e) => onCtrlMessage(R.parseJson(e.data)));
      ch.addEventListener('close', () => {
        if (S.ctrl !== ch || S.phase === 'ended') return;
        S.ctrl = null;
        stopInterval('ping');
        stopInterval('videoLog');
        startTimer('ctrlClosed', page.CTRL_CLOSED_MS, () => end('peer-closed', { byPeer: true }));
      });
    } else if (ch.label === 'file') {
      ch.binaryType = 'arraybuffer';
      S.file = ch;
      whenOpen(ch, () => F.pump());
      ch.addEventListener('message', (e) => onFileMessage(ch, R.parseJson(e.data)));
      ch.addEventListener('close', () => {
        if (S.file === ch) S.file = null;
        F.failAll('连接已断开');
      });
    } else if (ch.label === 'input') {
      S.input = ch;
      ch.addEventListener('close', () => { if (S.input === ch) S.input = null; });
    }
  };

  function onCtrlOpen(ch) {
    if (S.ctrl !== ch || S.phase === 'ended') return;
    if (R.isMobilePlatform(S.myPlatform)) R.sendJson(ch, { t: 'client', mobile: true });
    R.sendJson(ch, { t: 'quality', level: S.quality });
    if (S.clarity !== 'auto') R.sendJson(ch, { t: 'clarity', v: S.clarity });
    startTimer('resOld', page.RES_OLD_MS, () => V.resOld());
    C.syncClipboard();
    const ping = () => {
      const ts = Date.now();
      if (S.sendingFile) S.busyPings = (S.busyPings || []).slice(-3).concat(ts);
      R.sendJson(S.ctrl, { t: 'ping', ts });
    };
    startInterval('ping', page.PING_INTERVAL, ping);
    ping();
    readVideo().then((v) => { S.prevVideo = v; S.curCountAtLog = S.curCount; });
    startInterval('videoLog', R.VIDEO_LOG_INTERVAL, videoLog);
  }

  // A pong carries back only a stamp (a number or a short text), never whatever else came in.
  const pingStamp = (ts) => (typeof ts === 'number' || (typeof ts === 'string' && ts.length <= 64) ? ts : null);

  function onCtrlMessage(m) {
    if (!m || typeof m.t !== 'string') return;
    switch (m.t) {
      case 'displays': return V.onDisplays(m);
      case 'clip':
        if (S.clipSync && typeof m.text === 'string') {
          S.lastClip = m.text;
          if (M) Promise.resolve().then(() => M.writeClipboard(m.text)).catch(() => {});
        }
        return undefined;
      case 'toast': if (typeof m.msg === 'string' && m.msg) toast(m.msg, 4000); return undefined;
      case 'abr':
        if (typeof m.bitrate === 'number' && typeof m.ceiling === 'number') P.showAbr(m);
        return undefined;
      case 'host-stats': S.hostStats = m; return undefined;
      case 'cur': return I.onCursor(m);
      case 'cur-caps': return I.onCursorCaps(m);
      case 'res-list': return V.onResList(m);
      case 'res-result': return V.onResResult(m);
      case 'ping': R.sendJson(S.ctrl, { t: 'pong', ts: pingStamp(m.ts) }); return undefined;
      case 'pong':
        if (typeof m.ts !== 'number' || !Number.isFinite(m.ts)) return undefined;
        if ((S.busyPings || []).includes(m.ts)) {
          if (S.sendingFile) S.rttBusy = R.rttDisplay(S.rttBusyHist || (S.rttBusyHist = []), Date.now() - m.ts);
        } else {
          S.rtt = R.rttDisplay(S.rttHist, Date.now() - m.ts);
        }
        return undefined;
      default: return undefined;
    }
  }

  function onFileMessage(ch, m) {
    if (!m || typeof m.t !== 'string') return;
    if (m.t === 'file-pause') R.setFilePaused(ch, true);
    else if (m.t === 'file-resume') R.setFilePaused(ch, false);
    else if (m.t === 'file-done') F.onDone(m);
    else if (m.t === 'file-ack') F.onAck(m);
  }

  // ---- clipboard to the host ----
  C.syncClipboard = async function syncClipboard() {
    if (!S.clipSync || !S.ctrl || S.ctrl.readyState !== 'open' || !M) return;
    let text;
    try {
      text = await M.readClipboard();
    } catch (_) {
      return;
    }
    if (typeof text !== 'string' || !text || text === S.lastClip) return;
    if (!R.clipFits(text)) {
      if (S.tooBigClip !== text) toast('剪贴板内容过大（超过 ' + R.formatBytes(R.CLIP_MAX) + '），未同步到对方');
      S.tooBigClip = text;
      return;
    }
    if (R.sendJson(S.ctrl, { t: 'clip', text })) S.lastClip = text;
  };
  window.addEventListener('focus', () => C.syncClipboard());
});
