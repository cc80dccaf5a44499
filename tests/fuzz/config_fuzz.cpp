// libFuzzer target: the configuration file decoder on any bytes. A refused
// input leaves the record alone; an accepted one survives the writer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/app/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using farlook::host::Config;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  Config c{"sentinel-id", "sentinel-pin"};
  if (!farlook::host::decodeConfig(content, c)) {
    if (c.ID != "sentinel-id" || c.PIN != "sentinel-pin") std::abort();
    return 0;
  }
  std::string once = farlook::host::encodeConfig(c);
  Config back;
  if (!farlook::host::decodeConfig(once, back)) std::abort();
  if (farlook::host::encodeConfig(back) != once) std::abort();
  return 0;
}
