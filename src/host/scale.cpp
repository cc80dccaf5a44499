// placeholder: replaced by the downscaling work
#include "host/scale.h"
namespace farlook::host {
std::shared_ptr<const platform::RGBAImage> scaleDown(std::shared_ptr<const platform::RGBAImage> src, int64_t) { return src; }
}  // namespace farlook::host
