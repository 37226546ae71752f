// One werift peer connection (an independent TypeScript WebRTC stack) driven over JSON lines, the
// way chromium_peer.js drives Chromium: it answers our offer (or offers a channel of its own),
// trickles candidates, and sends bursts of small messages on a channel. Started by the interop test
// in the other namespace.
'use strict';
const { RTCPeerConnection } = require('werift');
const { emit, serve, run } = require('./json_lines');

run(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const channels = {};
  pc.onIceCandidate.subscribe((c) => emit({ event: 'candidate', candidate: c ? c.toJSON() : null }));
  pc.connectionStateChange.subscribe((s) => emit({ event: 'state', state: s }));
  pc.onDataChannel.subscribe((ch) => { channels[ch.label] = ch; });
  // A channel of werift's own counts once it is open.
  const whenOpen = (ch) => ch.stateChanged.subscribe((s) => { if (s === 'open') channels[ch.label] = ch; });
  // The acknowledgements werift took from us since the test first asked for the channels (the
  // association exists by then): how many, and the last few (cumulative TSN, gap blocks).
  const sacks = { count: 0, last: [] };
  const watchSacks = () => {
    const a = pc.sctpTransport && pc.sctpTransport.sctp;
    if (!a || a.molvexWatched) return;
    a.molvexWatched = true;
    const take = a.receiveSackChunk.bind(a);
    a.receiveSackChunk = (c) => {
      sacks.count++;
      sacks.last.push([c.cumulativeTsn, c.gaps.length]);
      if (sacks.last.length > 4) sacks.last.shift();
      return take(c);
    };
  };
  emit({ event: 'ready' });
  await serve({
    answer: async (m) => {
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      return pc.localDescription.sdp;
    },
    // werift offers one channel `label`; the answer comes with "accept".
    offer: async (m) => {
      whenOpen(pc.createDataChannel(m.label));
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.sdp;
    },
    accept: async (m) => {
      await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      return '';
    },
    candidate: async (m) => {
      if (m.candidate && m.candidate.candidate) await pc.addIceCandidate(m.candidate);
      return '';
    },
    channels: async () => { watchSacks(); return Object.keys(channels); },
    // werift's side of the association, for a test that waits in vain: what it still has to send
    // and why it may be holding back (its window, the peer's, its retransmission timer). `flight` is
    // werift's own count; `outstandingBytes` what its unacknowledged chunks really hold: werift adds a
    // gap-acknowledged chunk it sends again after a timeout to its flight and never takes it out, so
    // a flight above the outstanding bytes is that count gone astray (at or above cwnd with nothing
    // outstanding, werift sends nothing more). `resent` counts the retransmissions still queued.
    sctp: async () => {
      const a = pc.sctpTransport && pc.sctpTransport.sctp;
      if (!a) return null;
      const q = a.sentQueue;
      return { state: a.associationState, queued: a.outboundQueue.length, unacked: q.length,
        gapAcked: q.filter((c) => c.acked).length, toRetransmit: q.filter((c) => c.retransmit).length,
        lastSackedTsn: a.lastSackedTsn, firstUnacked: q.length ? q[0].tsn : null, lastSent: q.length ? q[q.length - 1].tsn : null,
        flight: a.flightSize, outstandingBytes: q.reduce((n, c) => n + (c.acked || c.abandoned ? 0 : c.bookSize), 0),
        resent: q.reduce((n, c) => n + Math.max(0, c.sentCount - 1), 0),
        cwnd: a.cwnd, peerRwnd: a.peerRwnd, rto: a.rto, retransmitTimer: !!a.timer3Handle,
        sacksTaken: sacks.count, lastSacks: sacks.last };
    },
    // `count` texts "<n>" on the channel, as fast as werift takes them.
    send: async (m) => {
      const ch = channels[m.label];
      if (!ch) throw new Error('no channel ' + m.label);
      for (let i = 0; i < m.count; i++) ch.send(String(i));
      return '';
    },
  });
  await pc.close();
  process.exit(0);
});
