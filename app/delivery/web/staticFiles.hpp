// Serving files from directories of the working directory.
//
// Request paths are percent-decoded, back-slashes read as slashes, and the
// result normalised lexically so that it can never leave the served
// directory; a path that cannot be decoded (or holds a NUL) finds nothing.
// Opened files are kept in memory for 10 seconds, so a file replaced on disk
// may be served in its old form for up to that long.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/web/context.hpp"

namespace korvo::web {

// The file path under root that requestPath names, or nothing when the path
// cannot be decoded. The result never lies outside root.
std::optional<std::string> ResolveUnder(std::string_view root, std::string_view requestPath);

// The content type of a file by its extension.
std::string_view ContentType(std::string_view path);

// The contents of a regular, readable file at path, or nullptr.
std::shared_ptr<const std::string> ReadCached(const std::string& path);

// The Cache-Control values of a file step, none where empty: one for the
// index.html pages, which name the other files and so are best checked on
// every load, one for every other file.
struct CacheControl {
  std::string pages;
  std::string files;
};

// A step that sends the file that the path below mount names under root, or
// the index.html of the directory it names. Passes the request on when there
// is no such file.
Handler StaticFiles(std::string root, std::string mount, CacheControl cache);

// Sends the file at path with status 200. When it is missing the result is a
// 404 error "sendfile: file <shownName> not found".
Result<> SendFile(Ctx& c, const std::string& path, std::string_view shownName);

}  // namespace korvo::web
