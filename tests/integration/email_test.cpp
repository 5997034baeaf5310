// The SMTP client and the e-mail service with its outbox against real SMTP
// servers: the mail sinks that scripts/test starts (scripts/mail/sink.py),
// plain and with STARTTLS, on 127.0.0.1 and on 127.0.0.2 (a host not named
// as this machine), and sockets of the test's own that never answer or
// refuse; the outbox in the test database.
#include "service/emailService/email.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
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
#include <thread>

#include "../support/capture_stderr.hpp"
#include "../support/files.hpp"
#include "../support/loopback.hpp"
#include "../support/mail_text.hpp"
#include "../support/scripted_smtp.hpp"
#include "../support/testdb.hpp"
#include "db/mariadb.hpp"
#include "service/emailService/smtpClient.hpp"
#include "service/langsService/service.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::emailService {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::ScriptedSMTP;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using Answer = test::ScriptedSMTP::Answer;
using test::SilentServer;
using test::SinkMessages;
using test::SinkRecipients;

// SetUp prints this when sinksFromEnv returns nothing. It lists all seven variables because
// sinksFromEnv does not report which one was missing.
constexpr const char* kNoSinks =
    "KORVO_TEST_SMTP_PORT, KORVO_TEST_SMTP_DIR, KORVO_TEST_SMTP_TLS_PORT, KORVO_TEST_SMTP_TLS_DIR, "
    "KORVO_TEST_SMTP_CA, KORVO_TEST_SMTP_REMOTE_DIR and KORVO_TEST_SMTP_REMOTE_TLS_DIR must name running mail "
    "sinks (scripts/test starts them)";

// The sinks: plain and STARTTLS on 127.0.0.1, the same ports on 127.0.0.2.
struct Sinks {
  std::int64_t port = 0;
  std::int64_t tlsPort = 0;
  // The directories the sinks write to. Which directory holds a message tells a test which server
  // took it.
  fs::path plain, tls, remote, remoteTLS;
  std::string ca;  // the certificate of the TLS sinks, for localhost and 127.0.0.1
};

// All or nothing: one variable that is unset or empty yields nullopt, so a test never runs with
// only part of the sinks.
std::optional<Sinks> sinksFromEnv() {
  // The order matters: values[0] to values[6] below follow it and fill the members of Sinks by
  // position. A name inserted in the middle would shift every later value into the wrong member.
  const char* names[] = {"KORVO_TEST_SMTP_PORT",    "KORVO_TEST_SMTP_TLS_PORT",   "KORVO_TEST_SMTP_DIR",
                         "KORVO_TEST_SMTP_TLS_DIR", "KORVO_TEST_SMTP_REMOTE_DIR", "KORVO_TEST_SMTP_REMOTE_TLS_DIR",
                         "KORVO_TEST_SMTP_CA"};
  std::vector<std::string> values;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    values.emplace_back(value);
  }
  // std::atoll reports no error: a port that is not a number becomes 0, and the failure then shows
  // only when a test connects.
  return Sinks{std::atoll(values[0].c_str()),
               std::atoll(values[1].c_str()),
               values[2],
               values[3],
               values[4],
               values[5],
               values[6]};
}

// Removes what earlier tests left: messages and the AUTH log.
void empty(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto ext = entry.path().extension();
    // auth.log has to go too: expectNothingArrived takes its mere existence as proof that
    // credentials reached a sink, so a leftover log would fail a later test.
    if (ext == ".eml" || ext == ".json" || entry.path().filename() == "auth.log") fs::remove(entry.path());
  }
}

// The header lines and the body of a stored message.
std::pair<std::vector<std::string>, std::string> split(const std::string& eml) {
  // The first blank line ends the headers. For "A: 1\r\nB: 2\r\n\r\nhi", end is 10; the loop takes
  // "A: 1" at 0 and "B: 2" at 6, stops at 12, and the body starts at 14 with "hi".
  auto end = eml.find("\r\n\r\n");
  // Without a blank line the whole text counts as body and there are no headers, so a test that
  // looks for a header fails instead of reading past the end.
  if (end == std::string::npos) return {{}, eml};
  std::vector<std::string> headers;
  for (std::size_t at = 0; at < end;) {
    // This find cannot fail: at is below end, and a CR LF stands at end itself. A folded header
    // comes back as several entries, one for each physical line.
    auto next = eml.find("\r\n", at);
    headers.push_back(eml.substr(at, next - at));
    at = next + 2;
  }
  return {headers, eml.substr(end + 4)};
}

class EmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sinks = sinksFromEnv();
    // A fatal failure here returns from this SetUp only. A derived SetUp goes on after calling it,
    // which is why the ones below ask HasFatalFailure before they continue.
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
    // Short, because the test with a silent server has to wait until a time limit has passed.
    cfg_.SendTimeout = 1s;
  }

  // Sends one small message with cfg_ and returns the outcome.
  Result<smtp::Sent> send(std::string_view to = "user@korvo.test") const {
    // Goes straight to the SMTP client, past the service and the outbox, so the client's own error
    // text comes back unchanged. cfg_ is read at the call, so changes a test made before it count.
    return smtp::SendMail(cfg_, cfg_.FromEmail, to, "Subject: Hello\r\n\r\n<p>hi</p>", smtp::Limits::From(cfg_));
  }

  // Nothing arrived at any sink, and no credentials reached one.
  void expectNothingArrived() const {
    // Looks into all four directories, not just that of the server addressed, so mail that went to
    // a wrong sink is noticed too.
    for (const fs::path& dir : {sinks_.plain, sinks_.tls, sinks_.remote, sinks_.remoteTLS}) {
      EXPECT_TRUE(SinkMessages(dir).empty()) << dir;
      EXPECT_FALSE(fs::exists(dir / "auth.log")) << dir;
    }
  }

  Sinks sinks_;
  config::EmailConfig cfg_;
};

TEST_F(EmailTest, StartTLSWithTheConfiguredRootsAuthenticatesOverTLS) {
  cfg_.SMTPPort = sinks_.tlsPort;
  cfg_.RootCerts = sinks_.ca;
  // The certificate names both: one checked as a name, one as an address.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // Both rounds deliver to the same sink. Without this the second round would find two messages
    // where one is expected.
    empty(sinks_.tls);
    cfg_.SMTPHost = host;

    auto sent = send();

    ASSERT_TRUE(sent) << sent.error().Message();
    auto stored = SinkMessages(sinks_.tls);
    ASSERT_EQ(stored.size(), 1u);
    // The sink's own record is checked, since a successful send alone would not show that the
    // connection was encrypted.
    EXPECT_EQ(stored[0].envelope["tls"], true);
    EXPECT_EQ(stored[0].envelope["auth_user"], "mailer");
  }
}

// The two cases fail for different reasons. In the first the sink's certificate is not among the
// trusted roots; in the second it is trusted but does not name 127.0.0.2. Both happen during the
// handshake, before credentials or a message could be sent.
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
    EXPECT_THAT(sent.error().Message(), StartsWith("smtp: TLS handshake: "));
    // The host name is checked as part of the certificate's verification, so a wrong host gives
    // the same text as an unknown root.
    EXPECT_THAT(sent.error().Message(), HasSubstr("certificate verify failed"));
    expectNothingArrived();
  }
}

// Every address of 127.0.0.0/8 is this machine's loopback.
TEST_F(EmailTest, PlainGoesOverAPlainConnectionToALoopbackAddress) {
  // Only the host changes; the port stays that of the plain sinks. The message must therefore turn
  // up in remote, and there with the user name although tls is false.
  cfg_.SMTPHost = "127.0.0.2";

  auto sent = send();

  ASSERT_TRUE(sent) << sent.error().Message();
  auto stored = SinkMessages(sinks_.remote);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].envelope["tls"], false);
  EXPECT_EQ(stored[0].envelope["auth_user"], "mailer");
}

// This machine's own name, which resolves to a loopback address here, is not
// the loopback's name: credentials go to it only over TLS.
TEST_F(EmailTest, PlainIsRefusedOverAPlainConnectionToAnotherHost) {
  char name[256] = {};
  // One byte less than the buffer is offered: gethostname need not terminate a name it cuts short,
  // and the last byte stays zero from the initialisation.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  addrinfo hints{};
  // IPv4 only, so that the cast to sockaddr_in below is valid and INET_ADDRSTRLEN is long enough
  // for the text.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  char address[INET_ADDRSTRLEN] = {};
  // Just the first address found is used. If the lookup fails, address stays empty and the test is
  // skipped below.
  if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, address, sizeof address);
    ::freeaddrinfo(found);
  }
  // The case needs a name other than "localhost" that still leads to the loopback, for example one
  // mapped to 127.0.1.1. Only then does a refusal show that the client goes by the name it was
  // given and not by the address behind it.
  if (std::string_view(name) == "localhost" || !std::string_view(address).starts_with("127.")) {
    GTEST_SKIP() << "this machine's name (" << name << ") does not resolve to a loopback address";
  }
  // The server offers AUTH PLAIN but no STARTTLS, so the connection cannot be upgraded and the
  // client has to choose between sending the password in the clear and giving up.
  ScriptedSMTP server("220 mx.test", {{"EHLO", "250-mx.test\r\n250 AUTH PLAIN"}, {"QUIT", "221 bye"}}, address);
  cfg_.SMTPHost = name;
  cfg_.SMTPPort = server.Port();

  auto sent = send();

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "smtp: AUTH: unencrypted connection");
  // The error alone could come after the password was sent. The server's list of commands shows
  // that no AUTH left the client.
  EXPECT_THAT(server.Commands(), Not(Contains(StartsWith("AUTH"))));
}

TEST_F(EmailTest, ControlCharactersInTheRecipientAreRefusedBeforeConnecting) {
  SilentServer server;
  cfg_.SMTPPort = server.Port();
  // The first address would put a second RCPT command on a line of its own if it were written to
  // the connection as it is.
  for (const char* to : {"user@korvo.test\r\nRCPT TO:<other@korvo.test>", "user@korvo.test\n", "us\x01er@korvo.test"}) {
    auto sent = send(to);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "smtp: an address holds a control character");
  }
  // Counted once after the loop, so it holds for all three addresses: the refusal comes without a
  // connection being opened.
  EXPECT_EQ(server.Accepted(), 0u);
}

TEST_F(EmailTest, ASilentServerFailsAtTheTimeLimit) {
  SilentServer server;
  cfg_.SMTPPort = server.Port();

  auto sent = send();

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "smtp: greeting: timed out");
  // The connection itself was made, so the time ran out while waiting for the greeting and not
  // while connecting.
  EXPECT_EQ(server.Accepted(), 1u);
}

TEST_F(EmailTest, ARefusedConnectionFails) {
  // Opening a server and closing it again yields a port on which nothing listens, so the
  // connection is refused at once instead of running into the time limit.
  SilentServer closed;
  cfg_.SMTPPort = closed.Port();
  closed.Close();

  auto sent = send();

  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), StartsWith("smtp: connect 127.0.0.1:"));
  EXPECT_THAT(sent.error().Message(), HasSubstr("Connection refused"));
}

TEST_F(EmailTest, AServerThatRefusesEHLOIsUsedWithHELOAndWithoutAUTH) {
  // The replies are keyed by the first word of a command; "." stands for the end of the message.
  // HELO brings no list of extensions, so the server has no way to offer AUTH.
  ScriptedSMTP server("220 old.test", {{"EHLO", "502 5.5.2 command not recognised"},
                                       {"HELO", "250 old.test"},
                                       {"MAIL", "250 ok"},
                                       {"RCPT", "250 ok"},
                                       {"DATA", "354 go on"},
                                       {".", "250 queued"},
                                       {"QUIT", "221 bye"}});
  cfg_.SMTPPort = server.Port();

  auto sent = send();

  ASSERT_TRUE(sent) << sent.error().Message();
  // The whole conversation is compared, so an AUTH anywhere in it would fail the test although a
  // user and password are configured. The text of the message and its closing dot are not among
  // the recorded commands.
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{"EHLO localhost", "HELO localhost", "MAIL FROM:<noreply@korvo.test>",
                                      "RCPT TO:<user@korvo.test>", "DATA", "QUIT"}));
}

// Unlike the HELO fallback above, a server that accepts EHLO without offering AUTH is an error:
// the message is not sent without logging in.
TEST_F(EmailTest, AnEHLOServerWithoutAUTHOrRefusingItFailsWithoutLeakingThePassword) {
  struct Case {
    std::string name;
    std::string ehlo;
    std::string auth;
    std::string message;
  };
  // The second reply repeats what the client sent: {line} is replaced by the AUTH command with its
  // encoded credentials, and the password follows in the clear. Both must be redacted, as the
  // expected text shows. That text also starts with "refused for good: ", since 535 is a permanent
  // reply.
  const Case cases[] = {
      {"no AUTH offered", "250-new.test\r\n250 8BITMIME", "", "smtp: server doesn't support AUTH"},
      {"AUTH refused with the command and the password echoed", "250-new.test\r\n250 AUTH PLAIN",
       "535 5.7.8 no: {line} (s3cret-Pw)",
       "refused for good: smtp: AUTH: 535 5.7.8 no: AUTH PLAIN [redacted] ([redacted])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSMTP server("220 new.test", {{"EHLO", c.ehlo}, {"AUTH", c.auth}, {"QUIT", "221 bye"}});
    cfg_.SMTPPort = server.Port();

    auto sent = send();

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.message);
    EXPECT_THAT(server.Commands(), Not(Contains(StartsWith("MAIL"))));
  }
}

// Outboxes opened with the same secret can open each other's messages. The racing senders rely on
// that, and one case below uses another secret to break it.
constexpr const char* kSecret = "outbox-test-secret";

// The service over an outbox in the test database, emptied first; the test
// delivers from it by hand. Retries wait a second, doubling up to 4 s.
class OutboxTest : public EmailTest {
 protected:
  void SetUp() override {
    EmailTest::SetUp();
    // Without this check the set-up would go on with an empty configuration after the base class
    // had failed.
    if (HasFatalFailure()) return;
    testdb::InitDatabaseFromEnv();
    if (HasFatalFailure()) return;
    cfg_.SendTimeout = 2s;
    cfg_.RetryMinDelay = 1s;
    cfg_.RetryMaxDelay = 4s;
    // Opened after the delays are set. The outbox follows cfg_ from then on: tests change SMTPPort
    // after this point and the next delivery uses the new port.
    outbox_ = open(kSecret);
    ASSERT_NE(outbox_, nullptr);
    exec("DELETE FROM korvo_mail_outbox");
  }

  // Prepares the table first, so the outbox finds it. May be called several times in one test, for
  // further senders or another secret over the same table. On failure it records the error and
  // returns null, since a fatal assertion is not possible in a function that returns a value.
  std::unique_ptr<Outbox> open(const char* secret) {
    auto ready = outbox::OutboxRepo(*testdb::DB()).Migrate();
    EXPECT_TRUE(ready) << ready.error().Message();
    auto opened = Outbox::Open(cfg_, secret, *testdb::DB(), support::Families());
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? std::move(*opened) : nullptr;
  }
  // Built anew at each call, so it works with cfg_ as it is at that moment. It only borrows the
  // outbox, which the fixture owns.
  EmailService service() const { return EmailService(cfg_, outbox_.get(), testdb::Langs()); }
  static Time inAnHour() { return std::chrono::system_clock::now() + 1h; }
  // Delivers what is due; returns the log.
  std::string deliver() const {
    // Messages go out only through such a call, so a test decides when an attempt is made. An
    // empty log is how the tests recognise a round without failures.
    return test::CaptureStderr([&] { outbox_->DeliverDue({}); });
  }
  static void exec(std::string_view sql, const std::vector<db::Param>& params = {}) {
    // A failure here ends exec and not the test that called it; the test is marked as failed and
    // runs on.
    auto done = testdb::Exec(*testdb::DB(), sql, params);
    ASSERT_TRUE(done) << done.error().Message();
  }
  // The stored rows: id, attempts, seconds until due (rounded), sealed.
  struct Row {
    std::uint64_t id;
    std::uint64_t attempts;
    std::int64_t dueIn;
    std::string sealed;
  };
  static std::vector<Row> rows() {
    // The database compares due_at with its own clock, so a difference to the clock of this
    // process does not matter. Rounding absorbs the time since the attempt: a delay of 2 s read 30
    // ms later is 1.97 and becomes 2.
    auto found = testdb::DB()->Query(
        "SELECT id, attempts, ROUND(TIMESTAMPDIFF(MICROSECOND, NOW(3), due_at) / 1000000), sealed "
        "FROM korvo_mail_outbox ORDER BY id");
    EXPECT_TRUE(found) << found.error().Message();
    std::vector<Row> out;
    // After a failed query, which is already reported above, the list is empty and the caller sees
    // no rows.
    for (const db::Row& r : found.value_or(std::vector<db::Row>{})) {
      out.push_back({r.Uint(0), r.Uint(1), r.Int(2), r.Text(3)});
    }
    return out;
  }
  // Makes every stored message due now.
  static void dueNow() { exec("UPDATE korvo_mail_outbox SET due_at = NOW(3) - INTERVAL 1 SECOND"); }

  // Belongs to the derived class and is therefore destroyed before cfg_, which it still reads
  // while delivering.
  std::unique_ptr<Outbox> outbox_;
};

TEST_F(OutboxTest, DisabledStoresNothingAndSaysSo) {
  cfg_.Enabled = false;
  EmailService mail = service();
  // The four ways to send, each expected to fail in the same manner. The administrator's notice is
  // included: with the service off it is an error, while a missing administrator's address is not
  // (see below).
  const std::function<Result<>()> sends[] = {
      [&] { return mail.SendEmail("user@korvo.test", "Hello", "<p>hi</p>", inAnHour()); },
      [&] { return mail.SendVerificationEmail("user@korvo.test", "tok", "https://front.test", "en", inAnHour()); },
      [&] { return mail.SendPasswordResetEmail("user@korvo.test", "tok", "https://front.test", "", inAnHour()); },
      [&] { return mail.SendNewUserAdminNotification("user@korvo.test", "Ann", "https://front.test"); },
  };
  for (const auto& sendOne : sends) {
    auto sent = sendOne();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "email service is disabled");
    // The error is also recognised by its kind, so a caller need not compare the text.
    EXPECT_TRUE(Is(sent.error(), ErrEmailDisabled));
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxTest, AMessageIsStoredSealedAndDeliveredAsMIME) {
  const std::string subject = "Zażółć gęślą jaźń – Überprüfung";
  // LF line ends, dots at line starts, a line of one dot, a line of 1,200 octets.
  const std::string body = "<p>one</p>\n.hidden\n..two\n.\r\nlast ü " + std::string(1200, 'x');

  auto stored = service().SendEmail("user@korvo.test", subject, body, inAnHour());

  ASSERT_TRUE(stored) << stored.error().Message();
  // The sink is looked at before the first delivery, so mail found later can only come from that
  // delivery.
  EXPECT_TRUE(SinkMessages(sinks_.plain).empty()) << "storing sends nothing";
  auto before = rows();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].sealed.find("korvo.test"), std::string::npos) << "the recipient is sealed";
  EXPECT_EQ(before[0].sealed.find("hidden"), std::string::npos) << "the text is sealed";

  std::string log = deliver();

  EXPECT_EQ(log, "");
  EXPECT_TRUE(rows().empty()) << "a sent message is deleted";
  auto sent = SinkMessages(sinks_.plain);
  ASSERT_EQ(sent.size(), 1u);
  auto [headers, encoded] = split(sent[0].eml);
  EXPECT_THAT(headers, Contains("From: Korvo Mailer <noreply@korvo.test>"));
  EXPECT_THAT(headers, Contains("To: user@korvo.test"));
  EXPECT_THAT(headers, Contains(StartsWith("Subject: =?UTF-8?B?")));
  EXPECT_THAT(headers, Contains(StartsWith("Date: ")));
  EXPECT_THAT(headers, Contains(StartsWith("Message-ID: <")));
  EXPECT_THAT(headers, Contains("MIME-Version: 1.0"));
  EXPECT_THAT(headers, Contains("Content-Type: text/html; charset=UTF-8"));
  EXPECT_THAT(headers, Contains("Content-Transfer-Encoding: quoted-printable"));
  // Compared byte for byte after decoding, so an added dot, a lost one or a changed line end would
  // show.
  EXPECT_EQ(test::DecodeQuotedPrintable(encoded), body);
  const auto& envelope = sent[0].envelope;
  EXPECT_EQ(envelope["mail_from"], "noreply@korvo.test");
  EXPECT_EQ(envelope["rcpt_tos"], nlohmann::json::array({"user@korvo.test"}));
  // The subject and the body hold characters outside ASCII, yet they travel encoded. Just an
  // address outside ASCII calls for the extension.
  EXPECT_THAT(envelope["mail_options"], Not(Contains("SMTPUTF8"))) << "the addresses are ASCII";
  EXPECT_EQ(envelope["auth_user"], "mailer");
}

TEST_F(OutboxTest, ControlCharactersInHeaderValuesStoreNothing) {
  struct Case {
    std::string name;
    std::string to;
    std::string subject;
    std::string fromName;
  };
  // A line break in a text is a blank (see below); in an address, or any
  // other control character, it would start a header of its own.
  const Case cases[] = {
      {"CR LF in the recipient", "user@korvo.test\r\nBcc: other@korvo.test", "Hello", "Korvo"},
      {"a TAB in the recipient", "user@korvo.test\t", "Hello", "Korvo"},
      {"ESC in the subject", "user@korvo.test", "Hello\x1b", "Korvo"},
      {"DEL in the sender's name", "user@korvo.test", "Hello", "Korvo\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before service() is called below, so the service built for this case has this sender's
    // name.
    cfg_.FromName = c.fromName;
    std::string log = test::CaptureStderr([&] {
      auto sent = service().SendEmail(c.to, c.subject, "<p>hi</p>", inAnHour());
      // Leaves only the lambda if it fails; the check of the log below still runs.
      ASSERT_FALSE(sent);
      EXPECT_THAT(sent.error().Message(), StartsWith("failed to store email: "));
    });
    EXPECT_THAT(log, HasSubstr("ERROR e-mail not stored"));
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxTest, FailedAttemptsAreRetriedWithGrowingDelaysUntilTheDeadline) {
  // Its port is free again after Close, so the attempts fail at once with a refused connection.
  SilentServer closed;
  cfg_.SMTPPort = closed.Port();
  closed.Close();
  ASSERT_TRUE(service().SendEmail("user@korvo.test", "Hello", "<p>hi</p>", inAnHour()));

  // Each failure is logged with the reason and waits longer: 1 s, 2 s, 4 s, 4 s.
  for (std::int64_t attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string log = deliver();
    EXPECT_THAT(log, HasSubstr("ERROR mail outbox: sending failed message="));
    EXPECT_THAT(log, HasSubstr(fmt::format("attempt={} error=\"smtp: connect 127.0.0.1:", attempt)));
    EXPECT_THAT(log, HasSubstr("Connection refused"));
    auto after = rows();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].attempts, static_cast<std::uint64_t>(attempt));
    // The shift doubles the delay and the minimum caps it: 1 << 0 is 1, then 2, then 4, and 1 << 3
    // is 8, cut to 4.
    EXPECT_EQ(after[0].dueIn, std::min<std::int64_t>(1 << (attempt - 1), 4));
    // A second round at once finds the message still waiting and makes no attempt, so it logs
    // nothing. dueNow comes only after this, or the round would try again.
    EXPECT_EQ(deliver(), "") << "not due yet";
    dueNow();
  }

  // A 4xx reply waits too; the sink, once reachable, gets the message once.
  ScriptedSMTP busy("220 busy.test", {{"EHLO", "250-busy.test\r\n250 AUTH PLAIN"},
                                      {"AUTH", "235 ok"},
                                      {"MAIL", "250 ok"},
                                      {"RCPT", "451 4.3.0 try again later"},
                                      {"QUIT", "221 bye"}});
  // The fifth attempt reaches a server and gets a temporary refusal. The row must survive it, as
  // it did the refused connections.
  cfg_.SMTPPort = busy.Port();
  EXPECT_THAT(deliver(), HasSubstr("error=\"smtp: RCPT TO: 451 4.3.0 try again later\""));
  ASSERT_EQ(rows().size(), 1u);
  // The refusal has put the message off again; without this the next round would not touch it.
  dueNow();
  cfg_.SMTPPort = sinks_.port;
  EXPECT_EQ(deliver(), "");
  EXPECT_EQ(SinkMessages(sinks_.plain).size(), 1u);
  EXPECT_TRUE(rows().empty());

  // A next attempt past the deadline is not made: the message is dropped.
  cfg_.SMTPPort = closed.Port();
  // The first attempt is still inside the 500 ms, but a retry would come 1 s after it and so past
  // the deadline. The message is dropped right after attempt 1 without waiting for the deadline.
  // The delivery below has to start within those 500 ms.
  ASSERT_TRUE(service().SendEmail("user@korvo.test", "Hello", "<p>hi</p>", std::chrono::system_clock::now() + 500ms));
  std::string log = deliver();
  EXPECT_THAT(log, HasSubstr("attempt=1"));
  EXPECT_THAT(log, HasSubstr("ERROR mail outbox: message dropped message="));
  EXPECT_THAT(log, HasSubstr("reason=\"its deadline comes before the next attempt\""));
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxTest, MessagesThatCanNeverGoAreDroppedWithALogLine) {
  struct Case {
    std::string name;
    // Run at the start of each round and not while the table is built, so the outbox holds just
    // the message of that case.
    std::function<void()> store;
    std::map<std::string, Answer> replies;  // empty: nothing may connect
    std::string reason;
  };
  auto put = [&](std::string to, Time deadline) {
    // Recipient and deadline are captured by value, because the parameters of put are gone when
    // the stored function runs.
    return [this, to, deadline] { ASSERT_TRUE(service().SendEmail(to, "Hello", "<p>hi</p>", deadline)); };
  };
  // One script serves two cases: it refuses the recipient with 550, and its EHLO reply does not
  // offer SMTPUTF8.
  const std::map<std::string, Answer> ascii = {{"EHLO", "250-old.test\r\n250 AUTH PLAIN"},
                                               {"AUTH", "235 ok"},
                                               {"MAIL", "250 ok"},
                                               {"RCPT", "550 5.1.1 no such user"},
                                               {"QUIT", "221 bye"}};
  const Case cases[] = {
      {"past its deadline",
       put("user@korvo.test", std::chrono::system_clock::now() - 1s),
       {},
       "its deadline has passed"},
      {"sealed under another secret",
       [this] {
         // This outbox lives only inside the function; its row stays in the table. outbox_, opened
         // with kSecret, later finds the row and cannot open it.
         auto other = open("another-secret");
         ASSERT_NE(other, nullptr);
         ASSERT_TRUE(EmailService(cfg_, other.get(), testdb::Langs())
                         .SendEmail("user@korvo.test", "Hello", "<p>hi</p>", inAnHour()));
       },
       {},
       "it cannot be opened (sealed under another AUTH_JWT_SECRET)"},
      {"a 5xx reply to RCPT TO", put("nobody@korvo.test", inAnHour()), ascii, "the mail server refused it for good"},
      {"an address outside ASCII without SMTPUTF8", put("zoë@korvo.test", inAnHour()), ascii,
       "the mail server refused it for good"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.store();
    // Declared inside the loop, so each round has a fresh server whose counts and commands belong
    // to that case alone.
    std::optional<ScriptedSMTP> server;
    std::optional<SilentServer> silent;
    // An empty script means that the message must be dropped without contacting a server. The
    // silent server serves as a counter of connections, checked below.
    if (c.replies.empty()) {
      cfg_.SMTPPort = silent.emplace().Port();
    } else {
      cfg_.SMTPPort = server.emplace("220 old.test", c.replies).Port();
    }

    std::string log = deliver();

    EXPECT_THAT(log, HasSubstr("ERROR mail outbox: message dropped message="));
    EXPECT_THAT(log, HasSubstr("reason=\"" + c.reason + "\""));
    EXPECT_THAT(log, Not(HasSubstr("Hello"))) << "nothing of the text is logged";
    EXPECT_TRUE(rows().empty());
    if (silent) {
      EXPECT_EQ(silent->Accepted(), 0u);
    }
    // The case is chosen by the word "ASCII" in its name, so renaming it would turn these two
    // checks off unnoticed. They show that the client gives up by itself after the EHLO reply,
    // before MAIL.
    if (server && c.name.find("ASCII") != std::string::npos) {
      EXPECT_THAT(log, HasSubstr("offers no SMTPUTF8"));
      EXPECT_THAT(server->Commands(), Not(Contains(StartsWith("MAIL"))));
    }
  }

  // A server that offers SMTPUTF8 gets such an address with it.
  cfg_.SMTPPort = sinks_.port;
  ASSERT_TRUE(service().SendEmail("zoë@korvo.test", "Hello", "<p>hi</p>", inAnHour()));
  EXPECT_EQ(deliver(), "");
  auto sent = SinkMessages(sinks_.plain);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].envelope["mail_options"], Contains("SMTPUTF8"));
  EXPECT_EQ(sent[0].envelope["rcpt_tos"], nlohmann::json::array({"zoë@korvo.test"}));
}

TEST_F(OutboxTest, SendersRacingForTheSameMessagesSendEachOnce) {
  constexpr int kMessages = 200;
  constexpr int kSenders = 4;
  for (int i = 0; i < kMessages; ++i) {
    // Every message has a recipient of its own, so a count by recipient is a count by message.
    ASSERT_TRUE(service().SendEmail(fmt::format("user{}@korvo.test", i), "Hello", "<p>hi</p>", inAnHour()));
  }
  std::vector<std::unique_ptr<Outbox>> senders;
  // Each sender is an outbox of its own over the same table, so they share no lock inside one
  // object and have to agree through the database.
  for (int i = 0; i < kSenders; ++i) senders.push_back(open(kSecret));
  std::vector<std::thread> threads;
  std::string log = test::CaptureStderr([&] {
    // The lambda refers to the element of senders, not to the loop's variable. That holds because
    // the vector is complete before the first thread starts and outlives them all.
    for (auto& sender : senders) threads.emplace_back([&sender] { sender->DeliverDue({}); });
    // Joined inside the capture, so lines logged by the last thread are still caught.
    for (auto& t : threads) t.join();
  });

  EXPECT_EQ(log, "");
  std::map<std::string, int> received = SinkRecipients(sinks_.plain);
  // 200 different recipients means that none is missing; the count of 1 for each below means that
  // none was served twice.
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [to, count] : received) EXPECT_EQ(count, 1) << to;
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxTest, TheAdminNoticeGoesToTheAdministratorUnlessNoneIsSet) {
  // The angle brackets in the name test the escaping: they must reach the HTML as &lt; and &gt;.
  auto sent = service().SendNewUserAdminNotification("ann@korvo.test", "Ann <Smith>", "https://front.test");
  ASSERT_TRUE(sent) << sent.error().Message();
  auto due = rows();
  ASSERT_EQ(due.size(), 1u);
  auto deadline = testdb::DB()->First("SELECT TIMESTAMPDIFF(MINUTE, NOW(3), deadline) FROM korvo_mail_outbox");
  ASSERT_TRUE(deadline);
  // TIMESTAMPDIFF counts whole minutes. A moment after storing, slightly less than 1,440 minutes
  // are left, which gives 1,439.
  EXPECT_EQ(deadline->Int(0), 24 * 60 - 1) << "tried for a day";
  deliver();
  auto stored = SinkMessages(sinks_.plain);
  ASSERT_EQ(stored.size(), 1u);
  // The mail is decoded before it is split, so the checks can compare plain text with no regard to
  // encoded subjects or soft line breaks.
  auto [headers, body] = split(test::DecodedMail(stored[0].eml));
  EXPECT_THAT(headers, Contains("Subject: New User Registration - Repository Assignment Required"));
  EXPECT_THAT(headers, Contains("To: admin@korvo.test"));
  EXPECT_THAT(body, HasSubstr("<strong>Name:</strong> Ann &lt;Smith&gt;"));

  cfg_.AdminEmail = "";
  // Without an administrator's address the call succeeds and stores nothing, so a registration
  // without that setting does not look like an error.
  EXPECT_TRUE(service().SendNewUserAdminNotification("ann@korvo.test", "Ann", "https://front.test"));
  EXPECT_TRUE(rows().empty());
}

// Runs a command and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  // The exit status is not looked at. If the command cannot be started or prints nothing, the
  // result is empty, which the callers notice when it does not parse as JSON.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The messages of db/seed.sql's languages, with a 100-character base URL and
// long names: every line fits SMTP, Python's email package finds no defect,
// and the decoded HTML is the rendered body byte for byte.
TEST_F(OutboxTest, EverySeedMessageIsStandardMIME) {
  // Seeding with empty lists clears the tables, so the rows imported from db/seed.sql do not meet
  // those of an earlier test.
  auto cleared = testdb::SeedLocalization(*testdb::DB(), {}, {});
  ASSERT_TRUE(cleared) << cleared.error().Message();
  auto db = testdb::ConfigFromEnv();
  ASSERT_TRUE(db);
  ::setenv("MYSQL_PWD", db->Password.c_str(), 1);
  // The client takes the password from MYSQL_PWD, so it is not on the command line. --no-defaults
  // keeps option files of the machine out and has to be the first option.
  int loaded = std::system(fmt::format("mariadb --no-defaults --host={} --port={} --user={} {} < {}/db/seed.sql",
                                       db->Host, db->Port, db->User, db->Name, KORVO_SOURCE_DIR)
                               .c_str());
  ASSERT_EQ(loaded, 0) << "db/seed.sql could not be loaded";
  // Follows the import, because the texts just loaded into the tables have to be read in before a
  // message can use them.
  ASSERT_TRUE(testdb::Langs().LoadTranslations());

  std::string baseURL = "https://front-office.example.test/";
  // The address so far has 34 characters, so 66 are added to make 100. With path and token a link
  // grows to well over 76 characters, and the encoder has to break it in the middle.
  baseURL += std::string(100 - baseURL.size(), 'p');
  const std::string token(64, 'f');
  const std::string name = "Maria Magdalena Żółkiewska-Brzęczyszczykiewicz " + std::string(120, 'W');
  // 60 characters before the @ stay below the 64 that SMTP allows there.
  const std::string address = std::string(60, 'm') + "@korvo.test";
  EmailService mail = service();
  struct Expected {
    std::string subject;
    std::string html;
  };
  // The sink's files come in no particular order, so the recipient is what ties a stored message
  // to its expected text. That needs a different recipient for each message.
  std::map<std::string, Expected> expected;  // by recipient
  for (const char* lang : {"en", "pl"}) {
    std::uint64_t id = mail.getLangID(lang);
    std::string to = std::string("verify-") + lang + "@korvo.test";
    ASSERT_TRUE(mail.SendVerificationEmail(to, token, baseURL, lang, inAnHour()));
    // Subject and HTML come from the same translations and templates that the service uses. The
    // test thus checks that the encoding loses nothing, not the wording.
    expected[to] = {
        i18n::T___(id, "email.email_verification_subject"),
        mail.verificationEmailTemplate(fmt::format("{}/{}/verify-email?token={}", baseURL, lang, token), id)};
    to = std::string("reset-") + lang + "@korvo.test";
    ASSERT_TRUE(mail.SendPasswordResetEmail(to, token, baseURL, lang, inAnHour()));
    expected[to] = {
        i18n::T___(id, "email.email_password_reset_subject"),
        mail.passwordResetEmailTemplate(fmt::format("{}/{}/reset-password?token={}", baseURL, lang, token), id)};
  }
  ASSERT_TRUE(mail.SendNewUserAdminNotification(address, name, baseURL));
  // The notice goes to the configured administrator; the new user's long address and name appear
  // only in its text.
  expected["admin@korvo.test"] = {"New User Registration - Repository Assignment Required",
                                  mail.newUserAdminNotificationTemplate(address, name, baseURL)};
  // Equal subjects would mean that both languages fell back to the same text, and the comparisons
  // below would then prove little.
  EXPECT_NE(expected["verify-pl@korvo.test"].subject, expected["verify-en@korvo.test"].subject);

  EXPECT_EQ(deliver(), "");

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(sinks_.plain)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), expected.size());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    // 76 is the longest header line allowed when it holds an encoded word. Folded parts count
    // separately, since split returns physical lines.
    for (const auto& line : split(ReadFile(file)).first) EXPECT_LE(line.size(), 76u) << line;
    std::string parsed =
        run(fmt::format("/usr/bin/python3 {}/tests/integration/parse_mail.py {}", KORVO_SOURCE_DIR, file.string()));
    // Parsing without exceptions: output that is not JSON gives a value that is no object, and the
    // next line then fails and shows what the script printed.
    auto json = nlohmann::json::parse(parsed, nullptr, false);
    ASSERT_TRUE(json.is_object()) << parsed;
    EXPECT_EQ(json["defects"], nlohmann::json::array());
    EXPECT_EQ(json["content_type"], "text/html");
    ASSERT_TRUE(expected.contains(json["to"])) << json["to"];
    const Expected& want = expected[json["to"]];
    EXPECT_EQ(json["subject"], want.subject);
    EXPECT_EQ(json["html"], want.html);
  }
}

// Subject translations holding a TAB or line breaks: each message is stored
// and sent, the TAB as it is, a line break as a blank, and no line break
// starts a header of its own.
TEST_F(OutboxTest, SubjectsWithATabOrALineBreakAreSentAsWritten) {
  // The second text holds a CR LF and a single LF. Written to the message unchanged, the first
  // would begin a Bcc header and so name another recipient.
  const std::pair<const char*, const char*> subjects[] = {
      {"email_verification_subject", "Verify\tyour address"},
      {"email_password_reset_subject", "Reset your\r\nBcc: other@korvo.test\npassword"},
  };
  std::vector<testdb::Text> texts;
  for (const auto& [key, text] : subjects) texts.push_back({1, "Backend", "email", key, text});
  auto seeded = testdb::SeedLocalization(*testdb::DB(), {{.id = 1, .iso = "en", .isDefault = true}}, texts);
  ASSERT_TRUE(seeded) << seeded.error().Message();
  ASSERT_TRUE(testdb::Langs().LoadTranslations());
  // A line break in the sender's name is treated like one in a subject: the parsed name below has
  // a blank in its place.
  cfg_.FromName = "Korvo\nMailer";
  EmailService mail = service();

  auto verification = mail.SendVerificationEmail("verify@korvo.test", "tok", "https://front.test", "en", inAnHour());
  auto reset = mail.SendPasswordResetEmail("reset@korvo.test", "tok", "https://front.test", "en", inAnHour());
  ASSERT_TRUE(verification) << verification.error().Message();
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(deliver(), "");

  // CR LF counts as one break and gives one blank, not two: "your\r\nBcc:" becomes "your Bcc:".
  std::map<std::string, std::string> want = {{"verify@korvo.test", "Verify\tyour address"},
                                             {"reset@korvo.test", "Reset your Bcc: other@korvo.test password"}};
  auto sent = SinkMessages(sinks_.plain);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& message : sent) {
    // The envelope decides who gets the mail, so it is checked along with the headers.
    EXPECT_EQ(message.envelope["rcpt_tos"].size(), 1u);
    auto [headers, body] = split(message.eml);
    for (const std::string& line : headers) EXPECT_FALSE(line.starts_with("Bcc")) << line;
    // The script needs a file to read. It is written after the sink's messages were collected and
    // removed once parsed, so it is never counted as a message.
    fs::path file = fs::path(sinks_.plain) / "parsed.eml";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when the script opens it.
    std::ofstream(file, std::ios::binary) << message.eml;
    auto json = nlohmann::json::parse(
        run(fmt::format("/usr/bin/python3 {}/tests/integration/parse_mail.py {}", KORVO_SOURCE_DIR, file.string())),
        nullptr, false);
    fs::remove(file);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["defects"], nlohmann::json::array());
    EXPECT_EQ(json["from_name"], "Korvo Mailer");
    ASSERT_TRUE(want.contains(json["to"])) << json["to"];
    EXPECT_EQ(json["subject"], want[json["to"]]);
  }
}

// The language of e-mails, from a real language table: 1 is "fr", the
// default is "en" (3), "pl" is 7; there is no "de".
class EmailLanguageTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<testdb::Text> texts;
    // Each text ends with a mark of its language, so a mail shows which one it was written in:
    // "email_greeting pl" for 7. Language 1 is marked "one" and is not the default, so the
    // fallback to language 1 can be told from the default.
    for (auto [lang, name] : {std::pair{1, "one"}, std::pair{3, "en"}, std::pair{7, "pl"}}) {
      for (const char* key : {"email_verification_subject", "email_password_reset_subject", "email_greeting"}) {
        texts.push_back({static_cast<std::uint64_t>(lang), "Backend", "email", key, std::string(key) + " " + name});
      }
    }
    auto seeded = testdb::SeedLocalization(
        *testdb::DB(), {{.id = 1, .iso = "fr"}, {.id = 3, .iso = "en", .isDefault = true}, {.id = 7, .iso = "pl"}},
        texts);
    ASSERT_TRUE(seeded) << seeded.error().Message();
    auto loaded = testdb::Langs().LoadTranslations();
    ASSERT_TRUE(loaded) << loaded.error().Message();
  }
};

TEST_F(EmailLanguageTest, GetLangIDFindsTheCodeOrFallsBackToLanguage1) {
  // No outbox is given, since looking up a language stores nothing.
  EmailService service(cfg_, nullptr, testdb::Langs());
  // No code gives the default, 3; capitals are accepted, so "PL" is 7; a code that is not in the
  // table gives 1 and not the default.
  const std::pair<const char*, std::uint64_t> cases[] = {{"", 3}, {"en", 3}, {"PL", 7}, {"de", 1}, {"xx-YY", 1}};
  for (const auto& [code, id] : cases) EXPECT_EQ(service.getLangID(code), id) << '"' << code << '"';
}

TEST_F(EmailLanguageTest, LinksKeepTheCodeAsGivenWhileTextsFollowItsLanguage) {
  // this-> is needed: the new variable already hides the fixture's service() inside its own
  // initialiser.
  EmailService service = this->service();
  struct Case {
    std::string name;
    std::function<Result<>()> sendOne;
    std::string link;
    std::string subject;
    std::string greeting;
  };
  // The link and the texts part ways here. Without a code the link takes that of the default,
  // "en". "de" stays in the link while the texts come from language 1, and "PL" stays in capitals
  // while the texts are those of "pl".
  const Case cases[] = {
      {"verification without a code",
       [&] { return service.SendVerificationEmail("u@korvo.test", "tok-1", "https://front.test", "", inAnHour()); },
       "https://front.test/en/verify-email?token=tok-1", "email_verification_subject en", "email_greeting en"},
      {"verification in a language that does not exist",
       [&] { return service.SendVerificationEmail("u@korvo.test", "tok-2", "https://front.test", "de", inAnHour()); },
       "https://front.test/de/verify-email?token=tok-2", "email_verification_subject one", "email_greeting one"},
      {"password reset with a code in capitals",
       [&] { return service.SendPasswordResetEmail("u@korvo.test", "tok-3", "https://front.test", "PL", inAnHour()); },
       "https://front.test/PL/reset-password?token=tok-3", "email_password_reset_subject pl", "email_greeting pl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three mails go to the same recipient and sink, so the one before has to be removed for
    // the count of 1 to hold.
    empty(sinks_.plain);

    auto sent = c.sendOne();
    deliver();

    ASSERT_TRUE(sent) << sent.error().Message();
    auto stored = SinkMessages(sinks_.plain);
    ASSERT_EQ(stored.size(), 1u);
    auto [headers, body] = split(test::DecodedMail(stored[0].eml));
    EXPECT_THAT(headers, Contains("Subject: " + c.subject));
    EXPECT_THAT(headers, Contains("To: u@korvo.test"));
    // The link is expected twice, as the button's target and as visible text. It holds no
    // character that HTML escapes, so both places show it unchanged.
    EXPECT_THAT(body, HasSubstr("<a href=\"" + c.link + "\" class=\"button\">"));
    EXPECT_THAT(body, HasSubstr("<div class=\"link-container\">" + c.link + "</div>"));
    EXPECT_THAT(body, HasSubstr(c.greeting));
  }
}

}  // namespace
}  // namespace korvo::emailService
