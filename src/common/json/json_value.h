#pragma once
// A JSON value as the envelope reader hands it out for the members that the
// control channel's own messages carry beside the envelope ("text" of a
// clipboard message, "options" of frame_options). The reader's rules hold:
// bad text reads as U+FFFD, and nesting costs no call depth. Objects keep
// their members in document order, repeats included, so that a lookup can
// let the last match win as the envelope does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace farlook::json {

// Folds a member name for matching: ASCII letters to lower case, and the two
// non-ASCII letters whose case folding lands on an ASCII letter (U+017F long
// s, U+212A Kelvin sign) to that letter. Every other byte stays as it is.
std::string foldName(std::string_view s);

struct Member;

struct Value {
  // Deep: a container nested beyond kMaxDepth, read but not kept (nothing
  // the host reads lies that deep, and keeping it would make destruction
  // recurse as deep as the document).
  enum class Kind : uint8_t { Null, Boolean, Integer, Number, String, Array, Object, Deep };
  static constexpr std::size_t kMaxDepth = 32;

  Kind kind = Kind::Null;
  bool flag = false;
  int64_t integer = 0;
  double number = 0;  // Number only (an integer beyond int64 lands here too)
  std::string text;
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order

  bool isBool() const { return kind == Kind::Boolean; }
  bool isString() const { return kind == Kind::String; }
  bool isObject() const { return kind == Kind::Object; }
  bool isNull() const { return kind == Kind::Null; }

  // The value of the last member whose folded name equals foldedName (a
  // name in lower case); nullptr when there is none or this is no object.
  const Value* find(std::string_view foldedName) const;
};

struct Member {
  std::string name;  // as written
  Value value;
};

}  // namespace farlook::json
