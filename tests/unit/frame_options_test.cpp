// The frame_options message of the control channel: how it is read, and that
// the control channel's handler keeps it in the session and still injects
// input.
#include "host/sessions/session_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/input/input.h"
#include "input_fake_desktop.h"

namespace {

using farlook::host::FrameOptions;
using farlook::host::parseFrameOptions;

TEST(FrameOptions, ParsedFromTheControlMessage) {
  struct Case {
    const char* Payload;
    std::optional<bool> ChangesOnly;  // nullopt: not a frame_options message, ignored
  };
  const Case cases[] = {
      {R"({"type":"frame_options","options":{"changesOnly":true}})", true},
      {R"({"type":"frame_options","options":{"changesOnly":false}})", false},
      {R"({"type":"frame_options","options":{}})", false},  // absent means false
      {R"({"type":"frame_options"})", false},               // no options at all
      {R"({"type":"frame_options","options":null})", false},
      {R"({"type":"frame_options","options":{"changesOnly":true,"cursor":true,"x":[1]}})", true},  // unknown ignored
      {R"({"options":{"changesOnly":true},"type":"frame_options"})", true},
      {R"({"type":"frame_options","options":{"changesOnly":1}})", std::nullopt},  // not a boolean
      {R"({"type":"frame_options","options":{"changesOnly":"true"}})", std::nullopt},
      {R"({"type":"frame_options","options":[true]})", std::nullopt},
      {R"({"type":"Frame_options","options":{"changesOnly":true}})", std::nullopt},
      {R"({"type":"input","options":{"changesOnly":true}})", std::nullopt},
      {R"({"type":"frame_options","options":{"changesOnly":true}} {})", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseFrameOptions(c.Payload);
    ASSERT_EQ(got.has_value(), c.ChangesOnly.has_value()) << c.Payload;
    if (got) {
      EXPECT_EQ(got->ChangesOnly, *c.ChangesOnly) << c.Payload;
    }
  }
}

TEST(FrameOptions, TheControlChannelSetsThemAndALaterMessageReplacesThem) {
  farlook::testing::RecordingDesktop desktop;
  farlook::host::SessionState session("s");
  auto send = [&](const std::string& text, bool binary = false) {
    farlook::host::onControlMessage(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), binary,
                                    desktop, &session);
  };
  EXPECT_FALSE(session.options().ChangesOnly) << "a controller that says nothing gets the plain stream";
  send(R"({"type":"frame_options","options":{"changesOnly":true}})");
  EXPECT_TRUE(session.options().ChangesOnly);
  send(R"({"type":"frame_options","options":{"changesOnly":"yes"}})");  // ignored as a whole
  EXPECT_TRUE(session.options().ChangesOnly);
  send(R"({"type":"input","event":{"kind":"move","x":0.5,"y":0.5}})");
  EXPECT_TRUE(session.options().ChangesOnly);
  EXPECT_FALSE(desktop.Calls.empty()) << "input still goes through";
  send(R"({"type":"frame_options","options":{}})", true);  // binary carries the same envelope
  EXPECT_FALSE(session.options().ChangesOnly);
}

}  // namespace
