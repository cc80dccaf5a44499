#pragma once
// The X clipboard, made apart from the process's one (systemClipboard) so that
// its life can be watched: its thread stops and is joined when the last owner
// lets go.
#include <memory>

#include "platform/clipboard.h"

namespace farlook::platform::x11 {

std::shared_ptr<Clipboard> newClipboard();

}  // namespace farlook::platform::x11
