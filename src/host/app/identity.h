#pragma once
// The device identity (ID and PIN) and its configuration file, which is read,
// completed and rewritten once at start-up.
#include <string>
#include <string_view>

namespace farlook::host {

struct Config {
  std::string ID;
  std::string PIN;
};

// Linux: $XDG_CONFIG_HOME (absolute), else $HOME/.config, else ".";
// Windows: %AppData%, else ".". Then Farlook/config.json, cleaned.
std::string configPath();

// n decimal digits drawn uniformly from a cryptographically secure source;
// empty when n <= 0.
std::string randDigits(int n);

// Takes "id" and "pin" (any letter case) string members of content into
// `into` when content is one complete JSON value and that value is an
// object; members of another kind or null leave a field alone, and the last
// member naming a field wins. Returns false, leaving `into` unchanged, when
// content is not valid JSON or not an object.
bool decodeConfig(std::string_view content, Config& into);

// The four-line layout of the file, without a final line feed.
std::string encodeConfig(const Config& config);

// Reads the file, applies the overrides (a non-empty idOverride is upper-cased
// and stripped of "-"; a non-empty pinOverride is taken as it is), fills what
// is still empty with random digits, and rewrites the file. Never fails:
// problems with the file only mean that nothing is read or kept.
Config loadOrCreateConfig(std::string_view idOverride, std::string_view pinOverride);

// Lexical clean-up of a path: repeated separators merged, "." dropped, ".."
// resolved against the element before it, "." for an empty result.
std::string cleanPath(std::string_view path);

}  // namespace farlook::host
