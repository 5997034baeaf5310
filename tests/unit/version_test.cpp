/*
 * Checks how version, commit and build date are worked out, against real repositories that libgit2
 * builds in a temporary directory. The lookup takes no path and reads the working directory, so a
 * test first builds a repository, then changes into it, then calls the code. The helper class
 * writes commits and tags through its own handle, while the fixture owns that helper, the
 * temporary tree and the saved working directory. Working directory and time zone belong to the
 * whole process, so they are put back after use.
 */
#include "utils/version/version.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace korvo::version {
namespace {

namespace fs = std::filesystem;

// git_oid_tostr_s returns a buffer that libgit2 reuses on later calls, so the text is copied into
// a string at once. The tests expect seven hex digits.
std::string ShortId(const git_oid& id) { return std::string(git_oid_tostr_s(&id)).substr(0, 7); }

// A repository made for one test; its commits all hold the empty tree.
class TestRepo {
 public:
  // EXPECT is used because ASSERT contains a return statement that a constructor does not accept.
  // git_repository_init creates the directory itself when it does not exist.
  TestRepo(const fs::path& path, bool bare) { EXPECT_EQ(git_repository_init(&repo_, path.c_str(), bare), 0); }
  ~TestRepo() { git_repository_free(repo_); }
  // The raw handle is freed in the destructor, so a copy would free it twice.
  TestRepo(const TestRepo&) = delete;
  TestRepo& operator=(const TestRepo&) = delete;

  // A new commit with the given parents; HEAD's branch moves to it when onHead.
  git_oid Commit(const std::vector<git_oid>& parents, bool onHead = true) {
    // An in-memory index without entries, written to the repository, yields the empty tree, so no
    // working files are needed.
    git_index* index = nullptr;
    git_oid treeId;
    EXPECT_EQ(git_index_new(&index), 0);
    EXPECT_EQ(git_index_write_tree_to(&treeId, index, repo_), 0);
    git_index_free(index);
    git_tree* tree = nullptr;
    EXPECT_EQ(git_tree_lookup(&tree, repo_, &treeId), 0);

    std::vector<const git_commit*> loaded;
    // Order is kept: the first id becomes the first parent, which the tests on first-parent lines
    // depend on.
    for (const git_oid& parent : parents) {
      git_commit* commit = nullptr;
      EXPECT_EQ(git_commit_lookup(&commit, repo_, &parent), 0);
      loaded.push_back(commit);
    }
    git_signature* sig = nullptr;
    // The counter feeds both time and message: the first commit is "commit 0" at 1700000000, the
    // next "commit 1" one second later. Without it, two parentless commits would have equal
    // content and so the same id.
    EXPECT_EQ(git_signature_new(&sig, "Tester", "tester@example.com", 1700000000 + commits_, 0), 0);
    const std::string message = "commit " + std::to_string(commits_++);
    git_oid id;
    // Given "HEAD", libgit2 requires the first parent to be the current tip, so callers list that
    // tip first. Given nullptr, the object is written but no reference moves, and only a tag makes
    // it reachable.
    EXPECT_EQ(git_commit_create(&id, repo_, onHead ? "HEAD" : nullptr, sig, sig, nullptr, message.c_str(), tree,
                                loaded.size(), loaded.data()),
              0);
    git_signature_free(sig);
    for (const git_commit* commit : loaded) git_commit_free(const_cast<git_commit*>(commit));
    git_tree_free(tree);
    return id;
  }

  void Tag(const char* name, const git_oid& target, bool annotated = false) {
    git_object* object = nullptr;
    // A failure here leaves only this method; the calling test goes on.
    ASSERT_EQ(git_object_lookup(&object, repo_, &target, GIT_OBJECT_COMMIT), 0);
    git_oid id;
    if (annotated) {
      git_signature* sig = nullptr;
      ASSERT_EQ(git_signature_now(&sig, "Tester", "tester@example.com"), 0);
      // An annotated tag is an object of its own that the reference points to; a lightweight one
      // points straight at the commit. The last argument 0 forbids overwriting, so a repeated name
      // fails the expectation.
      EXPECT_EQ(git_tag_create(&id, repo_, name, object, sig, "release", 0), 0);
      git_signature_free(sig);
    } else {
      EXPECT_EQ(git_tag_create_lightweight(&id, repo_, name, object, 0), 0);
    }
    git_object_free(object);
  }

 private:
  git_repository* repo_ = nullptr;
  int commits_ = 0;
};

// Each test runs in its own temporary directory tree and gets the
// working directory back afterwards.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    saved_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "korvo-version-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmp_ is set from the string only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
  }
  void TearDown() override {
    // Leave the temporary tree before deleting it, so that the process is not left in a removed
    // directory.
    fs::current_path(saved_);
    fs::remove_all(tmp_);
    git_libgit2_shutdown();
  }

  // A repository with a .git directory in tmp_/name, entered as the working directory.
  TestRepo& EnterRepo(const char* name = "repo") {
    // The default name matters: the build-time test returns to tmp_ / "repo" by path.
    const fs::path dir = tmp_ / name;
    repo_ = std::make_unique<TestRepo>(dir, false);
    fs::current_path(dir);
    return *repo_;
  }

  fs::path tmp_;
  // Held here so that the reference from EnterRepo stays valid during the test; assigning a new
  // one frees the previous.
  std::unique_ptr<TestRepo> repo_;

 private:
  fs::path saved_;
};

using GitInfo = std::pair<std::string, std::string>;

TEST_F(VersionTest, GitInfoIsEmptyWithoutACommitInARepositoryAtTheWorkingDirectory) {
  struct Case {
    const char* name;
    // Returns the directory to enter and leaves the repository in repo.
    std::function<fs::path(const fs::path& tmp, std::unique_ptr<TestRepo>& repo)> setUp;
  };
  const std::vector<Case> cases = {
      {"no repository",
       [](const fs::path& tmp, auto&) {
         fs::create_directory(tmp / "plain");
         return tmp / "plain";
       }},
      {"repository only in a parent directory",
       [](const fs::path& tmp, auto& repo) {
         // This repository does have a commit, so an empty result shows that parent directories
         // are not searched.
         repo = std::make_unique<TestRepo>(tmp / "parent", false);
         repo->Commit({});
         fs::create_directory(tmp / "parent" / "sub");
         return tmp / "parent" / "sub";
       }},
      {"repository without commits",
       [](const fs::path& tmp, auto& repo) {
         repo = std::make_unique<TestRepo>(tmp / "unborn", false);
         return tmp / "unborn";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(c.setUp(tmp_, repo_));
    EXPECT_EQ(getGitInfo(), GitInfo());
  }
}

TEST_F(VersionTest, GitInfoReadsEachRepositoryLayoutAtTheWorkingDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& tmp, std::unique_ptr<TestRepo>& repo)> setUp;
  };
  const std::vector<Case> cases = {
      {".git directory",
       [](const fs::path& dir, const fs::path&, auto& repo) { repo = std::make_unique<TestRepo>(dir, false); }},
      {".git file",
       [](const fs::path& dir, const fs::path& tmp, auto& repo) {
         repo = std::make_unique<TestRepo>(tmp / "store.git", true);
         fs::create_directory(dir);
         std::ofstream(dir / ".git") << "gitdir: " << (tmp / "store.git").string() << "\n";
       }},
      {"bare repository",
       [](const fs::path& dir, const fs::path&, auto& repo) { repo = std::make_unique<TestRepo>(dir, true); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_ / ("layout" + std::to_string(n++));
    c.setUp(dir, tmp_, repo_);
    // With no tags, the short id serves as both version and commit.
    const std::string shortId = ShortId(repo_->Commit({}));
    fs::current_path(dir);
    EXPECT_EQ(getGitInfo(), GitInfo(shortId, shortId));
  }
}

// Both tags count, and "v1.9" wins because '9' is greater than '1' at the fourth character,
// although "v1.10" sits on HEAD.
TEST_F(VersionTest, GitInfoPicksTheByteWiseGreatestTagName) {
  TestRepo& repo = EnterRepo();
  const git_oid first = repo.Commit({});
  const git_oid head = repo.Commit({first});
  repo.Tag("v1.9", first);
  repo.Tag("v1.10", head);
  EXPECT_EQ(getGitInfo(), GitInfo("v1.9", ShortId(head)));
}

// Names starting with "zz-" sort above "v2.0", so if one of them were counted by mistake it would
// win and fail the test.
TEST_F(VersionTest, GitInfoCountsATagWhoseFirstParentLineMeetsHeads) {
  TestRepo& repo = EnterRepo();
  const git_oid root = repo.Commit({});
  repo.Tag("v1.0", root);
  const git_oid side = repo.Commit({}, false);
  repo.Tag("zz-second-parent-of-head", side);
  // root is the current tip and so must come first; side is then reachable from HEAD only as
  // second parent.
  const git_oid head = repo.Commit({root, side});
  // Newer than HEAD, but its first-parent line runs through HEAD.
  repo.Tag("v2.0", repo.Commit({head}, false));
  // Reaches HEAD through its second parent only.
  repo.Tag("zz-reaches-head-by-second-parent", repo.Commit({repo.Commit({}, false), head}, false));
  repo.Tag("zz-unrelated", repo.Commit({}, false));

  EXPECT_EQ(getGitInfo(), GitInfo("v2.0", ShortId(head)));
}

TEST_F(VersionTest, GitInfoSkipsAnnotatedTags) {
  TestRepo& repo = EnterRepo();
  const git_oid head = repo.Commit({});
  repo.Tag("v3.0", head, true);
  EXPECT_EQ(getGitInfo(), GitInfo(ShortId(head), ShortId(head)));
}

const std::regex kDate(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))");

// An empty, "unknown" or "(devel)" version makes the repository decide, and its commit then
// replaces the one passed in: "abc1234" gives way to shortId. If no repository is found, the
// passed commit stays. "devel" without parentheses is an ordinary version.
TEST_F(VersionTest, BuildTimeValuesDecideWhetherTheRepositoryIsRead) {
  TestRepo& repo = EnterRepo();
  const git_oid head = repo.Commit({});
  repo.Tag("v1.2.3", head);
  const std::string shortId = ShortId(head);
  fs::create_directory(tmp_ / "plain");

  struct Case {
    const char* version;
    const char* commit;
    const char* buildDate;
    bool inRepo;
    Info want;  // an empty BuildDate stands for the current time
  };
  const std::vector<Case> cases = {
      {"1.4.0", "", "", true, {"1.4.0", "unknown", ""}},
      {"1.4.0", "abc1234", "2024-05-01T10:00:00Z", true, {"1.4.0", "abc1234", "2024-05-01T10:00:00Z"}},
      {"(devel)", "abc1234", "2024-05-01T10:00:00Z", true, {"v1.2.3", shortId, "2024-05-01T10:00:00Z"}},
      {"unknown", "", "", true, {"v1.2.3", shortId, ""}},
      {"", "", "", true, {"v1.2.3", shortId, ""}},
      // Never an empty label: what cannot be read is "unknown".
      {"", "", "", false, {"unknown", "unknown", ""}},
      {"unknown", "abc1234", "", false, {"unknown", "abc1234", ""}},
      {"devel", "", "", true, {"devel", "unknown", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.version << "\" in repo: " << c.inRepo);
    fs::current_path(c.inRepo ? tmp_ / "repo" : tmp_ / "plain");
    const Info got = infoFrom(c.version, c.commit, c.buildDate);
    EXPECT_EQ(got.Version, c.want.Version);
    EXPECT_EQ(got.Commit, c.want.Commit);
    if (c.want.BuildDate.empty()) {
      EXPECT_TRUE(std::regex_match(got.BuildDate, kDate)) << got.BuildDate;
    } else {
      EXPECT_EQ(got.BuildDate, c.want.BuildDate);
    }
  }
}

// Seconds since the epoch of an RFC 3339 text with a numeric offset or Z.
std::time_t ParseRFC3339(const std::string& text) {
  std::tm tm{};
  int offHours = 0, offMinutes = 0;
  char sign = 'Z';
  // For a text ending in Z, scanning stops after the sign character and both offsets stay 0.
  std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec, &sign, &offHours, &offMinutes);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // "+05:30" gives 19800 seconds, which are subtracted to reach UTC; "-03:00" gives -10800, so
  // three hours are added.
  const long offset = (sign == '-' ? -1 : 1) * (offHours * 3600L + offMinutes * 60L);
  return timegm(&tm) - offset;
}

TEST_F(VersionTest, BuildDateIsNowInLocalTimeWithItsOffset) {
  const char* savedTZ = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> restoreTZ = savedTZ ? std::optional<std::string>(savedTZ) : std::nullopt;
  struct Case {
    const char* tz;
    const char* suffix;
  };
  // POSIX TZ values count westward, so their sign is the reverse of the printed offset: "-5:30"
  // becomes "+05:30" and "3" becomes "-03:00".
  for (const Case& c : {Case{"UTC0", "Z"}, Case{"<+0530>-5:30", "+05:30"}, Case{"<-03>3", "-03:00"}}) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    const std::string date = infoFrom("1.0.0", "", "").BuildDate;
    EXPECT_TRUE(std::regex_match(date, kDate)) << date;
    EXPECT_TRUE(date.ends_with(c.suffix)) << date;
    // Two seconds of slack cover the clock moving on between the two readings.
    EXPECT_LE(std::abs(ParseRFC3339(date) - std::time(nullptr)), 2) << date;
  }
  // A variable that was not set is removed again, as an empty TZ is not the same as none.
  if (restoreTZ) {
    setenv("TZ", restoreTZ->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(VersionTest, StringShowsTheThreeValuesOnTheirOwnLines) {
  fs::current_path(tmp_);
  const Info info = GetInfo();
  const std::string text = String();
  std::smatch m;
  // The dot does not match a newline, so each group stays within its line. ASSERT stops the test
  // before the groups of a failed match are read.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("Version: (.*)\nCommit: (.*)\nBuild Date: (.*)\n"))) << text;
  EXPECT_EQ(m[1], info.Version);
  EXPECT_EQ(m[2], info.Commit);
  // Only the form is checked, since the two calls may fall in different seconds.
  EXPECT_TRUE(std::regex_match(m[3].str(), kDate)) << m[3];
}

TEST(VersionJson, KeepsFieldOrderAndKeys) {
  // ordered_json keeps insertion order; the default json type would sort the keys and put
  // build_date first.
  const nlohmann::ordered_json j = Info{"v1", "abc1234", "2024-05-01T10:00:00Z"};
  EXPECT_EQ(j.dump(), R"({"version":"v1","commit":"abc1234","build_date":"2024-05-01T10:00:00Z"})");
}

}  // namespace
}  // namespace korvo::version
