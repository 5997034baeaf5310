// A small SMTP client: one message per exchange over one connection.
//
// The exchange: greeting; EHLO (HELO when refused, and then no
// authentication); STARTTLS when offered, with the certificate chain and the
// host name or address verified, then EHLO again; after an EHLO the server
// must offer AUTH, and PLAIN is used, never over a plain connection to
// another host than this machine's loopback; MAIL FROM (with BODY=8BITMIME
// and SMTPUTF8 when offered), RCPT TO, DATA, QUIT.
//
// Every wait (connect, TLS handshake, each reply) ends at one deadline set
// at the start. Error texts read "smtp: <step>: <reason>" and hold the
// server's reply where it refused a step, never the password.
#pragma once

#include <chrono>
#include <string_view>

#include "config/config.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::emailService::smtp {

// True when text holds no control character (U+0000 to U+001F, U+007F),
// so that it can stand in one command or header line.
bool IsOneLine(std::string_view text);

// Sends message (header lines, an empty line, the body) from one address to
// another through the server of cfg (SMTPHost, SMTPPort, SMTPUser,
// SMTPPassword, RootCerts), the whole exchange within limit. Line ends go
// out as CRLF and lines starting with a dot get a second one. Runs on the
// blocking-work pool (utils/blocking): errors::ErrOverloaded when its queue
// is full.
errors::Result<> SendMail(const config::EmailConfig& cfg, std::string_view from, std::string_view to,
                          std::string_view message, std::chrono::milliseconds limit);

}  // namespace korvo::emailService::smtp
