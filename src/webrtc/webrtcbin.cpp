// placeholder until the webrtcbin wrapper lands
#include "webrtc/peer_connection.h"
namespace farlook::webrtc {
void initialize() {}
std::shared_ptr<PeerConnection> createPeerConnection(const Configuration&) { return nullptr; }
}  // namespace farlook::webrtc
