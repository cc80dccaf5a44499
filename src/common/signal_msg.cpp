// placeholder: replaced by the signaling messages work
#include "common/signal_msg.h"
namespace farlook {
std::string encodeSignalMsg(const SignalMsg&) { return {}; }
std::optional<SignalMsg> decodeSignalMsg(std::string_view) { return std::nullopt; }
}  // namespace farlook
