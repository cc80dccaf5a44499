#pragma once
// The video track over libdatachannel's media support: the packetizer for
// VP8 and VP9, sender reports, the retransmission history and the handlers
// for key frame requests and bandwidth estimates. Made by the connection in
// libdatachannel.cpp, which tells it of each answer.
#include <rtc/rtc.hpp>

#include <memory>
#include <string>
#include <vector>

#include "webrtc/peer_connection.h"

namespace farlook::webrtc::detail {

class StackVideoTrack : public VideoTrack {
 public:
  // After the stack took an answer: settles an offered track.
  virtual void answered(const std::string& sdp) = 0;
};

// nullptr when none of the codecs is one this track can carry, or the stack
// refuses the track.
std::shared_ptr<StackVideoTrack> addVideoTrack(rtc::PeerConnection& pc, const std::vector<std::string>& codecs);

}  // namespace farlook::webrtc::detail
