#include "platform/notice.h"

namespace farlook::platform {

std::string noticeText(size_t count) {
  return "Controlled remotely by " + std::to_string(count) + (count == 1 ? " controller" : " controllers");
}

std::string noticeText(const NoticeView& view) {
  if (view.Controllers == 0) return view.Refusing ? "All sessions ended; new ones refused" : "";
  if (view.ViewOnly)
    return "Watched remotely by " + std::to_string(view.Controllers) +
           (view.Controllers == 1 ? " controller" : " controllers");
  return noticeText(view.Controllers);
}

}  // namespace farlook::platform
