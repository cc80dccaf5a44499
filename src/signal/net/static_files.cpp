#include "signal/net/static_files.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "common/text/text.h"

namespace farlook::signal {
namespace fs = std::filesystem;

namespace {

// Percent-decodes one path segment; nullopt for a broken escape or for bytes
// that must never reach the file system through a segment.
std::optional<std::string> decodeSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' || c == '/' || c == '\\') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool isInside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return q != p.end();
}

}  // namespace

std::optional<fs::path> resolveStaticPath(const fs::path& root, std::string_view target) {
  size_t cut = target.find_first_of("?#");
  std::string_view path = target.substr(0, cut);
  if (path.empty() || path.front() != '/') return std::nullopt;

  std::vector<std::string> segments;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view raw = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (raw.empty()) continue;
    auto seg = decodeSegment(raw);
    // A leading dot covers ".", ".." and hidden files alike.
    if (!seg || seg->empty() || seg->front() == '.') return std::nullopt;
    segments.push_back(std::move(*seg));
  }
  if (path.back() == '/') segments.emplace_back("index.html");

  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = base;
  for (const auto& s : segments) candidate /= s;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !isInside(base, real)) return std::nullopt;
  if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
  return real;
}

std::string_view contentTypeFor(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry table[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& e : table)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

}  // namespace farlook::signal

// --- the files as served ---------------------------------------------------

namespace farlook::signal {

namespace {

bool compressible(std::string_view type) {
  return type.rfind("text/", 0) == 0 || type == "application/json" || type == "image/svg+xml" ||
         type == "application/manifest+json";
}

std::string gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

std::string etagOf(const std::string& body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (int i = 0; i < 16; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out + "\"";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::shared_ptr<const PageFile> PageFiles::get(std::string_view target) {
  auto path = resolveStaticPath(root_, target);
  if (!path) return nullptr;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (static_cast<uintmax_t>(st.st_size) > maxFileBytes_) return nullptr;
  const int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto it = cache_.find(path->string());
  if (it != cache_.end() && it->second.mtimeNs == mtimeNs && it->second.size == static_cast<uintmax_t>(st.st_size))
    return it->second.file;

  std::ifstream in(*path, std::ios::binary);
  if (!in) return nullptr;
  auto file = std::make_shared<PageFile>();
  file->body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (file->body.size() > maxFileBytes_) return nullptr;
  file->contentType = contentTypeFor(*path);
  file->etag = etagOf(file->body);
  file->modified = st.st_mtim.tv_sec;
  file->lastModified = httpDate(file->modified);
  if (compressible(file->contentType)) {
    std::string z = gzip(file->body);
    if (!z.empty() && z.size() < file->body.size()) {
      file->gzipped = std::move(z);
      // Another representation, another tag.
      file->gzipEtag = file->etag.substr(0, file->etag.size() - 1) + "-gz\"";
    }
  }
  // The web folder is small; a folder that is not stays bounded.
  if (cache_.size() >= 1024) cache_.clear();
  cache_[path->string()] = {mtimeNs, static_cast<uintmax_t>(st.st_size), file};
  return file;
}

bool etagMatches(std::string_view header, std::string_view etag) {
  auto bare = [](std::string_view t) {
    t = trim(t);
    if (t.rfind("W/", 0) == 0) t.remove_prefix(2);
    return t;
  };
  std::string_view want = bare(etag);
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = bare(header.substr(0, comma));
    if (item == "*" || (!item.empty() && item == want)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

bool acceptsGzip(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    auto semi = item.find(';');
    std::string coding(trim(item.substr(0, semi)));
    std::transform(coding.begin(), coding.end(), coding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (coding == "gzip" || coding == "x-gzip" || coding == "*") {
      double q = 1;
      if (semi != std::string_view::npos) {
        std::string_view params = trim(item.substr(semi + 1));
        if (params.size() > 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=')
          q = std::atof(std::string(params.substr(2)).c_str());
      }
      if (coding != "*" || q > 0) return q > 0;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

std::string httpDate(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string s(trim(text));
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace farlook::signal
