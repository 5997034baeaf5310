// Dispatch, the built-in routes, the transport's limits and the request log,
// seen from a client of the running server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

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

// Every reply carries the time it was sent as an HTTP date (RFC 9110's
// IMF-fixdate, in UTC).
void expectDate(const Reply& reply) {
  static const std::regex kFixdate(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
  auto date = reply.Header("date");
  ASSERT_TRUE(date) << "no Date field";
  ASSERT_TRUE(std::regex_match(*date, kFixdate)) << *date;
  std::tm fields{};
  ASSERT_TRUE(strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields)) << *date;
  auto sent = std::chrono::system_clock::from_time_t(timegm(&fields));
  auto now = std::chrono::system_clock::now();
  // Generous: only a field out of place (or local time for UTC) is this far off.
  EXPECT_LT(std::chrono::abs(now - sent), std::chrono::minutes(30)) << *date;
}

// The request log column of a method and a path.
std::string logColumns(std::string_view method, std::string_view path) {
  return fmt::format(" | {:<7} | {} ", method, path);
}

class Http : public SharedServer<Http> {
 public:
  static void Prepare(const TempDir&) {}
  // Google sign-in is on, so that its callback checks what it is sent.
  static std::vector<std::string> Env() { return {"OAUTH_GOOGLE_CLIENT_ID=http-client"}; }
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
  auto swaggerUI = [](std::string_view file, std::string_view type) {
    return Case{"GET",
                "/swagger/" + std::string(file),
                200,
                {{"content-type", std::string(type)}, {"cache-control", "public, max-age=31536000, immutable"}},
                ReadFile(SourcePath("app/api/swagger-ui/" + std::string(file)))};
  };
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
      swaggerUI("swagger-ui.css", "text/css; charset=utf-8"),
      swaggerUI("swagger-ui-bundle.js", "text/javascript; charset=utf-8"),
      swaggerUI("swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"),
  };
  std::vector<std::string> unlogged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    bool head = c.method == "HEAD";
    auto reply = Exchange(Port(), RequestText(c.method, c.target), head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    ExpectHeaders(*reply, c.headers);
    if (c.body) {
      // Built-in files run to megabytes: too long to print.
      EXPECT_TRUE(reply->body == *c.body) << reply->body.size() << " bytes, not the " << c.body->size() << " expected";
    }
    EXPECT_NE(reply->body.find(c.bodyHas), std::string::npos) << reply->body;
    expectDate(*reply);
    // The log line follows the reply within milliseconds.
    std::string columns = logColumns(c.method, c.target.substr(0, c.target.find('?')));
    if (c.logged) {
      EXPECT_TRUE(Proc().WaitForStdout(columns, 2s)) << Proc().Stdout();
    } else {
      unlogged.push_back(columns);
    }
  }
  // The lines of the later requests are out by now.
  for (const auto& columns : unlogged) EXPECT_EQ(Proc().Stdout().find(columns), std::string::npos) << Proc().Stdout();
}

// As a proxy is sent it: the scheme and authority are not part of the path.
TEST_F(Http, RoutesAnAbsoluteFormTargetByItsPathAndQuery) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/health", 200, kHealth},
      {"HTTP://example.com:8080/HEALTH/", 200, kHealth},
      {"https://example.com/health?probe=1", 200, kHealth},
      // The state matches the cookie, so the answer is about the missing code.
      {"http://example.com/api/v1/public/auth/google/callback?state=s1", 400, R"({"error":"Invalid request body"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Exchange(Port(), RequestText("GET", c.target, "", "Cookie: oauth_state=s1\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
  EXPECT_TRUE(Proc().WaitForStdout(logColumns("GET", "/HEALTH/"), 2s)) << Proc().Stdout();
}

// A broken escape in a query value is that text, not a missing value.
TEST_F(Http, KeepsABrokenEscapeInAQueryValueAsItIs) {
  struct Case {
    std::string cookie;
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"%zz", "state=%zz", "Invalid request body"},
      {"50%", "state=50%", "Invalid request body"},
      {"a%2", "state=a%2&code=", "Invalid request body"},
      {"a%2", "state=a%252", "Invalid request body"},
      {"x", "state=%zz", "Invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = Exchange(Port(), RequestText("GET", "/api/v1/public/auth/google/callback?" + c.query, "",
                                              "Cookie: oauth_state=" + c.cookie + "\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":")" + c.error + R"("})");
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
  expectDate(*reply);
  EXPECT_TRUE(conn.WaitClosed(2s));
}

const std::string kLoginWithoutPassword = R"({"error":"Email and password are required"})";

// curl holds back a body over a megabyte until the server answers "100
// Continue", or for a second when it does not; with -v it shows each status
// line it gets.
TEST_F(Http, AnswersCurlsExpectContinue) {
  auto curl = FindProgram("curl");
  ASSERT_TRUE(curl) << "no curl on PATH (scripts/setup installs it)";
  TempDir files;
  files.Write("login.json", R"({"email":"ann@example.com","pad":")" + std::string(2'000'000, 'a') + R"("})");
  files.Write("over-limit.json", std::string(kBodyLimit + 1, ' '));
  struct Case {
    std::string method;
    std::string path;
    std::string file;
    std::vector<std::string> statusLines;
    std::string body;
  };
  const std::vector<Case> cases = {
      // The answer depends on the body, so the body is asked for.
      {"POST",
       "/api/v1/public/auth/login",
       "login.json",
       {"HTTP/1.1 100 Continue", "HTTP/1.1 400 Bad Request"},
       kLoginWithoutPassword},
      // The head decides: the final answer at once, the body never sent.
      {"POST", "/nowhere", "login.json", {"HTTP/1.1 405 Method Not Allowed"}, R"({"error":"Method Not Allowed"})"},
      {"POST",
       "/api/v1/public/auth/login",
       "over-limit.json",
       {"HTTP/1.1 413 Payload Too Large"},
       R"({"error":"Request Entity Too Large"})"},
      {"FOO", "/api/v1/public/auth/login", "login.json", {"HTTP/1.1 501 Not Implemented"}, "Not Implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.file);
    Process run(files.Path(),
                {"-sS", "-v", "-X", c.method, "-H", "Content-Type: application/json", "--data-binary", "@" + c.file,
                 "http://127.0.0.1:" + std::to_string(Port()) + c.path},
                {}, *curl);
    ASSERT_EQ(run.Wait(60s), 0) << run.Stderr();
    std::vector<std::string> statusLines;
    bool closed = false;
    for (auto line : lines(run.Stderr())) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("< HTTP/")) statusLines.push_back(line.substr(2));
      closed = closed || line == "< Connection: close";
    }
    EXPECT_NE(run.Stderr().find("> Expect: 100-continue"), std::string::npos) << run.Stderr();
    EXPECT_EQ(statusLines, c.statusLines) << run.Stderr();
    EXPECT_EQ(closed, c.statusLines.size() == 1) << run.Stderr();
    EXPECT_EQ(run.Stdout(), c.body);
  }
}

TEST_F(Http, ReadsTheBodyAfterContinueAndKeepsTheConnection) {
  const std::string body = R"({"email":"ann@example.com"})";
  const std::string head =
      "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  Connection conn(Port());
  ASSERT_TRUE(conn.Send(head));
  auto interim = conn.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send(body));
  auto answer = conn.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, kLoginWithoutPassword);
  ASSERT_TRUE(conn.Send(RequestText("GET", "/health")));
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, kHealth);

  // An HTTP/1.0 client cannot wait for "100 Continue": its expectation is ignored.
  std::string old = head;
  old.replace(old.find("HTTP/1.1"), 8, "HTTP/1.0");
  auto reply = Exchange(Port(), old + body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, kLoginWithoutPassword);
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
  expectDate(*reply);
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
    expectDate(*reply);
    EXPECT_TRUE(conn.WaitClosed(2s));
  }
}

// Every line of a chunked body is bounded: an endless chunk-size line, chunk
// extension or trailer gets 400 and a close after a few KiB, and the server
// holds none of the rest.
TEST_F(Http, RefusesAnEndlessLineOfAChunkedBodyAndHoldsNoneOfIt) {
  const std::string head = RequestText("POST", "/health", "", "Transfer-Encoding: chunked\r\n");
  struct Case {
    std::string name;
    std::string start;
    char fill;
  };
  const Case cases[] = {
      {"chunk size", head, 'f'},
      {"chunk extension", head + "1;ext=", 'x'},
      {"trailer", head + "1\r\na\r\n0\r\nX-Trailer: ", 'x'},
  };
  const std::string piece(1 << 20, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Proc().Status("VmRSS");
    ASSERT_TRUE(before);
    Connection conn(Port());
    ASSERT_TRUE(conn.Send(c.start));
    const std::string fill(piece.size(), c.fill);
    for (int sent = 0; sent < 40 && conn.Send(fill); ++sent) {
    }
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(conn.WaitClosed(2s));
    auto after = Proc().Status("VmRSS");
    ASSERT_TRUE(after);
    EXPECT_LT(*after - *before, 10 * 1024) << "kB of RSS before " << *before << ", after " << *after;
  }
  auto reply = Get(Port(), "/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kHealth);
}

// A body framed two ways is refused before it is read, so no request can be
// smuggled inside it; the connection is closed.
TEST_F(Http, RefusesTransferCodingsItCannotFrameAndHostErrors) {
  const std::string smuggled = RequestText("GET", "/api/v1/langs");
  struct Case {
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {RequestText("POST", "/health", "", "Transfer-Encoding: gzip\r\n") + smuggled, 400},
      {RequestText("POST", "/health", "", "Transfer-Encoding: xchunked\r\n") + smuggled, 400},
      {RequestText("POST", "/health", "", "Transfer-Encoding: identity\r\n") + smuggled, 400},
      {RequestText("POST", "/health", "", "Transfer-Encoding: chunked, gzip\r\n") + smuggled, 400},
      {RequestText("POST", "/health", "", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n" + smuggled, 501},
      {RequestText("POST", "/health", "", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n") + "abcde" + smuggled,
       400},
      {RequestText("POST", "/health", "", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" +
           smuggled,
       400},
      {"GET /health HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Connection conn(Port());
    ASSERT_TRUE(conn.Send(c.raw));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(2s));
  }
  // A sound chunked body is read, and HTTP/1.0 needs no Host.
  auto chunked = Exchange(Port(), RequestText("POST", "/health", "", "Transfer-Encoding: chunked\r\n") +
                                      "3;note=1\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 405);
  auto old = Exchange(Port(), "GET /health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body, kHealth);
}

// A coding list element that is no coding (";x") once let the checks read
// the body as chunked while the parser read none, so the requests in the
// body ran. The head is refused and nothing after it is answered.
TEST_F(Http, RefusesACodingListItCannotReadAndRunsNothingInTheBody) {
  const std::string raw =
      "POST /api/v1/public/auth/logout HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ;x, chunked\r\n\r\n"
      "abc /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /swagger HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n";
  // Other tests of the suite ask for /swagger too.
  auto swaggerLines = [&] {
    std::string out = Proc().Stdout(), columns = logColumns("GET", "/swagger");
    size_t n = 0;
    for (size_t at = out.find(columns); at != std::string::npos; at = out.find(columns, at + 1)) ++n;
    return n;
  };
  size_t before = swaggerLines();
  Connection conn(Port());
  ASSERT_TRUE(conn.Send(raw));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->Header("connection"), "close");
  auto more = conn.Read(false, 2s);
  EXPECT_FALSE(more) << more->status;
  EXPECT_TRUE(conn.WaitClosed(2s));
  // The log line of a request that ran would have followed its reply within
  // milliseconds.
  EXPECT_EQ(swaggerLines(), before) << Proc().Stdout();
}

// The request line and Host field as RFC 9112 reads them, and the 501 of an
// unknown method, which keeps the connection only when no body follows.
// A connection that stays open answers the next request on it.
TEST_F(Http, ReadsRequestLinesAndHostsAsHttpOneOneSays) {
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  auto withHost = [](std::string host) { return "GET /health HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; };
  struct Case {
    std::string raw;
    int status;
    bool closes;
    std::string body = "";  // when given
  };
  const Case cases[] = {
      {withHost("a b"), 400, true},
      {withHost("a/b"), 400, true},
      {withHost("a:b:c"), 400, true},
      {withHost("[::1]:3000"), 200, false, kHealth},
      {withHost("shop.test:3000"), 200, false, kHealth},
      // Empty lines before a request line are dropped, also between requests.
      {"\r\n" + health, 200, false, kHealth},
      {"\r\n\r\n\n" + health, 200, false, kHealth},
      {health + "\r\n", 200, false, kHealth},
      // A later HTTP/1 minor version is served as HTTP/1.1.
      {"GET /health HTTP/1.2\r\nHost: x\r\n\r\n", 200, false, kHealth},
      {"GET /health?" + std::string(4000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, false, kHealth},
      {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, true, R"({"error":"URI Too Long"})"},
      {"GET /" + std::string(4090, 'a') + " HTTP/1.1\r\n", 414, true, R"({"error":"URI Too Long"})"},
      {"FOO / HTTP/1.1\r\nHost: x\r\n\r\n", 501, false, "Not Implemented"},
      {"FOO / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 501, false},
      {"FOO / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 501, true},
      {"FOO / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 100));
    Connection conn(Port());
    ASSERT_TRUE(conn.Send(c.raw));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, "HTTP/1.1");
    EXPECT_EQ(reply->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body);
    }
    if (c.closes) {
      EXPECT_EQ(reply->Header("connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(2s));
      continue;
    }
    ASSERT_TRUE(conn.Send(health));
    auto next = conn.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, kHealth);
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
  ASSERT_TRUE(Proc().WaitForStdout(logColumns("GET", "/health"), 2s));
  ASSERT_TRUE(Proc().WaitForStdout(logColumns("HEAD", "/health"), 2s));

  // Time of day | status | latency in 13 | client IP in 15 | method in 7 |
  // path padded to the longest route path (at least /swagger/index.html) and
  // a blank | the request id [| error text].
  const std::string prefix = R"(^\d\d:\d\d:\d\d \| )";
  const std::string latencyAndClient = R"( \| ( *[0-9.]+(?:ns|µs|ms|s)) \|       127\.0\.0\.1 \| )";
  const std::regex get(prefix + "200" + latencyAndClient + "GET     \\| /health {13,}\\| [0-9a-f]{16}$");
  const std::regex head(prefix + "405" + latencyAndClient +
                        "HEAD    \\| /health {13,}\\| [0-9a-f]{16} \\| Method Not Allowed$");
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

namespace korvo::e2e {
namespace {

// Lines of requests served at once on every loop are queued, not written one
// by one: after a stop each is on standard output, whole and only once.
TEST(RequestLog, KeepsEveryLineWholeThroughAStop) {
  TempDir dir;
  Server server(dir);
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
  constexpr int kClients = 16, kEach = 40;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = fmt::format("burst-{}-{}", t, i);
        auto reply = Exchange(server.Port(), RequestText("GET", "/health", "", "X-Request-ID: " + id + "\r\n"));
        if (reply && reply->status == 200) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_EQ(answered, kClients * kEach);
  ASSERT_EQ(server.Stop(), 0) << server.Proc().Stderr();

  const std::regex whole(
      R"(^\d\d:\d\d:\d\d \| 200 \| +[0-9.]+(?:ns|µs|ms|s) \|       127\.0\.0\.1 \| GET     \| /health {13,}\| burst-(\d+)-(\d+)$)");
  std::set<std::string> seen;
  for (const auto& line : lines(server.Proc().Stdout())) {
    // Request log lines only: the language look-up's failed statements
    // (there is no database) name the request too.
    if (line.find("| burst-") == std::string::npos) continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, whole)) << line;
    EXPECT_TRUE(seen.insert(m[1].str() + "-" + m[2].str()).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kClients * kEach));
}

}  // namespace
}  // namespace korvo::e2e
