// placeholder until the signaling server lands
namespace farlook::signal {}
