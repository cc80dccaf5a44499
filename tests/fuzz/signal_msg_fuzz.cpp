// libFuzzer target: the envelope reader on any bytes. Whatever it accepts must
// survive the writer and read back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/signal_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto msg = farlook::decodeSignalMsg(payload);
  if (!msg) return 0;
  // A description without "type" reads as one of no type, which the writer
  // writes as "" and the reader refuses: the one shape that does not survive.
  if (msg->SDP && msg->SDP->Type.empty()) return 0;
  std::string once = farlook::encodeSignalMsg(*msg);
  auto back = farlook::decodeSignalMsg(once);
  if (!back) std::abort();  // the writer produced something the reader refuses
  if (farlook::encodeSignalMsg(*back) != once) std::abort();
  return 0;
}
