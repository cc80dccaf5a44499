#pragma once
// The controller page's files: mapping a request target to a file inside the
// web folder, never outside it, and the content type to serve it with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace farlook::signal {

// The regular file that target names inside root, or nullopt: for a target
// that is not an absolute path, that climbs out of root (also through a
// symbolic link or an escaped "..", "/" or "\"), that names a hidden file, or
// that names nothing. A target ending in "/" names that folder's index.html.
// The query and fragment are not part of the path.
std::optional<std::filesystem::path> resolveStaticPath(const std::filesystem::path& root, std::string_view target);

// The Content-Type for a file, from its extension; "application/octet-stream"
// for anything unknown.
std::string_view contentTypeFor(const std::filesystem::path& file);

// One page file as it is served: read, hashed and compressed once for each
// version of it on disk, not per request.
struct PageFile {
  std::string body;
  std::string gzipped;       // empty when the type does not compress or it does not pay
  std::string etag;          // strong, of the body: "\"...\""
  std::string gzipEtag;      // of the gzipped form
  std::string lastModified;  // an HTTP date
  int64_t modified = 0;      // seconds since the epoch
  std::string_view contentType;
};

// The page files of one web folder, kept in memory as they are asked for.
class PageFiles {
 public:
  explicit PageFiles(std::filesystem::path root, std::size_t maxFileBytes = 8 * 1024 * 1024)
      : root_(std::move(root)), maxFileBytes_(maxFileBytes) {}
  // The file a request target names (resolveStaticPath's rules), nullptr for
  // none; a file changed on disk since it was last read is read again.
  std::shared_ptr<const PageFile> get(std::string_view target);

 private:
  struct Entry {
    int64_t mtimeNs = 0;
    uintmax_t size = 0;
    std::shared_ptr<const PageFile> file;
  };
  std::filesystem::path root_;
  std::size_t maxFileBytes_;
  std::unordered_map<std::string, Entry> cache_;
};

// Whether an If-None-Match value names etag (the weak comparison of
// conditional requests: a W/ prefix does not matter; "*" matches).
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);
// Whether an Accept-Encoding value takes gzip (a q of 0 refuses it).
bool acceptsGzip(std::string_view acceptEncoding);
// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") and back (nullopt for
// anything else).
std::string httpDate(int64_t secondsSinceEpoch);
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace farlook::signal
