/*
 * Copies the build stamp's constants into a new record on each call; String formats that same
 * record as text.
 */
#include <fmt/format.h>

#include "utils/version/buildStamp.hpp"
#include "utils/version/version.hpp"

namespace korvo::version {

Info GetInfo() { return {std::string(stamp::kVersion), std::string(stamp::kCommit), std::string(stamp::kBuildDate)}; }

std::string String() {
  const Info info = GetInfo();
  return fmt::format("Version: {}\nCommit: {}\nBuild Date: {}\n", info.Version, info.Commit, info.BuildDate);
}

}  // namespace korvo::version
