#include "platform/notice.h"

namespace farlook::platform {

std::string noticeText(size_t count) {
  return "Controlled remotely by " + std::to_string(count) + (count == 1 ? " controller" : " controllers");
}

}  // namespace farlook::platform
