// Many werift peer connections (an independent TypeScript WebRTC stack), each named by `pc`, driven
// over JSON lines from werift_handshake_test.cpp: one connection per handshake, in either DTLS role.
// werift offers with a=setup:actpass (we answer active and become the DTLS client) and answers ours
// with active (we are the DTLS server).
'use strict';
const { RTCPeerConnection } = require('werift');
const { emit, serve, run } = require('./json_lines');

run(async () => {
  const peers = new Map();
  const create = (name) => {
    // No STUN: werift would otherwise wait 5 s for its default server, unreachable from here.
    const pc = new RTCPeerConnection({ iceServers: [], iceStunGatherTimeout: 0 });
    pc.onIceCandidate.subscribe((c) => emit({ event: 'candidate', pc: name, candidate: c ? c.toJSON() : null }));
    pc.connectionStateChange.subscribe((s) => emit({ event: 'state', pc: name, state: s }));
    peers.set(name, pc);
    return pc;
  };
  // werift's own DTLS state: its connection state waits for SCTP as well.
  const watchDtls = (name, pc) => {
    for (const transport of pc.dtlsTransports) {
      if (transport.watched) continue;
      transport.watched = true;
      const tell = (state) => emit({ event: 'dtls', pc: name, state });
      transport.onStateChange.subscribe(tell);
      if (transport.state === 'connected') tell('connected');
    }
  };
  const peer = (m) => {
    const pc = peers.get(m.pc);
    if (!pc) throw new Error('no connection ' + m.pc);
    return pc;
  };
  emit({ event: 'ready' });
  await serve({
    answer: async (m) => {
      const pc = create(m.pc);
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      watchDtls(m.pc, pc);
      return pc.localDescription.sdp;
    },
    offer: async (m) => {
      const pc = create(m.pc);
      pc.createDataChannel('ctrl');
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.sdp;
    },
    remote: async (m) => {
      await peer(m).setRemoteDescription({ type: 'answer', sdp: m.sdp });
      watchDtls(m.pc, peer(m));
      return '';
    },
    candidate: async (m) => {
      if (m.candidate && m.candidate.candidate) await peer(m).addIceCandidate(m.candidate);
      return '';
    },
    close: async (m) => {
      const pc = peers.get(m.pc);
      peers.delete(m.pc);
      // Not awaited: a connection whose handshake never finished may take long to close.
      if (pc) pc.close().catch(() => {});
      return '';
    },
  });
  for (const pc of peers.values()) pc.close().catch(() => {});
  process.exit(0);
});
