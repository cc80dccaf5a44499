#pragma once
// The controller page's files: mapping a request target to a file inside the
// web folder, never outside it, and the content type to serve it with.
#include <filesystem>
#include <optional>
#include <string_view>

namespace farlook::signal {

// The regular file that target names inside root, or nullopt: for a target
// that is not an absolute path, that climbs out of root (also through a
// symbolic link or an escaped "..", "/" or "\"), that names a hidden file, or
// that names nothing. A target ending in "/" names that folder's index.html.
// The query and fragment are not part of the path.
std::optional<std::filesystem::path> resolveStaticPath(const std::filesystem::path& root,
                                                       std::string_view target);

// The Content-Type for a file, from its extension; "application/octet-stream"
// for anything unknown.
std::string_view contentTypeFor(const std::filesystem::path& file);

}  // namespace farlook::signal
