// Page WebRTC library, statistics and the connection path: the selected candidate pair, the path's
// kind and its hints, the video statistics for the logs and the periodic sampler. No full address
// leaves the analysis: summaries carry address kinds and masked networks only. A part of
// `window.QJRtc`, loaded before rtc-common.js, which hands it the shared helpers.
(globalThis.__qjRtcParts = globalThis.__qjRtcParts || []).push(function (R) {
  'use strict';
  const { isNum, now, formatBitrate } = R;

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

  return {
    pickVideoStats, formatVideoLog, createStatsSampler, classifyPath, pathText, addrKind, maskAddr,
    describeCandidate, summarizeIce, formatIceSummary, selectedKey, lanHintDetail, lanHintShort, localNetworkPrompt,
  };
});
