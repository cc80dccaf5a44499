#include "common/text/pin.h"

#include <openssl/evp.h>

#include "common/text/unicode.h"

namespace farlook {

std::string upperCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = unicode::decodeUTF8(s, i, cp);
    if (n == 0) {
      unicode::appendUTF8(out, unicode::kReplacement);
      ++i;
      continue;
    }
    unicode::appendUTF8(out, unicode::toUpper(cp));
    i += n;
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  // Decoding forwards finds the same boundaries as decoding from the end:
  // a lead byte is never a continuation byte, so a well-formed sequence at
  // the end is always reached from the front.
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = unicode::decodeUTF8(s, i, cp);
    bool space = n != 0 && unicode::isWhiteSpace(cp);
    if (n == 0) n = 1;
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string formatID(std::string_view id) {
  std::string out;
  out.reserve(id.size() + id.size() / 3);
  for (size_t i = 0; i < id.size(); i += 3) {
    if (i > 0) out.push_back('-');
    out.append(id.substr(i, 3));
  }
  return out;
}

std::string hashPin(std::string_view id, std::string_view pin) {
  std::string input = upperCase(id);
  input.push_back(':');
  input.append(trimSpace(pin));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace farlook
