// The thread-name helper: the name must reach the kernel, also when it is
// longer than the 15 bytes Linux keeps (the raw call would refuse it).
#include "common/base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace farlook {
namespace {

std::string nameOnThread(const std::string& name) {
  std::string seen;
  std::thread([&] {
    nameThisThread(name);
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  return seen;
}

TEST(ThreadName, ReachesTheKernelCutTo15Bytes) {
  struct Case {
    std::string given, kept;
  } cases[] = {
      {"frames", "frames"},
      {"input:ABCDEFGHI", "input:ABCDEFGHI"},         // 15 bytes: kept whole
      {"input:0123456789abcdef", "input:012345678"},  // longer: cut, not refused
  };
  for (const auto& c : cases) EXPECT_EQ(nameOnThread(c.given), c.kept) << c.given;
}

}  // namespace
}  // namespace farlook
