// The SMTP exchange by its rules, against SMTP peers that misbehave on
// purpose (tests/support/scripted_smtp.hpp) and the outbox in the test
// database: the 250 to the data ends a message's life, each wait has its
// own limit, a 5xx is final while a 4xx, a drop or a time-out is retried,
// and no address reaches the log.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/capture_stderr.hpp"
#include "../support/parts.hpp"
#include "../support/scripted_smtp.hpp"
#include "../support/testdb.hpp"
#include "outbox/outboxRepo.hpp"
#include "service/emailService/outbox.hpp"
#include "service/emailService/smtpClient.hpp"

namespace korvo::emailService {
namespace {

using namespace std::chrono_literals;
using test::ScriptedSMTP;
using ::testing::HasSubstr;
using ::testing::Not;
using Answer = ScriptedSMTP::Answer;
using Answers = ScriptedSMTP::Answers;
using Timeout = std::chrono::nanoseconds config::EmailConfig::*;

class SMTPExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdb::InitDatabaseFromEnv();
    if (HasFatalFailure()) return;
    auto ready = outbox::OutboxRepo(*testdb::DB()).Migrate();
    ASSERT_TRUE(ready) << ready.error().Message();
    exec("DELETE FROM korvo_mail_outbox");
    cfg_.Enabled = true;
    cfg_.SMTPHost = "127.0.0.1";
    cfg_.SMTPUser = "mailer";
    cfg_.SMTPPassword = "s3cret-Pw";
    cfg_.FromEmail = "noreply@korvo.test";
    cfg_.RetryMinDelay = 1s;
    cfg_.RetryMaxDelay = 4s;
    for (Timeout limit : kStepLimits) cfg_.*limit = 5s;
  }

  static void exec(std::string_view sql) {
    auto done = testdb::Exec(*testdb::DB(), sql);
    ASSERT_TRUE(done) << done.error().Message();
  }
  static std::uint64_t stored() {
    auto count = testdb::DB()->First("SELECT COUNT(*) FROM korvo_mail_outbox");
    return count ? count->Uint(0) : 0;
  }

  // One exchange with server under the limits of cfg_.
  errors::Result<smtp::Sent> send(const ScriptedSMTP& server, std::string_view to = "user@korvo.test") {
    cfg_.SMTPPort = server.Port();
    return smtp::SendMail(cfg_, cfg_.FromEmail, to, "Subject: Hello\r\n\r\n<p>hi</p>", smtp::Limits::From(cfg_));
  }

  // An outbox with the settings of cfg_ as they are now, mailing to server,
  // holding one message for each of recipients.
  std::unique_ptr<Outbox> outboxWith(const ScriptedSMTP& server, const std::vector<std::string>& recipients) {
    cfg_.SMTPPort = server.Port();
    auto opened = Outbox::Open(cfg_, "smtp-exchange-secret", *testdb::DB(), support::Families());
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return nullptr;
    for (const std::string& to : recipients) {
      auto put = (*opened)->Put(to, "Subject: Hello\r\n\r\n<p>hi</p>\r\n", std::chrono::system_clock::now() + 1h);
      EXPECT_TRUE(put) << put.error().Message();
    }
    return std::move(*opened);
  }

  // Rounds of delivery, every stored message made due before each; the log.
  static std::string deliver(Outbox& outbox, int rounds = 1) {
    return test::CaptureStderr([&] {
      for (int i = 0; i < rounds; ++i) {
        exec("UPDATE korvo_mail_outbox SET due_at = '2000-01-01 00:00:00'");
        outbox.DeliverDue({});
      }
    });
  }

  static constexpr Timeout kStepLimits[] = {&config::EmailConfig::ConnectTimeout, &config::EmailConfig::GreetingTimeout,
                                            &config::EmailConfig::CommandTimeout, &config::EmailConfig::DataTimeout,
                                            &config::EmailConfig::BlockTimeout,   &config::EmailConfig::FinalTimeout};
  config::EmailConfig cfg_;
};

// Once the server has answered 250 to the data, the message is sent: a QUIT
// that meets a dropped connection or a 421 is logged as a warning, and the
// message is neither failed nor sent again.
TEST_F(SMTPExchangeTest, TheReplyToTheDataEndsTheMessageWhateverTheQUITMeets) {
  const std::pair<const char*, Answer> cases[] = {
      {"the connection dropped at QUIT", Answer::HangUp()},
      {"421 to QUIT", "421 4.3.2 shutting down"},
  };
  for (const auto& [name, quit] : cases) {
    SCOPED_TRACE(name);
    exec("DELETE FROM korvo_mail_outbox");
    ScriptedSMTP server("220 mx.test", ScriptedSMTP::Willing("QUIT", quit));
    auto outbox = outboxWith(server, {"a@korvo.test", "b@korvo.test", "c@korvo.test"});
    ASSERT_NE(outbox, nullptr);

    std::string log = deliver(*outbox, 3);

    EXPECT_EQ(server.Accepted(), 3) << log;
    EXPECT_EQ(stored(), 0u);
    EXPECT_THAT(log, Not(HasSubstr("ERROR")));
    EXPECT_THAT(log, HasSubstr("was accepted; after that: smtp: QUIT: "));
  }
}

// Each wait ends at its own limit (the others at 5 s): the step that waits
// 600 ms fails at a 200 ms limit and passes at 5 s. EMAIL_SMTP_TIMEOUT bounds
// the waits before the final reply together; the final reply has its own.
TEST_F(SMTPExchangeTest, EachWaitEndsAtItsOwnLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> slow;  // the steps answered after 600 ms
    Timeout limit;                  // 200 ms, then 5 s
    std::string error;
  };
  const Case cases[] = {
      {"the greeting", {"greeting"}, &config::EmailConfig::GreetingTimeout, "smtp: greeting: timed out"},
      {"EHLO", {"EHLO"}, &config::EmailConfig::CommandTimeout, "smtp: EHLO: timed out"},
      {"RCPT TO", {"RCPT"}, &config::EmailConfig::CommandTimeout, "smtp: RCPT TO: timed out"},
      {"DATA", {"DATA"}, &config::EmailConfig::DataTimeout, "smtp: DATA: timed out"},
      {"the final dot", {"."}, &config::EmailConfig::FinalTimeout, "smtp: message: timed out"},
      {"the steps before the final reply together, 1.8 s of 1.5 s",
       {"greeting", "EHLO", "MAIL"},
       &config::EmailConfig::SendTimeout,
       "smtp: MAIL FROM: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers = ScriptedSMTP::Willing();
    Answer greeting("220 mx.test");
    for (const std::string& step : c.slow) {
      Answer& slow = step == "greeting" ? greeting : answers.at(step);
      slow.delay = 600ms;
    }
    ScriptedSMTP server(greeting, answers);
    bool whole = c.limit == &config::EmailConfig::SendTimeout;

    cfg_.*c.limit = whole ? 1500ms : 200ms;
    auto sent = send(server);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.error);
    EXPECT_FALSE(Is(sent.error(), smtp::ErrPermanent));

    cfg_.*c.limit = whole ? 0s : 5s;
    sent = send(server);
    EXPECT_TRUE(sent) << sent.error().Message();
    EXPECT_EQ(server.Accepted(), c.slow == std::vector<std::string>{"."} ? 2 : 1);
  }
}

// A final reply slower than EMAIL_SMTP_TIMEOUT is waited for: the message
// goes once, not once per attempt.
TEST_F(SMTPExchangeTest, AFinalReplySlowerThanTheExchangeBoundIsSentOnce) {
  cfg_.SendTimeout = 500ms;
  ScriptedSMTP server("220 mx.test", ScriptedSMTP::Willing(".", Answer("250 2.0.0 queued", 1s)));
  auto outbox = outboxWith(server, {"a@korvo.test", "b@korvo.test"});
  ASSERT_NE(outbox, nullptr);

  std::string log = deliver(*outbox, 2);

  EXPECT_EQ(log, "");
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(stored(), 0u);
}

// A 5xx reply at any step drops the message with its log line; a 4xx, a
// dropped connection or a time-out leaves it for the next attempt.
TEST_F(SMTPExchangeTest, A5xxAtAnyStepIsFinalWhileA4xxADropOrATimeOutIsRetried) {
  struct Case {
    std::string name;
    std::string step;  // "greeting" or a command's first word, "." for the final dot
    Answer answer;
    bool dropped;
    std::string error;
  };
  const Case cases[] = {
      {"554 greeting", "greeting", "554 5.3.2 no service", true, "smtp: greeting: 554 5.3.2 no service"},
      {"535 to AUTH", "AUTH", "535 5.7.8 bad credentials", true, "smtp: AUTH: 535 5.7.8 bad credentials"},
      {"550 to MAIL FROM", "MAIL", "550 5.7.1 sender refused", true, "smtp: MAIL FROM: 550 5.7.1 sender refused"},
      {"554 to DATA", "DATA", "554 5.5.1 no valid recipients", true, "smtp: DATA: 554 5.5.1 no valid recipients"},
      {"552 to the final dot", ".", "552 5.3.4 message too big", true, "smtp: message: 552 5.3.4 message too big"},
      {"451 to DATA", "DATA", "451 4.3.0 try later", false, "smtp: DATA: 451 4.3.0 try later"},
      {"452 to the final dot", ".", "452 4.3.1 disk full", false, "smtp: message: 452 4.3.1 disk full"},
      {"a drop at the final dot", ".", Answer::HangUp(), false, "smtp: message: connection closed"},
      {"a time-out at the final dot", ".", Answer("250 2.0.0 queued", 1s), false, "smtp: message: timed out"},
  };
  cfg_.FinalTimeout = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM korvo_mail_outbox");
    Answers answers = ScriptedSMTP::Willing();
    Answer greeting("220 mx.test");
    (c.step == "greeting" ? greeting : answers.at(c.step)) = c.answer;
    ScriptedSMTP server(greeting, answers);
    auto outbox = outboxWith(server, {"user@korvo.test"});
    ASSERT_NE(outbox, nullptr);

    std::string log = deliver(*outbox);

    EXPECT_THAT(log, HasSubstr(c.error));
    if (c.dropped) {
      EXPECT_THAT(log, HasSubstr("ERROR mail outbox: message dropped"));
      EXPECT_THAT(log, HasSubstr("reason=\"the mail server refused it for good\""));
      EXPECT_EQ(stored(), 0u);
    } else {
      EXPECT_THAT(log, Not(HasSubstr("message dropped")));
      auto attempts = testdb::DB()->First("SELECT attempts FROM korvo_mail_outbox");
      ASSERT_TRUE(attempts) << "the message is kept for the next attempt";
      EXPECT_EQ(attempts->Uint(0), 1u);
    }
  }
}

// No address reaches the log, in whatever form the server echoes it.
TEST_F(SMTPExchangeTest, NoAddressReachesTheLogEvenWhenTheServerEchoesIt) {
  struct Case {
    std::string name;
    std::string to;
    std::string step;
    std::string reply;
  };
  const Case cases[] = {
      {"the recipient in a 550", "person@example.com", "RCPT", "550 5.1.1 <person@example.com>: user unknown"},
      {"the recipient in capitals in a 450", "person@example.com", "RCPT", "450 4.2.1 <PERSON@Example.COM> busy"},
      {"a quoted recipient with a blank, echoed with its command", "\"ann lee\"@example.com", "RCPT",
       "550 5.1.1 no such user: {line}"},
      {"the sender in a 553", "person@example.com", "MAIL", "553 5.1.8 sender <noreply@korvo.test> refused"},
      {"the recipient in the final reply", "person@example.com", ".", "554 5.7.1 refused for person@example.com"},
      {"an address of another form", "person@example.com", "RCPT", "550 5.1.1 person+x@mail.example.com unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM korvo_mail_outbox");
    ScriptedSMTP server("220 mx.test", ScriptedSMTP::Willing(c.step, c.reply.c_str()));
    auto outbox = outboxWith(server, {c.to});
    ASSERT_NE(outbox, nullptr);

    std::string log = deliver(*outbox);

    EXPECT_THAT(log, HasSubstr("[address]"));
    EXPECT_THAT(log, Not(HasSubstr("@")));
    for (const char* part : {"person", "ann lee", "noreply"}) EXPECT_THAT(log, Not(HasSubstr(part)));
  }
}

TEST(SMTPLoopbackTest, LoopbackIsLocalhostOrAnAddressOfItsNetwork) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"126.255.255.255", false},
      {"mail.example.com", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"0x7f000001", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(smtp::IsLoopbackHost(host), loopback) << host;
}

}  // namespace
}  // namespace korvo::emailService
