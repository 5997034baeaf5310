/*
 * Serves regular files from disk through one cache shared by the whole process and keyed by file
 * path. StaticFiles() cuts the mount off the request path, has ResolveUnder() map the rest below
 * the root, and reads the result through ReadCached(), trying index.html when the path is a
 * directory. Where nothing is found it passes the request on, while SendFile() fails with 404.
 * Contents travel as shared pointers to constant strings, so a holder can go on using them after
 * the cache has replaced or swept the entry.
 */
#include "delivery/web/staticFiles.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "delivery/web/request.hpp"
#include "utils/sync/sync.hpp"
#include "utils/text/text.hpp"

namespace korvo::web {
namespace {

constexpr auto kCacheLife = std::chrono::seconds(10);
// Larger files are read on every request instead of being kept.
constexpr off_t kMaxCachedFile = 32 * 1024 * 1024;

// Returns null when the file cannot be opened or is not a regular file, while an empty file gives
// an empty string. cacheable is written only for a regular file, so the caller must set it first.
std::shared_ptr<const std::string> readFile(const std::string& path, bool& cacheable) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::shared_ptr<std::string> data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    data = std::make_shared<std::string>();
    data->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data->size()) {
      // read() may return fewer bytes than asked for, hence the loop; the resize after it cuts the
      // string to what arrived, for instance when the file shrank after fstat().
      ssize_t n = ::read(fd, data->data() + got, data->size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data->resize(got);
    cacheable = st.st_size <= kMaxCachedFile;
  }
  ::close(fd);
  return data;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class FileCache {
 public:
  // The lock is released while the file is read, so a slow disk does not hold up hits on other
  // files. Two threads that miss together may both read the file, and the later store replaces the
  // earlier one.
  std::shared_ptr<const std::string> Get(const std::string& path) {
    auto now = std::chrono::steady_clock::now();
    {
      sync::MutexLock lock(mu_);
      if (auto it = entries_.find(path); it != entries_.end() && now - it->second.loaded < kCacheLife) {
        return it->second.data;
      }
    }
    bool cacheable = false;
    auto data = readFile(path, cacheable);
    // A failed read is not remembered, so a file created later is found by the next request.
    if (data && cacheable) {
      sync::MutexLock lock(mu_);
      // An expired entry is otherwise replaced only when its own path is asked for again. Sweeping
      // on every 256th insert drops those that nobody requests any more.
      if (++inserts_ % 256 == 0) sweep(now);
      entries_[path] = Entry{data, now};
    }
    return data;
  }

 private:
  struct Entry {
    std::shared_ptr<const std::string> data;
    std::chrono::steady_clock::time_point loaded;
  };
  void sweep(std::chrono::steady_clock::time_point now) KORVO_REQUIRES(mu_) {
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.loaded >= kCacheLife; });
  }

  sync::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ KORVO_GUARDED_BY(mu_);
  size_t inserts_ KORVO_GUARDED_BY(mu_) = 0;
};

FileCache& cache() {
  static FileCache instance;
  return instance;
}

}  // namespace

std::optional<std::string> ResolveUnder(std::string_view root, std::string_view requestPath) {
  auto decoded = PercentDecode(requestPath, false, BrokenEscape::Fail);
  // A NUL would end the C string handed to open() early, so the file opened would not be the one
  // named.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::replace(decoded->begin(), decoded->end(), '\\', '/');

  std::vector<std::string_view> segments;
  // The segments are views into decoded, which must stay unchanged until out is built. Splitting
  // works on decoded text, so "%2e%2e" counts as ".." here.
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped instead of climbing above the root: with
      // root "www", "/a/../../b" gives "www/b".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out(root);
  for (auto seg : segments) out.append("/").append(seg);
  return out;
}

std::string_view ContentType(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> types = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory name, so "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = text::ToLowerASCII(path.substr(dot + 1));
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

std::shared_ptr<const std::string> ReadCached(const std::string& path) { return cache().Get(path); }

Handler StaticFiles(std::string root, std::string mount, CacheControl cache) {
  return [root = std::move(root), mount = std::move(mount), cache = std::move(cache)](Ctx& c) {
    // The mount is cut by length alone, without comparing it, so the step has to be registered on
    // that same prefix. min() keeps substr() from throwing when the path is shorter than the
    // mount.
    auto file = ResolveUnder(root, c.Path().substr(std::min(mount.size(), c.Path().size())));
    if (!file) return c.Next();
    auto data = ReadCached(*file);
    // The directory check runs only after a failed read, so a file that is found costs no extra
    // stat().
    if (!data && isDirectory(*file)) {
      *file += "/index.html";
      data = ReadCached(*file);
    }
    if (!data) return c.Next();
    c.Res().SetShared(http::status::ok, ContentType(*file), std::move(data));
    // Judged on the resolved file, so asking for a directory and asking for its index.html by name
    // give the same Cache-Control.
    const std::string& cacheControl = file->ends_with("/index.html") ? cache.pages : cache.files;
    if (!cacheControl.empty()) c.Res().head.set(http::field::cache_control, cacheControl);
    return Result<>{};
  };
}

Result<> SendFile(Ctx& c, const std::string& path, std::string_view shownName) {
  auto data = ReadCached(path);
  if (!data) return errors::Fail(Error::Http(404, fmt::format("sendfile: file {} not found", shownName)));
  c.Res().SetShared(http::status::ok, ContentType(path), std::move(data));
  return {};
}

}  // namespace korvo::web
