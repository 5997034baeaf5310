// The icon, the Swagger files and the back-office files with their fallback
// page, read from the server's working directory.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace korvo::e2e {
namespace {

const std::string kCacheControl = "public, max-age=2592000";
const std::string kDistIndex = "<!doctype html><title>dist index</title>";
// The icon the repository ships.
const std::string kIcon = ReadFile(KORVO_SOURCE_DIR "/assets/public/img/favicon.ico");
const std::string kSecret = "TOP-SECRET";

// One request and the reply it must get; the body is compared whole, not searched.
struct Case {
  std::string target;
  int status;
  std::string body;
  std::vector<HeaderIs> headers;
};

// A missing reply ends the helper at once, skipping the cases after it, since there is nothing to
// compare. A wrong status or body is only recorded and the loop goes on; the trace names the
// target that failed.
void expectReplies(std::uint16_t port, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Get(port, c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    ExpectHeaders(*reply, c.headers);
  }
}

class StaticFiles : public SharedServer<StaticFiles> {
 public:
  static void Prepare(const TempDir& dir) {
    dir.Write("assets/public/js/app.js", "public app.js");
    // The same path as in assets/public but with other content, so the reply shows which of the
    // two directories was read. The file only-dist.js exists in dist alone and shows that dist is
    // searched as well.
    dir.Write("assets/public/dist/js/app.js", "dist app.js");
    dir.Write("assets/public/dist/js/only-dist.js", "dist only");
    dir.Write("assets/public/dist/index.html", kDistIndex);
    dir.Write("assets/public/docs/index.html", "docs index");
    dir.Write("assets/public/img/favicon.ico", kIcon);
    dir.Write("app/api/swagger/assets/index.html", "swagger assets index");
    dir.Write("app/api/swagger/assets/x.css", "swagger css");
    // Beside and above the served directories.
    dir.Write("secret.txt", kSecret);
    // Two copies at different depths: from assets/public, one step up reaches this one and two
    // steps up reach the one in the root, so climbing too few or too many levels is noticed as
    // well.
    dir.Write("assets/secret.txt", kSecret);
  }
};

// An ICO file (its header: reserved 0, type 1, one image or more) whose
// images all lie within the file.
TEST(ShippedIcon, IsAnIcoFileWithWholeImages) {
  ASSERT_GE(kIcon.size(), 22u);
  auto u16 = [](std::string_view b, size_t at) {
    return unsigned(std::uint8_t(b[at])) | unsigned(std::uint8_t(b[at + 1])) << 8;
  };
  auto u32 = [&](std::string_view b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  EXPECT_EQ(u16(kIcon, 0), 0u);
  EXPECT_EQ(u16(kIcon, 2), 1u);
  const unsigned images = u16(kIcon, 4);
  ASSERT_GE(images, 1u);
  ASSERT_GE(kIcon.size(), 6 + 16 * images);
  for (unsigned i = 0; i < images; ++i) {
    const size_t entry = 6 + 16 * i;
    EXPECT_LE(u32(kIcon, entry + 12) + u32(kIcon, entry + 8), kIcon.size()) << "image " << i;
  }
}

TEST_F(StaticFiles, ServesFilesThenTheFallbackPage) {
  const std::vector<HeaderIs> cached = {{"cache-control", kCacheControl}};
  const std::vector<HeaderIs> script = {{"cache-control", kCacheControl},
                                        {"content-type", "text/javascript; charset=utf-8"}};
  const std::vector<HeaderIs> page = {{"cache-control", std::nullopt}, {"content-type", "text/html; charset=utf-8"}};
  // An index page names the files of the current build: browsers check it on every load.
  const std::vector<HeaderIs> index = {{"cache-control", "no-cache"}, {"content-type", "text/html; charset=utf-8"}};
  const std::vector<HeaderIs> icon = {{"cache-control", std::nullopt}, {"content-type", "image/x-icon"}};
  const std::vector<HeaderIs> uncached = {{"cache-control", std::nullopt}};
  // Where both directories hold a file, the one in public wins. A query string is ignored, and an
  // encoded slash or a backslash separates directories like a plain slash. A directory without an
  // index, such as /js/, and an unknown API path both get the dist page with status 200, but
  // without the no-cache header that "/" gets. The stylesheet under /swagger/assets exists on
  // disk, yet its request gets the fallback page too.
  const std::vector<Case> cases = {
      {"/js/only-dist.js", 200, "dist only", script},
      {"/js/app.js", 200, "public app.js", cached},
      {"/js/app.js?v=3", 200, "public app.js", cached},
      {"/js%2Fapp.js", 200, "public app.js", cached},
      {"/js\\app.js", 200, "public app.js", cached},
      {"/docs/", 200, "docs index", index},
      {"/docs", 200, "docs index", index},
      {"/docs/index.html", 200, "docs index", index},
      {"/", 200, kDistIndex, index},
      {"/index.html", 200, kDistIndex, index},
      {"/js/", 200, kDistIndex, page},
      {"/app/settings/users", 200, kDistIndex, page},
      {"/api/v1/nothing-here", 200, kDistIndex, page},
      {"/favicon.ico", 200, kIcon, icon},
      {"/swagger/assets", 200, "swagger assets index", uncached},
      {"/swagger/assets/", 200, "swagger assets index", uncached},
      {"/swagger/assets/x.css", 200, kDistIndex, page},
  };
  expectReplies(Port(), cases);
}

TEST_F(StaticFiles, NeverServesAFileOutsideThePublicDirectory) {
  std::string secret = (Dir().Path() / "secret.txt").string();
  std::string encodedSecret;
  // Encodes the slashes only: /a/secret.txt becomes %2fa%2fsecret.txt, which tries the file's full
  // path as one segment without a literal separator.
  for (char ch : secret) encodedSecret += ch == '/' ? std::string("%2f") : std::string(1, ch);
  // The targets climb with plain, encoded and backslash separators, and mix in a malformed escape
  // (%zz) and a zero byte (%00), where decoding could fail or cut the path short. The swagger
  // target needs four steps, because app/api/swagger/assets lies four levels below the root.
  for (const std::string& target : std::vector<std::string>{
           "/../secret.txt",
           "/../../secret.txt",
           "/js/../../../secret.txt",
           "/%2e%2e/secret.txt",
           "/%2e%2e/%2e%2e/secret.txt",
           "/%2E%2E%2F%2E%2E%2Fsecret.txt",
           "/..%2f..%2fsecret.txt",
           "/..%5c..%5csecret.txt",
           "/..\\..\\secret.txt",
           "/%zz/../../secret.txt",
           "/..%2f..%2f%zzsecret.txt",
           "/%00/../../secret.txt",
           "/..%2f..%2fsecret.txt%00.js",
           "/swagger/assets/..%2f..%2f..%2f..%2fsecret.txt",
           "/" + encodedSecret,
           "/" + secret,
       }) {
    SCOPED_TRACE(target);
    auto reply = Get(Port(), target);
    ASSERT_TRUE(reply);
    // The status is left open: a fallback page and an error are equally fine as long as the
    // secret's text is not in the body.
    EXPECT_EQ(reply->body.find(kSecret), std::string::npos);
  }
}

class MissingFiles : public SharedServer<MissingFiles> {
 public:
  // Writes nothing, so the server runs in a directory without any of the files it would serve.
  static void Prepare(const TempDir&) {}
};

TEST_F(MissingFiles, AnswerNotFoundWithTheMissingFileName) {
  // The fallback page is the last resort, so its file is the one named for every target below
  // except the icon, even for /swagger/assets. The bodies are compared exactly, including the
  // leading "./" that the icon's message does not have.
  const std::string noIndex = R"({"error":"sendfile: file ./assets/public/dist/index.html not found"})";
  const std::vector<HeaderIs> json = {{"content-type", "application/json; charset=utf-8"}};
  const std::vector<Case> cases = {
      {"/favicon.ico", 404, R"({"error":"sendfile: file img/favicon.ico not found"})", json},
      {"/app/settings/users", 404, noIndex, json},
      {"/", 404, noIndex, json},
      {"/swagger/assets", 404, noIndex, json},
  };
  expectReplies(Port(), cases);
}

}  // namespace
}  // namespace korvo::e2e
