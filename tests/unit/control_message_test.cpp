// The control channel's own messages (clipboard, frame_options) are read in
// the envelope's one pass and by its rules: bad text as U+FFFD, member names
// without regard to letter case (the last match winning), any depth.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/desktop/clipboard_bridge.h"
#include "host/input/input.h"
#include "host/sessions/session_state.h"
#include "input_fake_desktop.h"

namespace farlook::host {
namespace {

class RecordingClipboard final : public platform::Clipboard {
 public:
  void setText(std::string text) override { Texts.push_back(std::move(text)); }
  void onChange(std::function<void(const std::string&)>) override {}
  std::vector<std::string> Texts;
};

void deliver(const std::string& payload, platform::Desktop& desktop, SessionState* session,
             const ClipboardSink& clipboard = {}) {
  onControlMessage(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), false, desktop, session,
                   clipboard);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(ControlMessages, AClipboardTextIsReadByTheEnvelopesRules) {
  struct Case {
    std::string Payload;
    std::optional<std::string> Placed;  // nullopt: the message is ignored
  };
  const Case cases[] = {
      // JSON.stringify writes a cut surrogate pair as a lone escape.
      {R"({"type":"clipboard","text":"a\ud83db"})", "a" + kReplacement + "b"},
      {R"({"type":"clipboard","text":"\udc00x"})", kReplacement + "x"},
      {"{\"type\":\"clipboard\",\"text\":\"a\xFF"
       "b\xC3(\"}",
       "a" + kReplacement + "b" + kReplacement + "("},
      {R"({"Type":"clipboard","TEXT":"upper"})", "upper"},
      {R"({"type":"clipboard","text":"first","Text":"second"})", "second"},
      {R"({"type":"clipboard","text":"pair \ud83d\ude00"})", "pair \xF0\x9F\x98\x80"},
      {R"({"type":"clipboard","junk":)" + nested(100000) + R"(,"text":"deep elsewhere"})", "deep elsewhere"},
      {R"({"type":"clipboard","text":"x","event":null})", "x"},
      {R"({"type":"clipboard","text":5})", std::nullopt},
      {R"({"type":"clipboard","text":)" + nested(100000) + "}", std::nullopt},
      {R"({"type":"clipboard","text":{"text":"inner"}})", std::nullopt},
      {R"({"type":"clipboard","text":null})", std::nullopt},
      {R"({"type":"clipboard"})", std::nullopt},
      {R"({"type":"Clipboard","text":"x"})", std::nullopt},
      {R"({"type":"clipboard","text":"x"} {})", std::nullopt},
      {R"({"type":"clipboard","text":")" + std::string(platform::kClipboardLimit + 1, 'a') + "\"}", std::nullopt},
  };
  Registry registry;
  auto clipboard = std::make_shared<RecordingClipboard>();
  const ClipboardBridge bridge(registry, clipboard);
  testing::RecordingDesktop desktop;
  for (const Case& c : cases) {
    clipboard->Texts.clear();
    deliver(c.Payload, desktop, nullptr, bridge.sink());
    const std::string shown = c.Payload.substr(0, 80);
    if (c.Placed) {
      EXPECT_EQ(clipboard->Texts, std::vector<std::string>{*c.Placed}) << shown;
    } else {
      EXPECT_TRUE(clipboard->Texts.empty()) << shown;
    }
    EXPECT_EQ(parseClipboardMessage(c.Payload), c.Placed) << shown;
  }
  EXPECT_TRUE(desktop.Calls.empty()) << "no clipboard message is input";
}

FrameOptions chosen(int64_t maxWidth, int64_t quality, int64_t fps) {
  FrameOptions o;
  o.MaxWidth = maxWidth;
  o.Quality = quality;
  o.FPS = fps;
  return o;
}

TEST(ControlMessages, FrameOptionsAreReadByTheEnvelopesRules) {
  struct Case {
    std::string Payload;
    std::optional<FrameOptions> Options;  // nullopt: ignored, the earlier options stay
  };
  const Case cases[] = {
      {R"({"type":"frame_options","options":{"changesOnly":true,"note":"a\ud83db"}})",
       FrameOptions{true, false, false}},
      {"{\"type\":\"frame_options\",\"options\":{\"cursor\":true,\"note\":\"\xFF\"}}",
       FrameOptions{false, true, false}},
      {R"({"type":"frame_options","options":{"ChangesOnly":true,"CLIPBOARD":true}})", FrameOptions{true, false, true}},
      {R"({"TYPE":"frame_options","Options":{"cursor":true}})", FrameOptions{false, true, false}},
      {R"({"type":"frame_options","options":{"changesOnly":true,"changesonly":false}})", FrameOptions{}},
      {R"({"type":"frame_options","options":{"cursor":true},"options":{"clipboard":true}})",
       FrameOptions{false, false, true}},
      {R"({"type":"frame_options","options":{"x":)" + nested(100000) + R"(,"cursor":true}})",
       FrameOptions{false, true, false}},
      {R"({"type":"frame_options","options":{"cursor":null,"changesOnly":true}})", FrameOptions{true, false, false}},
      {R"({"type":"frame_options","options":{"Adaptive":true,"changesOnly":true}})",
       FrameOptions{true, false, false, false, false, {}, true}},
      {R"({"type":"frame_options","options":{"adaptive":"auto"}})", std::nullopt},
      {R"({"type":"frame_options","options":{"max_width":640,"Quality":40,"FPS":5}})", chosen(640, 40, 5)},
      {R"({"type":"frame_options","options":{"max_width":0,"quality":null}})", FrameOptions{}},
      {R"({"type":"frame_options","options":{"max_width":-640}})", std::nullopt},
      {R"({"type":"frame_options","options":{"fps":7.5}})", std::nullopt},
      {R"({"type":"frame_options","options":{"quality":"high"}})", std::nullopt},
      {R"({"type":"frame_options","options":{"cursor":"yes"}})", std::nullopt},
      {R"({"type":"frame_options","options":{"cursor":true,"Cursor":1}})", std::nullopt},
      {R"({"type":"frame_options","options":"all"})", std::nullopt},
  };
  testing::RecordingDesktop desktop;
  for (const Case& c : cases) {
    SessionState session("s");
    const FrameOptions before{true, true, true};
    session.setOptions(before);
    deliver(c.Payload, desktop, &session);
    const std::string shown = c.Payload.substr(0, 80);
    EXPECT_EQ(session.options(), c.Options.value_or(before)) << shown;
    EXPECT_EQ(parseFrameOptions(c.Payload), c.Options) << shown;
  }
  EXPECT_TRUE(desktop.Calls.empty());
}

// The members read beside the envelope never make it undecodable: an input
// message with an odd "text" or "options" still moves the pointer.
TEST(ControlMessages, MembersBesideTheEnvelopeLeaveInputAlone) {
  const std::string payloads[] = {
      R"({"type":"input","text":5,"options":"x","event":{"kind":"move","x":0.5,"y":0.5}})",
      R"({"type":"input","options":)" + nested(50000) + R"(,"event":{"kind":"move","x":0.5,"y":0.5}})",
  };
  for (const std::string& p : payloads) {
    testing::RecordingDesktop desktop;
    deliver(p, desktop, nullptr);
    EXPECT_EQ(desktop.Calls, std::vector<std::string>{"SetCursorPos(960,540)"}) << p.substr(0, 60);
  }
}

}  // namespace
}  // namespace farlook::host
