#include "viewer/video_thread.hpp"

namespace molvex_viewer {

VideoThreadSettings video_settings_from(const char*, const char*) { return {}; }
VideoThreadSettings video_settings_from_env() { return {}; }

void video_thread(PacketReceiver receiver, Codec, std::shared_ptr<VideoShared> shared, VideoEventSink,
                  VideoThreadSettings, DecoderFactory) {
  while (!shared->stop.load()) {
    if (std::holds_alternative<RecvDisconnected>(receiver.recv(Millis(100)))) return;
  }
}

}  // namespace molvex_viewer
