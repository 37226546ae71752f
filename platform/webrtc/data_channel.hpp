#pragma once
// Data channels as the peer connection hands them out; they live in the SCTP layer.
#include "platform/webrtc/sctp/data_channel.hpp"
