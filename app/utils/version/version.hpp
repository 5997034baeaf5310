// Build version information: which build is running.
//
// The version, commit and build date are fixed at build time: stamped by the
// build, or read from the git repository the binary is built from (the
// latest tag on HEAD's first-parent line, else the short commit id), else
// "unknown"; an unstamped date is the time of the build that first built
// that version and commit. Nothing is read at run time and nothing fails.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace korvo::version {

struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
};

// {"version": ..., "commit": ..., "build_date": ...} in that order.
void to_json(nlohmann::ordered_json& j, const Info& info);

// The record compiled into this build.
Info GetInfo();

// GetInfo() as "Version: %s\nCommit: %s\nBuild Date: %s\n".
std::string String();

// The record for the given build-time values, as the build makes it from the
// working directory: a version that is empty, "unknown" or "(devel)" is
// replaced, with the commit, by the repository's values when it yields a
// version; a version or commit still empty is "unknown"; an empty build date
// becomes the current local time in RFC 3339 to the second.
Info infoFrom(std::string_view version, std::string_view commit, std::string_view buildDate);

// Version and commit read from the repository at exactly the working
// directory (no parent search): the greatest tag name, byte-wise, whose
// commit's first-parent line reaches HEAD's first-parent line, else the
// 7-character short id of HEAD; the commit is always the short id. Both are
// empty when no repository or no HEAD commit can be read.
std::pair<std::string, std::string> getGitInfo();

}  // namespace korvo::version
