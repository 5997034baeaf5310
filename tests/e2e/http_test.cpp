// Dispatch, the built-in routes, the transport's limits and the request log,
// seen from a client of the running server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "harness.hpp"

namespace korvo::e2e {
namespace {

const std::vector<HeaderIs> kCors = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS"},
    {"access-control-allow-headers", "Content-Type, Authorization"},
};
const std::vector<HeaderIs> kNoCors = {
    {"access-control-allow-origin", std::nullopt},
    {"access-control-allow-methods", std::nullopt},
    {"access-control-allow-headers", std::nullopt},
};
const std::string kHealth = R"({"app":"Fennick Manager","status":"ok","version":"1.0.0"})";

std::vector<HeaderIs> with(std::vector<HeaderIs> headers, const std::vector<HeaderIs>& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The request log column of a method and a path.
std::string logColumns(std::string_view method, std::string_view path) {
  return fmt::format(" | {:<7} | {} ", method, path);
}

class Http : public SharedServer<Http> {
 public:
  static void Prepare(const TempDir&) {}
};

TEST_F(Http, MethodsAndPaths) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::vector<HeaderIs> headers;
    std::optional<std::string> body = std::nullopt;  // the whole body, when given
    std::string bodyHas = "";
    bool logged = true;
  };
  const std::string openapi = ReadFile(SourcePath("app/api/openapi.json"));
  const std::vector<Case> cases = {
      {"HEAD", "/health", 405, with(kCors, {{"allow", "GET"}})},
      {"POST", "/nowhere", 405, with(kCors, {{"allow", "GET"}}), R"({"error":"Method Not Allowed"})"},
      // The access guard stands before the routing of every method there.
      {"DELETE", "/api/v1/restricted/x", 401, kCors, R"({"error":"authorization token required"})"},
      {"OPTIONS", "/api/v1/restricted/x", 200, kCors, "OK"},
      {"FOO", "/", 501, kNoCors, std::nullopt, "", false},
      {"GET", "/health", 200, with(kCors, {{"content-type", "application/json; charset=utf-8"}}), kHealth},
      {"GET", "/HEALTH", 200, {}, kHealth},
      {"GET", "/health/", 200, {}, kHealth},
      {"GET", "/health?probe=1", 200, {}, kHealth},
      {"GET", "/swagger", 302, {{"location", "/swagger/index.html"}}},
      {"GET", "/openapi.json", 200, {{"content-type", "application/json"}}, openapi},
      {"GET", "/swagger/index.html", 200, {{"content-type", "text/html"}}, std::nullopt, R"(id="swagger-ui")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    bool head = c.method == "HEAD";
    auto reply = Exchange(Port(), RequestText(c.method, c.target), head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    ExpectHeaders(*reply, c.headers);
    if (c.body) {
      EXPECT_EQ(reply->body, *c.body);
    }
    EXPECT_NE(reply->body.find(c.bodyHas), std::string::npos) << reply->body;
    // The log line is written before the reply is sent.
    std::string path = c.target.substr(0, c.target.find('?'));
    bool logged = Proc().Stdout().find(logColumns(c.method, path)) != std::string::npos;
    EXPECT_EQ(logged, c.logged) << Proc().Stdout();
  }
}

TEST_F(Http, AnswersPipelinedRequestsOnOneConnectionInOrder) {
  Connection conn(Port());
  ASSERT_TRUE(conn.Send(RequestText("GET", "/health") + RequestText("GET", "/swagger")));
  auto first = conn.Read();
  auto second = conn.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, kHealth);
  EXPECT_EQ(second->status, 302);
}

constexpr size_t kBodyLimit = 4 * 1024 * 1024;

TEST_F(Http, ReadsBodiesUpToFourMebibytes) {
  auto reply = Exchange(Port(), RequestText("POST", "/nowhere", std::string(kBodyLimit, 'a')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 405);
}

TEST_F(Http, RefusesALargerBodyAndCloses) {
  // The announced length is enough: the reply comes before any of the body.
  Connection conn(Port());
  ASSERT_TRUE(conn.Send(RequestText("POST", "/nowhere", "", fmt::format("Content-Length: {}\r\n", kBodyLimit + 1))));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, R"({"error":"Request Entity Too Large"})");
  EXPECT_TRUE(conn.WaitClosed(2s));
}

TEST_F(Http, RefusesARequestHeadOverFourKilobytes) {
  auto headOf = [](size_t fill) {
    return RequestText("GET", "/health", "", "X-Fill: " + std::string(fill, 'x') + "\r\n");
  };
  auto fits = Exchange(Port(), headOf(3900));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);

  Connection conn(Port());
  ASSERT_TRUE(conn.Send(headOf(5000)));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_EQ(reply->body, R"({"error":"Request Header Fields Too Large"})");
  EXPECT_TRUE(conn.WaitClosed(2s));
}

TEST_F(Http, AnswersAMalformedRequestWith400AndCloses) {
  for (std::string raw : {"GARBAGE\r\n\r\n", "GET /health HTTP/1.1 extra\r\n\r\n", "GET /health HTTP/7.1\r\n\r\n",
                          "GET /health HTTP/1.1\r\nNo colon here\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Connection conn(Port());
    ASSERT_TRUE(conn.Send(raw));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(conn.WaitClosed(2s));
  }
}

TEST_F(Http, KeepsAnsweringAfterClientsLeaveMidRequest) {
  for (std::string raw : {"GET /health HTTP/1.1\r\nHo", "POST /nowhere HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
                          "GET /health HTTP/1.1\r\n\r\n"}) {
    Connection conn(Port());
    ASSERT_TRUE(conn.Send(raw));
  }
  auto reply = Get(Port(), "/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kHealth);
}

TEST_F(Http, LogsOneUncolouredLinePerRequest) {
  ASSERT_TRUE(Get(Port(), "/health"));
  ASSERT_TRUE(Exchange(Port(), RequestText("HEAD", "/health"), true));

  // Time of day | status | latency in 13 | client IP in 15 | method in 7 |
  // path padded to the longest route path (at least /swagger/index.html) and
  // a blank [| error text].
  const std::string prefix = R"(^\d\d:\d\d:\d\d \| )";
  const std::string latencyAndClient = R"( \| ( *[0-9.]+(?:ns|µs|ms|s)) \|       127\.0\.0\.1 \| )";
  const std::regex get(prefix + "200" + latencyAndClient + "GET     \\| /health {13,}$");
  const std::regex head(prefix + "405" + latencyAndClient + "HEAD    \\| /health {13,}\\| Method Not Allowed$");
  std::string out = Proc().Stdout();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  int gets = 0, heads = 0;
  for (const auto& line : lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, get)) {
      ++gets;
    } else if (std::regex_match(line, m, head)) {
      ++heads;
    } else {
      continue;
    }
    std::string latency = m[1];
    // "µ" is two bytes but one column.
    size_t columns = latency.size() - (latency.find("µ") == std::string::npos ? 0 : 1);
    EXPECT_EQ(columns, 13u) << line;
  }
  EXPECT_GE(gets, 1) << out;
  EXPECT_GE(heads, 1) << out;
}

}  // namespace
}  // namespace korvo::e2e
