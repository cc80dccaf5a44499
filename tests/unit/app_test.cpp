// The banner text and the host-name fallback.
#include <gtest/gtest.h>

#include "host/app/app.h"

namespace farlook::host {
namespace {

TEST(Banner, SixLinesWithGroupedIDAndPINAsHeld) {
  EXPECT_EQ(banner({"1234567890", " 42 "}, "linux", "desk"),
            "========================================\n"
            "  Farlook Host\n"
            "  ID:   123-456-789-0\n"
            "  PIN:   42 \n"
            "  OS:   linux (desk)\n"
            "========================================\n");
}

TEST(HostName, EmptyFallsBackToTheOSName) {
  EXPECT_EQ(hostNameOr("", "linux"), "linux");
  EXPECT_EQ(hostNameOr("", "windows"), "windows");
  EXPECT_EQ(hostNameOr("box", "linux"), "box");
  EXPECT_EQ(osName(), "linux");
  EXPECT_FALSE(hostName(osName()).empty());
}

TEST(CommandLine, KeepsEveryArgumentWithTheProgramFirst) {
  char a0[] = "./farlook-host", a1[] = "-fps", a2[] = "";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(commandLine(3, argv), (std::vector<std::string>{"./farlook-host", "-fps", ""}));
}

}  // namespace
}  // namespace farlook::host
