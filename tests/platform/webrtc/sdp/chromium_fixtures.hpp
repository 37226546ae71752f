/*
 * Holds two descriptions as raw string literals and a converter for their line ends. Each literal
 * begins straight at its first line and ends with a line feed after its last attribute, so the
 * text carries no leading blank line. The offer bundles three sections and the answer two, each
 * ending with a data channel section that announces a maximum message size of 262144. to_crlf
 * gives the same text with CRLF line ends for a test that needs them.
 */
#pragma once
// Descriptions in the shape Chromium writes them (recent releases: max-bundle, extmap-allow-mixed,
// H.264 under several payload types with rtx, red/ulpfec, flexfec-03 behind a field trial).
// Kept with LF line ends here; tests convert to CRLF where the line ends matter.
#include <string>
#include <string_view>

namespace molvex_test::sdp_fixtures {

// A page's offer: audio, then video (sendrecv, one track), then the data channel.
inline constexpr std::string_view kChromiumOffer = R"(v=0
o=- 4611731400430051336 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1 2
a=extmap-allow-mixed
a=msid-semantic: WMS 5a6b
m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:Xk9q
a=ice-pwd:9nbbMk5lVq2xmvNn5Oa8Z1zV
a=ice-options:trickle
a=fingerprint:sha-256 3B:2D:76:E5:0C:F1:91:3A:54:AE:16:E4:8C:1F:C9:56:3C:4D:A1:8D:9D:55:5F:04:AA:58:E6:E6:6A:2F:0C:11
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=sendrecv
a=msid:5a6b 0f6c
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:13 CN/8000
a=rtpmap:110 telephone-event/48000
a=rtpmap:126 telephone-event/8000
a=ssrc:1948384746 cname:ZrdVp4gmFvw2K9Pd
a=ssrc:1948384746 msid:5a6b 0f6c
m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 45 46 98 99 100 101 112 113 114 115
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:Xk9q
a=ice-pwd:9nbbMk5lVq2xmvNn5Oa8Z1zV
a=ice-options:trickle
a=fingerprint:sha-256 3B:2D:76:E5:0C:F1:91:3A:54:AE:16:E4:8C:1F:C9:56:3C:4D:A1:8D:9D:55:5F:04:AA:58:E6:E6:6A:2F:0C:11
a=setup:actpass
a=mid:1
a=extmap:14 urn:ietf:params:rtp-hdrext:toffset
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:13 urn:3gpp:video-orientation
a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay
a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type
a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/video-timing
a=extmap:8 http://www.webrtc.org/experiments/rtp-hdrext/color-space
a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id
a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id
a=sendrecv
a=msid:5a6b 8d1e
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:96 VP8/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 transport-cc
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=rtpmap:102 H264/90000
a=rtcp-fb:102 goog-remb
a=rtcp-fb:102 transport-cc
a=rtcp-fb:102 ccm fir
a=rtcp-fb:102 nack
a=rtcp-fb:102 nack pli
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:103 rtx/90000
a=fmtp:103 apt=102
a=rtpmap:104 H264/90000
a=rtcp-fb:104 goog-remb
a=rtcp-fb:104 transport-cc
a=rtcp-fb:104 ccm fir
a=rtcp-fb:104 nack
a=rtcp-fb:104 nack pli
a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f
a=rtpmap:105 rtx/90000
a=fmtp:105 apt=104
a=rtpmap:106 H264/90000
a=rtcp-fb:106 goog-remb
a=rtcp-fb:106 transport-cc
a=rtcp-fb:106 ccm fir
a=rtcp-fb:106 nack
a=rtcp-fb:106 nack pli
a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:107 rtx/90000
a=fmtp:107 apt=106
a=rtpmap:108 H264/90000
a=rtcp-fb:108 goog-remb
a=rtcp-fb:108 transport-cc
a=rtcp-fb:108 ccm fir
a=rtcp-fb:108 nack
a=rtcp-fb:108 nack pli
a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f
a=rtpmap:109 rtx/90000
a=fmtp:109 apt=108
a=rtpmap:127 H264/90000
a=rtcp-fb:127 goog-remb
a=rtcp-fb:127 transport-cc
a=rtcp-fb:127 ccm fir
a=rtcp-fb:127 nack
a=rtcp-fb:127 nack pli
a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f
a=rtpmap:125 rtx/90000
a=fmtp:125 apt=127
a=rtpmap:39 H264/90000
a=rtcp-fb:39 goog-remb
a=rtcp-fb:39 transport-cc
a=rtcp-fb:39 ccm fir
a=rtcp-fb:39 nack
a=rtcp-fb:39 nack pli
a=fmtp:39 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f
a=rtpmap:40 rtx/90000
a=fmtp:40 apt=39
a=rtpmap:45 AV1/90000
a=rtcp-fb:45 goog-remb
a=rtcp-fb:45 transport-cc
a=rtcp-fb:45 ccm fir
a=rtcp-fb:45 nack
a=rtcp-fb:45 nack pli
a=fmtp:45 level-idx=5;profile=0;tier=0
a=rtpmap:46 rtx/90000
a=fmtp:46 apt=45
a=rtpmap:98 VP9/90000
a=rtcp-fb:98 goog-remb
a=rtcp-fb:98 transport-cc
a=rtcp-fb:98 ccm fir
a=rtcp-fb:98 nack
a=rtcp-fb:98 nack pli
a=fmtp:98 profile-id=0
a=rtpmap:99 rtx/90000
a=fmtp:99 apt=98
a=rtpmap:100 VP9/90000
a=rtcp-fb:100 goog-remb
a=rtcp-fb:100 transport-cc
a=rtcp-fb:100 ccm fir
a=rtcp-fb:100 nack
a=rtcp-fb:100 nack pli
a=fmtp:100 profile-id=2
a=rtpmap:101 rtx/90000
a=fmtp:101 apt=100
a=rtpmap:112 red/90000
a=rtpmap:113 rtx/90000
a=fmtp:113 apt=112
a=rtpmap:114 ulpfec/90000
a=rtpmap:115 flexfec-03/90000
a=rtcp-fb:115 goog-remb
a=rtcp-fb:115 transport-cc
a=fmtp:115 repair-window=10000000
a=ssrc-group:FID 2231627014 632943048
a=ssrc-group:FEC-FR 2231627014 1417359733
a=ssrc:2231627014 cname:ZrdVp4gmFvw2K9Pd
a=ssrc:2231627014 msid:5a6b 8d1e
a=ssrc:632943048 cname:ZrdVp4gmFvw2K9Pd
a=ssrc:632943048 msid:5a6b 8d1e
a=ssrc:1417359733 cname:ZrdVp4gmFvw2K9Pd
a=ssrc:1417359733 msid:5a6b 8d1e
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:Xk9q
a=ice-pwd:9nbbMk5lVq2xmvNn5Oa8Z1zV
a=ice-options:trickle
a=fingerprint:sha-256 3B:2D:76:E5:0C:F1:91:3A:54:AE:16:E4:8C:1F:C9:56:3C:4D:A1:8D:9D:55:5F:04:AA:58:E6:E6:6A:2F:0C:11
a=setup:actpass
a=mid:2
a=sctp-port:5000
a=max-message-size:262144
)";

// A page's answer to our host offer (H.264 102 with FlexFEC 118, data channel), as Chromium
// writes it: recvonly, its own credentials, FlexFEC accepted, one receive-side SSRC.
inline constexpr std::string_view kChromiumAnswer = R"(v=0
o=- 8120446217736437411 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1
a=msid-semantic: WMS
m=video 9 UDP/TLS/RTP/SAVPF 102 118
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:r7Vh
a=ice-pwd:Lw1Z0y8iN0q6v7HcqfE8JbWm
a=ice-options:trickle
a=fingerprint:sha-256 A0:1B:22:C3:44:D5:66:E7:88:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F
a=setup:active
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id
a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id
a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
a=recvonly
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:102 H264/90000
a=rtcp-fb:102 ccm fir
a=rtcp-fb:102 nack
a=rtcp-fb:102 nack pli
a=rtcp-fb:102 transport-cc
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:118 flexfec-03/90000
a=fmtp:118 repair-window=10000000
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:r7Vh
a=ice-pwd:Lw1Z0y8iN0q6v7HcqfE8JbWm
a=ice-options:trickle
a=fingerprint:sha-256 A0:1B:22:C3:44:D5:66:E7:88:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F
a=setup:active
a=mid:1
a=sctp-port:5000
a=max-message-size:262144
)";

// Writes a carriage return before each line feed and copies every other character as it is, so
// "v=0\ns=-\n" of 8 characters becomes "v=0\r\ns=-\r\n" of 10. Input that already holds CRLF would
// gain a second carriage return; empty input gives an empty string.
inline std::string to_crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace molvex_test::sdp_fixtures
