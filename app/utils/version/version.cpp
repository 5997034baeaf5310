#include "utils/version/version.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <git2.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>

namespace korvo::version {
namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kTagPrefix = "refs/tags/";
constexpr size_t kShortIdLength = 7;

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Repository = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using Commit = std::unique_ptr<git_commit, Freer<git_commit, git_commit_free>>;
using Reference = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using ReferenceIterator =
    std::unique_ptr<git_reference_iterator, Freer<git_reference_iterator, git_reference_iterator_free>>;

void initGit() {
  static const bool ready = [] {
    git_libgit2_init();
    // We only read: a checkout owned by another user is read like any other.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    return true;
  }();
  (void)ready;
}

std::string hex(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return text;
}

Commit lookupCommit(git_repository* repo, const git_oid& id) {
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &id) != 0) return nullptr;
  return Commit(commit);
}

Commit firstParent(const git_commit* commit) {
  git_commit* parent = nullptr;
  if (git_commit_parent(&parent, commit, 0) != 0) return nullptr;
  return Commit(parent);
}

// Calls stop with the id of commit and of each first parent after it, until
// stop returns true, a commit has no parent or its parent cannot be loaded.
// Returns whether stop ended the walk.
template <typename Stop>
bool walkFirstParents(Commit commit, Stop stop) {
  while (commit) {
    if (stop(hex(*git_commit_id(commit.get())))) return true;
    commit = firstParent(commit.get());
  }
  return false;
}

// Whether the commit the reference points at directly has a first-parent
// line that meets line. References to anything but a commit (annotated tags
// point at a tag object) never do.
bool meetsLine(git_repository* repo, const git_reference* ref, const std::unordered_set<std::string>& line) {
  const git_oid* target = git_reference_target(ref);
  if (target == nullptr) return false;
  return walkFirstParents(lookupCommit(repo, *target), [&](const std::string& id) { return line.contains(id); });
}

// The greatest tag name, byte-wise, whose commit's first-parent line meets
// HEAD's; nothing when there is none or the tags or HEAD cannot be read.
std::optional<std::string> latestTag(git_repository* repo, const git_oid& head) {
  git_reference_iterator* rawIterator = nullptr;
  if (git_reference_iterator_new(&rawIterator, repo) != 0) return std::nullopt;
  ReferenceIterator refs(rawIterator);

  Commit headCommit = lookupCommit(repo, head);
  if (!headCommit) return std::nullopt;
  std::unordered_set<std::string> line;
  walkFirstParents(std::move(headCommit), [&](const std::string& id) {
    line.insert(id);
    return false;
  });

  std::optional<std::string> best;
  git_reference* rawRef = nullptr;
  int rc;
  while ((rc = git_reference_next(&rawRef, refs.get())) == 0) {
    Reference ref(rawRef);
    std::string_view name = git_reference_name(ref.get());
    if (!name.starts_with(kTagPrefix) || !meetsLine(repo, ref.get(), line)) continue;
    name.remove_prefix(kTagPrefix.size());
    if (!best || name > *best) best = std::string(name);
  }
  if (rc != GIT_ITEROVER) return std::nullopt;
  return best;
}

// Now in local time, RFC 3339 to the second: "Z" for a zero offset, else ±hh:mm.
std::string nowRFC3339() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", local);
  if (local.tm_gmtoff == 0) return text + "Z";
  const long minutes = std::labs(local.tm_gmtoff) / 60;
  return text + fmt::format("{}{:02}:{:02}", local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

bool wantsRepository(std::string_view version) {
  return version.empty() || version == kUnknown || version == "(devel)";
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Info& info) {
  j = nlohmann::ordered_json{{"version", info.Version}, {"commit", info.Commit}, {"build_date", info.BuildDate}};
}

std::pair<std::string, std::string> getGitInfo() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};

  initGit();
  git_repository* rawRepo = nullptr;
  if (git_repository_open_ext(&rawRepo, cwd.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return {};
  Repository repo(rawRepo);

  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") != 0) return {};
  std::string shortId = hex(head).substr(0, kShortIdLength);
  std::string version = latestTag(repo.get(), head).value_or(shortId);
  return {std::move(version), std::move(shortId)};
}

Info infoFrom(std::string_view version, std::string_view commit, std::string_view buildDate) {
  Info info{std::string(version), std::string(commit), std::string(buildDate)};
  if (wantsRepository(info.Version)) {
    auto [gitVersion, gitCommit] = getGitInfo();
    if (!gitVersion.empty()) {
      info.Version = std::move(gitVersion);
      info.Commit = std::move(gitCommit);
    }
  }
  if (info.Version.empty()) info.Version = std::string(kUnknown);
  if (info.Commit.empty()) info.Commit = std::string(kUnknown);
  if (info.BuildDate.empty()) info.BuildDate = nowRFC3339();
  return info;
}

}  // namespace korvo::version
