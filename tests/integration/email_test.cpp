// The e-mail service against real SMTP servers: the mail sinks that
// scripts/test starts (scripts/mail/sink.py), plain and with STARTTLS, on
// 127.0.0.1 and on 127.0.0.2 (a host not named as this machine), and
// sockets of the test's own that never answer or refuse.
#include "service/emailService/email.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "db/mariadb.hpp"
#include "service/langsService/service.hpp"
#include "testdb.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::emailService {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kNoSinks =
    "KORVO_TEST_SMTP_PORT, KORVO_TEST_SMTP_DIR, KORVO_TEST_SMTP_TLS_PORT, KORVO_TEST_SMTP_TLS_DIR, "
    "KORVO_TEST_SMTP_CA, KORVO_TEST_SMTP_REMOTE_DIR and KORVO_TEST_SMTP_REMOTE_TLS_DIR must name running mail "
    "sinks (scripts/test starts them)";

// The sinks: plain and STARTTLS on 127.0.0.1, the same ports on 127.0.0.2.
struct Sinks {
  std::int64_t port = 0;
  std::int64_t tlsPort = 0;
  fs::path plain, tls, remote, remoteTLS;
  std::string ca;  // the certificate of the TLS sinks, for localhost and 127.0.0.1
};

std::optional<Sinks> sinksFromEnv() {
  const char* names[] = {"KORVO_TEST_SMTP_PORT",    "KORVO_TEST_SMTP_TLS_PORT",   "KORVO_TEST_SMTP_DIR",
                         "KORVO_TEST_SMTP_TLS_DIR", "KORVO_TEST_SMTP_REMOTE_DIR", "KORVO_TEST_SMTP_REMOTE_TLS_DIR",
                         "KORVO_TEST_SMTP_CA"};
  std::vector<std::string> values;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    values.emplace_back(value);
  }
  return Sinks{std::atoll(values[0].c_str()),
               std::atoll(values[1].c_str()),
               values[2],
               values[3],
               values[4],
               values[5],
               values[6]};
}

// One message as a sink stored it.
struct Stored {
  std::string eml;
  nlohmann::json envelope;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<Stored> messages(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".eml") names.push_back(entry.path());
  }
  std::sort(names.begin(), names.end());
  std::vector<Stored> out;
  for (const fs::path& eml : names) {
    fs::path json = eml;
    out.push_back({readFile(eml), nlohmann::json::parse(readFile(json.replace_extension(".json")))});
  }
  return out;
}

// Removes what earlier tests left: messages and the AUTH log.
void empty(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto ext = entry.path().extension();
    if (ext == ".eml" || ext == ".json" || entry.path().filename() == "auth.log") fs::remove(entry.path());
  }
}

// The header lines and the body of a stored message.
std::pair<std::vector<std::string>, std::string> split(const std::string& eml) {
  auto end = eml.find("\r\n\r\n");
  if (end == std::string::npos) return {{}, eml};
  std::vector<std::string> headers;
  for (std::size_t at = 0; at < end;) {
    auto next = eml.find("\r\n", at);
    headers.push_back(eml.substr(at, next - at));
    at = next + 2;
  }
  return {headers, eml.substr(end + 4)};
}

// A listening socket on 127.0.0.1 that never accepts, so never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }
  // The next connection; -1 when none comes within 10 s.
  int Accept() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 10000) == 1 ? ::accept(fd_, nullptr, nullptr) : -1;
  }
  // True when a client has connected (the connection waits to be accepted).
  bool Connected() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An SMTP peer for one connection that answers each command by its first
// word from a table ("." for the end of the message data; "{line}" in a
// reply stands for the command it answers) and records the commands. For
// server behaviour the sinks do not show: HELO only, no AUTH, echoes.
class ScriptedServer {
 public:
  ScriptedServer(std::string greeting, std::map<std::string, std::string> replies)
      : greeting_(std::move(greeting)), replies_(std::move(replies)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return listener_.Port(); }
  // The commands received, without their line ends; call after the send.
  const std::vector<std::string>& Commands() {
    if (thread_.joinable()) thread_.join();
    return commands_;
  }

 private:
  void serve() {
    fd_ = listener_.Accept();
    if (fd_ < 0) return;
    timeval patience{10, 0};  // a safety net, not a limit under test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    reply(greeting_, "");
    for (std::string line; readLine(line);) {
      commands_.push_back(line);
      std::string word = line.substr(0, line.find(' '));
      auto found = replies_.find(word);
      if (found == replies_.end() || !reply(found->second, line) || word == "QUIT") return;
      if (word == "DATA" && found->second.starts_with("354")) {
        while (readLine(line) && line != ".") {
        }
        if (!reply(replies_["."], ".")) return;
      }
    }
  }
  bool readLine(std::string& line) {
    line.clear();
    for (char ch; ::recv(fd_, &ch, 1, 0) == 1;) {
      if (ch == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += ch;
    }
    return false;
  }
  bool reply(std::string text, const std::string& line) {
    if (auto at = text.find("{line}"); at != std::string::npos) text.replace(at, 6, line);
    text += "\r\n";
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  SilentServer listener_;
  std::string greeting_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> commands_;
  int fd_ = -1;
  std::thread thread_;
};

class EmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sinks = sinksFromEnv();
    ASSERT_TRUE(sinks) << kNoSinks;
    sinks_ = *sinks;
    for (const fs::path& dir : {sinks_.plain, sinks_.tls, sinks_.remote, sinks_.remoteTLS}) empty(dir);
    cfg_.Enabled = true;
    cfg_.SMTPHost = "127.0.0.1";
    cfg_.SMTPPort = sinks_.port;
    cfg_.SMTPUser = "mailer";
    cfg_.SMTPPassword = "s3cret-Pw";
    cfg_.FromEmail = "noreply@korvo.test";
    cfg_.FromName = "Korvo Mailer";
    cfg_.AdminEmail = "admin@korvo.test";
  }

  // Sends one small message with cfg_ and returns the outcome.
  Result<> send(std::string_view to = "user@korvo.test", std::string_view subject = "Hello") const {
    return EmailService(cfg_, 1s).SendEmail(to, subject, "<p>hi</p>");
  }

  // Nothing arrived at any sink, and no credentials reached one.
  void expectNothingArrived() const {
    for (const fs::path& dir : {sinks_.plain, sinks_.tls, sinks_.remote, sinks_.remoteTLS}) {
      EXPECT_TRUE(messages(dir).empty()) << dir;
      EXPECT_FALSE(fs::exists(dir / "auth.log")) << dir;
    }
  }

  Sinks sinks_;
  config::EmailConfig cfg_;
};

TEST_F(EmailTest, DisabledSendsNothingAndSaysSo) {
  SilentServer server;
  cfg_.Enabled = false;
  cfg_.SMTPPort = server.Port();
  EmailService service(cfg_, 1s);
  const std::function<Result<>()> sends[] = {
      [&] { return service.SendEmail("user@korvo.test", "Hello", "<p>hi</p>"); },
      [&] { return service.SendVerificationEmail("user@korvo.test", "tok", "https://front.test", "en"); },
      [&] { return service.SendPasswordResetEmail("user@korvo.test", "tok", "https://front.test", ""); },
      [&] { return service.SendNewUserAdminNotification("user@korvo.test", "Ann", "https://front.test"); },
  };
  for (const auto& sendOne : sends) {
    auto sent = sendOne();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "email service is disabled");
    EXPECT_TRUE(Is(sent.error(), ErrEmailDisabled));
  }
  EXPECT_FALSE(server.Connected());
}

TEST_F(EmailTest, DeliversTheHeadersAndTheBodyAsWritten) {
  const std::string subject = "Zażółć gęślą jaźń – Überprüfung";
  // LF line ends, dots at line starts, a line of one dot, no final line end.
  const std::string body = "<p>one</p>\n.hidden\n..two\n.\r\nlast ü";

  auto sent = EmailService(cfg_, 5s).SendEmail("user@korvo.test", subject, body);

  ASSERT_TRUE(sent) << sent.error().Message();
  auto stored = messages(sinks_.plain);
  ASSERT_EQ(stored.size(), 1u);
  auto [headers, received] = split(stored[0].eml);
  const std::vector<std::string> want = {"From: Korvo Mailer <noreply@korvo.test>", "To: user@korvo.test",
                                         "Subject: " + subject, "MIME-Version: 1.0",
                                         "Content-Type: text/html; charset=utf-8"};
  EXPECT_THAT(headers, UnorderedElementsAreArray(want));
  EXPECT_EQ(received, "<p>one</p>\r\n.hidden\r\n..two\r\n.\r\nlast ü\r\n");
  const auto& envelope = stored[0].envelope;
  EXPECT_EQ(envelope["mail_from"], "noreply@korvo.test");
  EXPECT_EQ(envelope["rcpt_tos"], nlohmann::json::array({"user@korvo.test"}));
  EXPECT_THAT(envelope["mail_options"], Contains("BODY=8BITMIME"));
  EXPECT_THAT(envelope["mail_options"], Contains("SMTPUTF8"));
  EXPECT_EQ(envelope["auth_user"], "mailer");
  EXPECT_EQ(envelope["tls"], false);
}

TEST_F(EmailTest, StartTLSWithTheConfiguredRootsAuthenticatesOverTLS) {
  cfg_.SMTPPort = sinks_.tlsPort;
  cfg_.RootCerts = sinks_.ca;
  // The certificate names both: one checked as a name, one as an address.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    empty(sinks_.tls);
    cfg_.SMTPHost = host;

    auto sent = send();

    ASSERT_TRUE(sent) << sent.error().Message();
    auto stored = messages(sinks_.tls);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].envelope["tls"], true);
    EXPECT_EQ(stored[0].envelope["auth_user"], "mailer");
  }
}

TEST_F(EmailTest, ACertificateThatIsNotTrustedOrNotForTheHostFails) {
  struct Case {
    std::string name;
    std::string host;
    std::string roots;
  };
  const Case cases[] = {
      {"the system's roots only", "127.0.0.1", ""},
      {"an address the certificate does not name", "127.0.0.2", sinks_.ca},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.SMTPHost = c.host;
    cfg_.SMTPPort = sinks_.tlsPort;
    cfg_.RootCerts = c.roots;

    auto sent = send();

    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().Message(), StartsWith("failed to send email: smtp: TLS handshake: "));
    EXPECT_THAT(sent.error().Message(), HasSubstr("certificate verify failed"));
    expectNothingArrived();
  }
}

TEST_F(EmailTest, PlainIsRefusedOverAPlainConnectionToAnotherHost) {
  cfg_.SMTPHost = "127.0.0.2";

  auto sent = send();

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "failed to send email: smtp: AUTH: unencrypted connection");
  expectNothingArrived();
}

TEST_F(EmailTest, ControlCharactersInHeaderValuesAreRefusedBeforeConnecting) {
  SilentServer server;
  cfg_.SMTPPort = server.Port();
  struct Case {
    std::string name;
    std::string to;
    std::string subject;
    std::string fromName;
  };
  const Case cases[] = {
      {"CR LF in the recipient", "user@korvo.test\r\nBcc: other@korvo.test", "Hello", "Korvo"},
      {"LF in the recipient", "user@korvo.test\n", "Hello", "Korvo"},
      {"CR in the subject", "user@korvo.test", "Hello\rBcc: other@korvo.test", "Korvo"},
      {"LF in the sender's name", "user@korvo.test", "Hello", "Korvo\nBcc: other@korvo.test"},
      {"another control character", "user@korvo.test", "Hel\x01lo", "Korvo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.FromName = c.fromName;

    auto sent = send(c.to, c.subject);

    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().Message(), StartsWith("failed to send email: "));
  }
  EXPECT_FALSE(server.Connected());
}

TEST_F(EmailTest, ASilentServerFailsAtTheTimeLimit) {
  SilentServer server;
  cfg_.SMTPPort = server.Port();

  auto sent = send();

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "failed to send email: smtp: greeting: timed out");
  EXPECT_TRUE(server.Connected());
}

TEST_F(EmailTest, ARefusedConnectionFails) {
  SilentServer closed;
  cfg_.SMTPPort = closed.Port();
  closed.Close();

  auto sent = send();

  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), StartsWith("failed to send email: smtp: connect 127.0.0.1:"));
  EXPECT_THAT(sent.error().Message(), HasSubstr("Connection refused"));
}

TEST_F(EmailTest, AServerThatRefusesEHLOIsUsedWithHELOAndWithoutAUTH) {
  ScriptedServer server("220 old.test", {{"EHLO", "502 5.5.2 command not recognised"},
                                         {"HELO", "250 old.test"},
                                         {"MAIL", "250 ok"},
                                         {"RCPT", "250 ok"},
                                         {"DATA", "354 go on"},
                                         {".", "250 queued"},
                                         {"QUIT", "221 bye"}});
  cfg_.SMTPPort = server.Port();

  auto sent = send();

  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{"EHLO localhost", "HELO localhost", "MAIL FROM:<noreply@korvo.test>",
                                      "RCPT TO:<user@korvo.test>", "DATA", "QUIT"}));
}

TEST_F(EmailTest, AnEHLOServerWithoutAUTHOrRefusingItFailsWithoutLeakingThePassword) {
  struct Case {
    std::string name;
    std::string ehlo;
    std::string auth;
    std::string message;
  };
  const Case cases[] = {
      {"no AUTH offered", "250-new.test\r\n250 8BITMIME", "",
       "failed to send email: smtp: server doesn't support AUTH"},
      {"AUTH refused with the command and the password echoed", "250-new.test\r\n250 AUTH PLAIN",
       "535 5.7.8 no: {line} (s3cret-Pw)",
       "failed to send email: smtp: AUTH: 535 5.7.8 no: AUTH PLAIN [redacted] ([redacted])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server("220 new.test", {{"EHLO", c.ehlo}, {"AUTH", c.auth}, {"QUIT", "221 bye"}});
    cfg_.SMTPPort = server.Port();

    auto sent = send();

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.message);
    EXPECT_THAT(server.Commands(), Not(Contains(StartsWith("MAIL"))));
  }
}

TEST_F(EmailTest, TheAdminNoticeGoesToTheAdministratorUnlessNoneIsSet) {
  EmailService service(cfg_, 5s);
  auto sent = service.SendNewUserAdminNotification("ann@korvo.test", "Ann <Smith>", "https://front.test");
  ASSERT_TRUE(sent) << sent.error().Message();
  auto stored = messages(sinks_.plain);
  ASSERT_EQ(stored.size(), 1u);
  auto [headers, body] = split(stored[0].eml);
  EXPECT_THAT(headers, Contains("Subject: New User Registration - Repository Assignment Required"));
  EXPECT_THAT(headers, Contains("To: admin@korvo.test"));
  EXPECT_THAT(body, HasSubstr("<strong>Name:</strong> Ann &lt;Smith&gt;"));

  empty(sinks_.plain);
  cfg_.AdminEmail = "";
  EXPECT_TRUE(service.SendNewUserAdminNotification("ann@korvo.test", "Ann", "https://front.test"));
  EXPECT_TRUE(messages(sinks_.plain).empty());
}

// The language of e-mails, from a real language table: 1 is "fr", the
// default is "en" (3), "pl" is 7; there is no "de".
class EmailLanguageTest : public EmailTest {
 protected:
  void SetUp() override {
    EmailTest::SetUp();
    testdb::InitDatabaseFromEnv();
    if (HasFatalFailure()) return;
    std::vector<testdb::Text> texts;
    for (auto [lang, name] : {std::pair{1, "one"}, std::pair{3, "en"}, std::pair{7, "pl"}}) {
      for (const char* key : {"email_verification_subject", "email_password_reset_subject", "email_greeting"}) {
        texts.push_back({static_cast<std::uint64_t>(lang), "Backend", "email", key, std::string(key) + " " + name});
      }
    }
    auto seeded = testdb::SeedLocalization(
        *db::DB(), {{.id = 1, .iso = "fr"}, {.id = 3, .iso = "en", .isDefault = true}, {.id = 7, .iso = "pl"}}, texts);
    ASSERT_TRUE(seeded) << seeded.error().Message();
    auto loaded = langsService::LangSrv().LoadTranslations();
    ASSERT_TRUE(loaded) << loaded.error().Message();
  }
};

TEST_F(EmailLanguageTest, GetLangIDFindsTheCodeOrFallsBackToLanguage1) {
  EmailService service(cfg_);
  const std::pair<const char*, std::uint64_t> cases[] = {{"", 3}, {"en", 3}, {"PL", 7}, {"de", 1}, {"xx-YY", 1}};
  for (const auto& [code, id] : cases) EXPECT_EQ(service.getLangID(code), id) << '"' << code << '"';
}

TEST_F(EmailLanguageTest, LinksKeepTheCodeAsGivenWhileTextsFollowItsLanguage) {
  EmailService service(cfg_, 5s);
  struct Case {
    std::string name;
    std::function<Result<>()> sendOne;
    std::string link;
    std::string subject;
    std::string greeting;
  };
  const Case cases[] = {
      {"verification without a code",
       [&] { return service.SendVerificationEmail("u@korvo.test", "tok-1", "https://front.test", ""); },
       "https://front.test/en/verify-email?token=tok-1", "email_verification_subject en", "email_greeting en"},
      {"verification in a language that does not exist",
       [&] { return service.SendVerificationEmail("u@korvo.test", "tok-2", "https://front.test", "de"); },
       "https://front.test/de/verify-email?token=tok-2", "email_verification_subject one", "email_greeting one"},
      {"password reset with a code in capitals",
       [&] { return service.SendPasswordResetEmail("u@korvo.test", "tok-3", "https://front.test", "PL"); },
       "https://front.test/PL/reset-password?token=tok-3", "email_password_reset_subject pl", "email_greeting pl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    empty(sinks_.plain);

    auto sent = c.sendOne();

    ASSERT_TRUE(sent) << sent.error().Message();
    auto stored = messages(sinks_.plain);
    ASSERT_EQ(stored.size(), 1u);
    auto [headers, body] = split(stored[0].eml);
    EXPECT_THAT(headers, Contains("Subject: " + c.subject));
    EXPECT_THAT(headers, Contains("To: u@korvo.test"));
    EXPECT_THAT(body, HasSubstr("<a href=\"" + c.link + "\" class=\"button\">"));
    EXPECT_THAT(body, HasSubstr("<div class=\"link-container\">" + c.link + "</div>"));
    EXPECT_THAT(body, HasSubstr(c.greeting));
  }
}

}  // namespace
}  // namespace korvo::emailService
