// One werift peer connection (an independent TypeScript WebRTC stack) driven over JSON lines, the
// way chromium_peer.js drives Chromium: it answers our offer, trickles candidates, and sends bursts
// of small messages on the channel we opened. Started by the interop test in the other namespace.
'use strict';
const { RTCPeerConnection } = require('werift');
const { emit, serve, run } = require('./json_lines');

run(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const channels = {};
  pc.onIceCandidate.subscribe((c) => emit({ event: 'candidate', candidate: c ? c.toJSON() : null }));
  pc.connectionStateChange.subscribe((s) => emit({ event: 'state', state: s }));
  pc.onDataChannel.subscribe((ch) => { channels[ch.label] = ch; });
  emit({ event: 'ready' });
  await serve({
    answer: async (m) => {
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      return pc.localDescription.sdp;
    },
    candidate: async (m) => {
      if (m.candidate && m.candidate.candidate) await pc.addIceCandidate(m.candidate);
      return '';
    },
    channels: async () => Object.keys(channels),
    // werift's side of the association, for a test that waits in vain: what it still has to send
    // and why it may be holding back (its window, the peer's, its retransmission timer).
    sctp: async () => {
      const a = pc.sctpTransport && pc.sctpTransport.sctp;
      if (!a) return null;
      return { state: a.associationState, queued: a.outboundQueue.length, unacked: a.sentQueue.length,
        flight: a.flightSize, cwnd: a.cwnd, peerRwnd: a.peerRwnd, rto: a.rto, retransmitTimer: !!a.timer3Handle };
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
