// A small SMTP client: one message per exchange over one connection.
//
// The exchange: greeting; EHLO (HELO when refused, and then no
// authentication); STARTTLS when offered, with the certificate chain and the
// host name or address verified, then EHLO again; after an EHLO the server
// must offer AUTH, and PLAIN is used, never over a plain connection to
// another host than this machine's loopback; MAIL FROM (with BODY=8BITMIME
// when offered, and SMTPUTF8 when an address is outside ASCII), RCPT TO,
// DATA, QUIT. It blocks its thread: the outbox's sender runs it, never a
// request.
//
// Every wait has a limit of its own (Limits); the waits before the reply to
// the final dot share one bound as well, the reply to the dot never does.
// The server's 250 to the data ends the message's life (RFC 5321 section
// 6.1): what follows it (QUIT) is reported aside and never fails the send.
// A 5xx reply at any step is a permanent refusal (ErrPermanent), except to
// EHLO, which falls back to HELO. Error texts read "smtp: <step>: <reason>"
// and hold the server's reply where it refused a step, never the password
// nor an address (the sender's, the recipient's or any other the server
// echoes).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::emailService::smtp {

// The cause of a refusal that a later attempt would meet again: a 5xx
// reply, or an address outside ASCII for a server without SMTPUTF8. Every
// other failure may pass (a refused or dropped connection, TLS, a time
// limit, a 4xx reply).
extern const errors::Error ErrPermanent;

// True when text holds no control character (U+0000 to U+001F, U+007F),
// so that it can stand in one command or header line.
bool IsOneLine(std::string_view text);

// True when host names this machine's loopback: "localhost", "::1" or an
// address of 127.0.0.0/8 in dotted form. Only there may PLAIN go without TLS.
bool IsLoopbackHost(std::string_view host);

// The time limits of one exchange, from the settings of cfg (a limit of 0
// or less takes its default).
struct Limits {
  using Duration = std::chrono::milliseconds;

  Duration connect;      // the TCP connect, and again the TLS handshake
  Duration greeting;     // the server's 220
  Duration command;      // the reply to each command but DATA
  Duration data;         // the 354 to DATA
  Duration block;        // each block of the message written
  Duration final;        // the reply to the final dot
  Duration beforeFinal;  // every wait before that reply, together
  Duration quit;         // the reply to QUIT

  static Limits From(const config::EmailConfig& cfg);
  // The longest an exchange can last; a sender's claim on a message must
  // outlast it.
  Duration Longest() const { return beforeFinal + final + quit; }
};

// What followed the server's acceptance of a message: the failure of the
// QUIT, if it failed; the message is sent either way.
struct Sent {
  std::optional<errors::Error> afterwards;
};

// Sends message (header lines, an empty line, the body) from one address to
// another through the server of cfg (SMTPHost, SMTPPort, SMTPUser,
// SMTPPassword, RootCerts) within limits. Line ends go out as CRLF and
// lines starting with a dot get a second one.
errors::Result<Sent> SendMail(const config::EmailConfig& cfg, std::string_view from, std::string_view to,
                              std::string_view message, const Limits& limits);

}  // namespace korvo::emailService::smtp
