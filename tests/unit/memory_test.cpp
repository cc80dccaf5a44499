// releaseFreeMemory hands freed heap pages back to the system, which free()
// alone does not do for memory below the top of the heap.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/base/memory.h"

namespace {

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

TEST(ReleaseFreeMemory, GivesFreedHeapPagesBack) {
#ifndef __GLIBC__
  GTEST_SKIP() << "only glibc keeps freed pages";
#endif
  // 64 MiB in small blocks, written so that they are resident. All but the
  // last are freed; the last one holds the top of the heap, so free() itself
  // returns nothing.
  std::vector<char*> blocks;
  for (int i = 0; i < 64 * 256; ++i) {
    auto* b = static_cast<char*>(std::malloc(4000));
    ASSERT_NE(b, nullptr);
    std::memset(b, 1, 4000);
    blocks.push_back(b);
  }
  for (size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
  const double kept = residentMiB();
  farlook::releaseFreeMemory();
  const double released = kept - residentMiB();
  std::free(blocks.back());
  EXPECT_GT(released, 32.0) << "resident before: " << kept << " MiB";
}

}  // namespace
