// placeholder until the frame loop lands
namespace farlook::host {}
