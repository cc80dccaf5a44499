// injectInput and onControlMessage against a recording desktop: the exact
// calls every kind of event makes, and what the control channel lets through.
#include "host/input/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "unit/input_fake_desktop.h"

// Events are written with designated initialisers that name only the fields
// a case sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace farlook::host {
namespace {

using Calls = std::vector<std::string>;
using testing::RecordingDesktop;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* Name;
  InputEvent Event;
  Calls Expected;
  platform::ScreenSize Size{1920, 1080};
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.Name; }

class InjectTable : public ::testing::TestWithParam<Case> {};

TEST_P(InjectTable, MakesExactlyTheseCalls) {
  const Case& c = GetParam();
  RecordingDesktop desktop;
  desktop.Size = c.Size;
  injectInput(c.Event, desktop);
  EXPECT_EQ(desktop.Calls, c.Expected);
  EXPECT_EQ(desktop.ScreenSizeCalls, 1);
}

const Case kCases[] = {
    // Cursor arithmetic on 1920x1080: truncation toward zero, no clamping.
    {"MoveCentre", {.Kind = "move", .X = 0.5, .Y = 0.5}, {"SetCursorPos(960,540)"}},
    {"MoveAlmostRight", {.Kind = "move", .X = 0.9999, .Y = 0}, {"SetCursorPos(1919,0)"}},
    {"MoveOnePastCorner", {.Kind = "move", .X = 1, .Y = 1}, {"SetCursorPos(1920,1080)"}},
    {"MoveSmallNegative", {.Kind = "move", .X = -0.001, .Y = 0.5}, {"SetCursorPos(-1,540)"}},
    {"MoveTinyNegative", {.Kind = "move", .X = -0.0001, .Y = -0.0001}, {"SetCursorPos(0,0)"}},
    {"MoveHuge", {.Kind = "move", .X = 1e300, .Y = 0.25}, {"SetCursorPos(0,270)"}},
    {"MoveInfinite", {.Kind = "move", .X = kInf, .Y = -kInf}, {"SetCursorPos(0,0)"}},
    {"MoveNaN", {.Kind = "move", .X = std::nan(""), .Y = 0.5}, {"SetCursorPos(0,540)"}},
    // Beyond 32 bits but below 2^63: the low 32 bits, as signed.
    {"MoveWrapsModulo2To32", {.Kind = "move", .X = 3e6, .Y = 1e10}, {"SetCursorPos(1465032704,-1842749440)"}},
    {"MoveWrapsNegative", {.Kind = "move", .X = -3e6, .Y = 0}, {"SetCursorPos(-1465032704,0)"}},
    {"MoveBelow2To63", {.Kind = "move", .X = 1e15, .Y = 0}, {"SetCursorPos(-792723456,0)"}},
    // The 2^63 boundary, exact on a 1024-wide screen.
    {"MoveJustBelow2To63",
     {.Kind = "move", .X = 9007199254740991.0, .Y = -9007199254740991.0},
     {"SetCursorPos(-1024,1024)"},
     {1024, 1024}},
    {"MoveAt2To63",
     {.Kind = "move", .X = 9007199254740992.0, .Y = -9007199254740992.0},
     {"SetCursorPos(0,0)"},
     {1024, 1024}},

    // Buttons: cursor first, then the one flag of the button.
    {"DownWithNothingSet", {.Kind = "down"}, {"SetCursorPos(0,0)", "mouse_event(0x0002,0)"}},
    {"DownMiddle",
     {.Kind = "down", .X = 0.5, .Y = 0.5, .Button = 1},
     {"SetCursorPos(960,540)", "mouse_event(0x0020,0)"}},
    {"DownRight",
     {.Kind = "down", .X = 0.25, .Y = 0.5, .Button = 2},
     {"SetCursorPos(480,540)", "mouse_event(0x0008,0)"}},
    {"DownButton3IsLeft", {.Kind = "down", .Button = 3}, {"SetCursorPos(0,0)", "mouse_event(0x0002,0)"}},
    {"DownNegativeButtonIsLeft", {.Kind = "down", .Button = -1}, {"SetCursorPos(0,0)", "mouse_event(0x0002,0)"}},
    {"UpLeft", {.Kind = "up", .X = 0.1, .Y = 0.9, .Button = 0}, {"SetCursorPos(192,972)", "mouse_event(0x0004,0)"}},
    {"UpMiddle", {.Kind = "up", .Button = 1}, {"SetCursorPos(0,0)", "mouse_event(0x0040,0)"}},
    {"UpRight", {.Kind = "up", .Button = 2}, {"SetCursorPos(0,0)", "mouse_event(0x0010,0)"}},
    {"UpButton3IsLeft",
     {.Kind = "up", .X = 1, .Y = 1, .Button = 3},
     {"SetCursorPos(1920,1080)", "mouse_event(0x0004,0)"}},

    // Wheel: minus DY as the low 32 bits; the cursor stays where it is.
    {"Wheel120", {.Kind = "wheel", .X = 0.5, .Y = 0.5, .DY = 120}, {"mouse_event(0x0800,-120)"}},
    {"WheelMinus240", {.Kind = "wheel", .DY = -240}, {"mouse_event(0x0800,240)"}},
    {"WheelZero", {.Kind = "wheel", .X = 0.5, .Y = 0.5, .DY = 0}, {}},
    {"WheelDXOnly", {.Kind = "wheel", .DX = 120}, {}},
    {"WheelLow32BitsZero", {.Kind = "wheel", .DY = int64_t{1} << 32}, {"mouse_event(0x0800,0)"}},
    {"WheelWraps", {.Kind = "wheel", .DY = (int64_t{1} << 32) - 120}, {"mouse_event(0x0800,120)"}},
    {"WheelMinimum", {.Kind = "wheel", .DY = std::numeric_limits<int64_t>::min()}, {"mouse_event(0x0800,0)"}},

    // Keys: mapped keys pressed or released only; one unmapped character
    // typed whole at keydown.
    {"KeydownEnter", {.Kind = "keydown", .Key = "Enter"}, {"keybd_event(0x0D,0)"}},
    {"KeyupEnter", {.Kind = "keyup", .Key = "Enter"}, {"keybd_event(0x0D,2)"}},
    {"KeydownArrowLeftNoExtendedFlag", {.Kind = "keydown", .Key = "ArrowLeft"}, {"keybd_event(0x25,0)"}},
    {"KeyupMeta", {.Kind = "keyup", .Key = "Meta"}, {"keybd_event(0x5B,2)"}},
    {"KeydownEAcute", {.Kind = "keydown", .Key = "é"}, {"SendInput(00E9+ 00E9-)"}},
    {"KeyupEAcute", {.Kind = "keyup", .Key = "é"}, {}},
    {"KeydownEmoji", {.Kind = "keydown", .Key = "😀"}, {"SendInput(D83D+ D83D- DE00+ DE00-)"}},
    {"KeydownBang", {.Kind = "keydown", .Key = "!"}, {"SendInput(0021+ 0021-)"}},
    // F5 is in the extended table: pressed and released like Enter.
    {"KeydownF5", {.Kind = "keydown", .Key = "F5"}, {"keybd_event(0x74,0)"}},
    {"KeyupF5", {.Kind = "keyup", .Key = "F5"}, {"keybd_event(0x74,2)"}},
    {"KeydownUnidentified", {.Kind = "keydown", .Key = "Unidentified"}, {}},
    {"KeydownCombiningSequence", {.Kind = "keydown", .Key = "e\xCC\x81"}, {}},
    {"KeydownEmptyKey", {.Kind = "keydown"}, {}},
    {"KeydownInvalidByteIsOneCharacter", {.Kind = "keydown", .Key = "\xFF"}, {"SendInput(FFFD+ FFFD-)"}},
    {"KeydownTruncatedSequenceIsTwo", {.Kind = "keydown", .Key = "\xE2\x82"}, {}},
    {"KeydownCWithCtrl", {.Kind = "keydown", .Key = "c", .Ctrl = true}, {"keybd_event(0x43,0)"}},
    {"KeydownAllModifierFlagsIgnored",
     {.Kind = "keydown", .Key = "z", .Ctrl = true, .Alt = true, .Shift = true, .Meta = true},
     {"keybd_event(0x5A,0)"}},

    // Text: one SendInput per character, never through the key mapping.
    {"TextTwoCharacters", {.Kind = "text", .Text = "hé"}, {"SendInput(0068+ 0068-)", "SendInput(00E9+ 00E9-)"}},
    {"TextEmpty", {.Kind = "text"}, {}},
    {"TextLettersDigitsControls",
     {.Kind = "text", .Text = "A1\t\n"},
     {"SendInput(0041+ 0041-)", "SendInput(0031+ 0031-)", "SendInput(0009+ 0009-)", "SendInput(000A+ 000A-)"}},
    {"TextAstral", {.Kind = "text", .Text = "€😀"}, {"SendInput(20AC+ 20AC-)", "SendInput(D83D+ D83D- DE00+ DE00-)"}},
    {"TextInvalidByte",
     {.Kind = "text",
      .Text = "a\xFF"
              "b"},
     {"SendInput(0061+ 0061-)", "SendInput(FFFD+ FFFD-)", "SendInput(0062+ 0062-)"}},
    {"TextTruncatedSequence",
     {.Kind = "text", .Text = "\xE2\x82"},
     {"SendInput(FFFD+ FFFD-)", "SendInput(FFFD+ FFFD-)"}},
    {"TextOverlong", {.Kind = "text", .Text = "\xC0\xAF"}, {"SendInput(FFFD+ FFFD-)", "SendInput(FFFD+ FFFD-)"}},
    {"TextEncodedSurrogate",
     {.Kind = "text", .Text = "\xED\xA0\x80"},
     {"SendInput(FFFD+ FFFD-)", "SendInput(FFFD+ FFFD-)", "SendInput(FFFD+ FFFD-)"}},
    {"TextAbove10FFFF",
     {.Kind = "text", .Text = "\xF4\x90\x80\x80"},
     {"SendInput(FFFD+ FFFD-)", "SendInput(FFFD+ FFFD-)", "SendInput(FFFD+ FFFD-)", "SendInput(FFFD+ FFFD-)"}},
    {"TextHighestCharacter", {.Kind = "text", .Text = "\xF4\x8F\xBF\xBF"}, {"SendInput(DBFF+ DBFF- DFFF+ DFFF-)"}},
    {"TextEmbeddedNul",
     {.Kind = "text", .Text = std::string("x\0y", 3)},
     {"SendInput(0078+ 0078-)", "SendInput(0000+ 0000-)", "SendInput(0079+ 0079-)"}},

    // Kinds are compared exactly.
    {"KindCapitalised", {.Kind = "Move", .X = 0.5, .Y = 0.5}, {}},
    {"KindEmpty", {.X = 0.5, .Y = 0.5}, {}},
    {"KindUpperCaseText", {.Kind = "TEXT", .Text = "a"}, {}},
    {"KindWithTrailingSpace", {.Kind = "down ", .Button = 0}, {}},

    // No usable screen size: every kind is dropped, keys and text included.
    {"ZeroWidthMove", {.Kind = "move", .X = 0.5, .Y = 0.5}, {}, {0, 1080}},
    {"ZeroHeightDown", {.Kind = "down"}, {}, {1920, 0}},
    {"ZeroSizeWheel", {.Kind = "wheel", .DY = 120}, {}, {0, 0}},
    {"ZeroSizeKeydown", {.Kind = "keydown", .Key = "Enter"}, {}, {0, 0}},
    {"ZeroSizeKeyup", {.Kind = "keyup", .Key = "Enter"}, {}, {0, 0}},
    {"ZeroSizeText", {.Kind = "text", .Text = "hé"}, {}, {0, 0}},
    {"NegativeSizeKeydownCharacter", {.Kind = "keydown", .Key = "é"}, {}, {-1, 1080}},
    {"OnePixelScreenStillWorks", {.Kind = "move", .X = 0.5, .Y = 1}, {"SetCursorPos(0,1)"}, {1, 1}},
};

INSTANTIATE_TEST_SUITE_P(Events, InjectTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.Name); });

TEST(InjectInput, AsksTheScreenSizeAfreshForEveryEvent) {
  RecordingDesktop desktop;
  const InputEvent centre{.Kind = "move", .X = 0.5, .Y = 0.5};
  injectInput(centre, desktop);
  desktop.Size = {1280, 720};
  injectInput(centre, desktop);
  desktop.Size = {0, 0};
  injectInput(centre, desktop);
  desktop.Size = {800, 600};
  injectInput(centre, desktop);
  EXPECT_EQ(desktop.Calls, (Calls{"SetCursorPos(960,540)", "SetCursorPos(640,360)", "SetCursorPos(400,300)"}));
  EXPECT_EQ(desktop.ScreenSizeCalls, 4);
}

TEST(InjectInput, KeepsNoStateBetweenEvents) {
  // A press whose release never comes changes nothing about later events.
  RecordingDesktop desktop;
  injectInput({.Kind = "down", .X = 0.5, .Y = 0.5, .Button = 2}, desktop);
  injectInput({.Kind = "keydown", .Key = "Shift"}, desktop);
  injectInput({.Kind = "up", .Button = 0}, desktop);
  injectInput({.Kind = "text", .Text = "a"}, desktop);
  EXPECT_EQ(desktop.Calls, (Calls{"SetCursorPos(960,540)", "mouse_event(0x0008,0)", "keybd_event(0x10,0)",
                                  "SetCursorPos(0,0)", "mouse_event(0x0004,0)", "SendInput(0061+ 0061-)"}));
}

// The control channel: the envelope is decoded, then only "input" with an
// event goes through.
struct ChannelCase {
  const char* Name;
  std::string Payload;
  bool Binary;
  Calls Expected;
};

std::ostream& operator<<(std::ostream& os, const ChannelCase& c) { return os << c.Name; }

class ControlChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ControlChannel, InjectsOnlyInputWithAnEvent) {
  const ChannelCase& c = GetParam();
  RecordingDesktop desktop;
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.Payload.data());
  onControlMessage(std::span<const uint8_t>(bytes, c.Payload.size()), c.Binary, desktop);
  EXPECT_EQ(desktop.Calls, c.Expected);
}

const std::string kMoveInput = R"({"type":"input","event":{"kind":"move","x":0.5,"y":0.5}})";

const ChannelCase kChannelCases[] = {
    {"TextInput", kMoveInput, false, {"SetCursorPos(960,540)"}},
    {"BinaryInput", kMoveInput, true, {"SetCursorPos(960,540)"}},
    {"BinaryKeydown", R"({"type":"input","event":{"kind":"keydown","key":"Enter"}})", true, {"keybd_event(0x0D,0)"}},
    {"TextWithTrailingLineFeed",
     R"({"type":"input","event":{"kind":"text","text":"hé"}})"
     "\n",
     false,
     {"SendInput(0068+ 0068-)", "SendInput(00E9+ 00E9-)"}},
    {"SessionIdNotRead",
     R"({"type":"input","sessionId":"other","event":{"kind":"wheel","dy":120}})",
     false,
     {"mouse_event(0x0800,-120)"}},
    {"MemberNamesAnyCase",
     R"({"TYPE":"input","Event":{"Kind":"down","BUTTON":2}})",
     false,
     {"SetCursorPos(0,0)", "mouse_event(0x0008,0)"}},
    {"TypePing", R"({"type":"ping","event":{"kind":"move","x":0.5,"y":0.5}})", false, {}},
    {"TypeCapitalInput", R"({"type":"Input","event":{"kind":"move","x":0.5,"y":0.5}})", true, {}},
    {"NoEvent", R"({"type":"input"})", false, {}},
    {"NullEvent", R"({"type":"input","event":null})", false, {}},
    {"NotJSON", "move 0.5 0.5", false, {}},
    {"BinaryNotJSON", std::string("\x00\x01\xFF", 3), true, {}},
    {"Empty", "", true, {}},
    {"TwoObjects", kMoveInput + kMoveInput, false, {}},
    {"FractionalButton", R"({"type":"input","event":{"kind":"down","button":1.5}})", false, {}},
    {"StringX", R"({"type":"input","event":{"kind":"move","x":"0.5","y":0.5}})", false, {}},
    {"ArrayPayload", "[" + kMoveInput + "]", false, {}},
};

INSTANTIATE_TEST_SUITE_P(Messages, ControlChannel, ::testing::ValuesIn(kChannelCases),
                         [](const ::testing::TestParamInfo<ChannelCase>& p) { return std::string(p.param.Name); });

}  // namespace
}  // namespace farlook::host
