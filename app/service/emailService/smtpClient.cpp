#include "service/emailService/smtpClient.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/emailService/connection.hpp"
#include "utils/base64/base64.hpp"
#include "utils/text/text.hpp"

namespace korvo::emailService::smtp {

const errors::Error ErrPermanent{"refused for good"};

namespace {

using errors::Error;
using errors::Fail;
using errors::Result;
using Clock = Conn::Clock;

// The name this client gives itself in EHLO and HELO.
constexpr std::string_view kClientName = "localhost";
// The longest reply accepted, all its lines together.
constexpr std::size_t kMaxReply = 64 * 1024;

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// A refusal that every later attempt would meet as well.
Error permanent(Error err) { return Error::Wrap("%w: " + err.Message(), ErrPermanent); }

Error stepError(std::string_view step, std::string_view reason) {
  return Error(fmt::format("smtp: {}: {}", step, reason));
}

// Text from the server, fit for an error message: no control characters,
// and not too long.
std::string printable(std::string_view text) {
  constexpr std::size_t kMaxShown = 512;
  std::string out(text.substr(0, kMaxShown));
  std::replace_if(out.begin(), out.end(), text::IsControl, '?');
  return text.size() > kMaxShown ? out + "..." : out;
}

// The text with every occurrence of secret replaced.
std::string redact(std::string text, std::string_view secret) {
  constexpr std::string_view kMark = "[redacted]";
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
  return text;
}

// Hosts that name this machine, where PLAIN may go without TLS.
bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// "\0user\0password" in base64, the initial response of AUTH PLAIN.
std::string plainResponse(std::string_view user, std::string_view password) {
  std::string raw;
  raw.append(1, '\0').append(user).append(1, '\0').append(password);
  return base64::Encode(raw);
}

// The message as DATA sends it: CRLF line ends, a dot doubled at the start
// of a line, closed by a line holding one dot.
std::string dotStuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 5);
  bool lineStart = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char ch = message[i];
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && ch == '.') out += '.';
    out += ch;
    lineStart = false;
  }
  if (!lineStart) out += "\r\n";
  return out += ".\r\n";
}

// One reply: its code and the text of each of its lines.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // The code and the lines' texts, as received.
  std::string Text() const {
    std::string text = std::to_string(code);
    for (const std::string& line : lines) text.append(" ").append(line);
    return text;
  }
};

// "NNN text" ends a reply, "NNN-text" continues it; all lines share the code.
Result<Reply> readReply(Conn& conn) {
  Reply reply;
  std::size_t size = 0;
  for (;;) {
    auto line = conn.ReadLine(kMaxReply);
    if (!line) return Fail(line.error());
    size += line->size();
    if (size > kMaxReply) return Fail(Error("reply too long"));
    const std::string& l = *line;
    bool last = l.size() == 3 || (l.size() > 3 && l[3] == ' ');
    bool digits =
        l.size() >= 3 && std::all_of(l.begin(), l.begin() + 3, [](char ch) { return ch >= '0' && ch <= '9'; });
    int code = digits ? (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0') : 0;
    if (!digits || (!last && l[3] != '-') || (!reply.lines.empty() && code != reply.code)) {
      return Fail(Error("malformed reply"));
    }
    reply.code = code;
    reply.lines.push_back(l.size() > 4 ? l.substr(4) : "");
    if (last) return reply;
  }
}

// The steps of one exchange; each fails with "smtp: <step>: <reason>".
class Exchange {
 public:
  Exchange(const config::EmailConfig& cfg, Clock::time_point deadline) : cfg_(cfg), conn_(deadline) {}
  Result<> Run(std::string_view from, std::string_view to, std::string_view message);

 private:
  // Sends line (unless empty) with CRLF and reads the reply.
  Result<Reply> command(std::string_view line, std::string_view step);
  // The same, failing unless the reply's first digit is want.
  Result<> expect(std::string_view line, int want, std::string_view step);
  Result<> hello();
  Result<> startTLS();
  Result<> authenticate();
  bool offers(const char* keyword) const { return extensions_ && extensions_->contains(keyword); }

  const config::EmailConfig& cfg_;
  Conn conn_;
  // The EHLO keywords, in lower case; none after HELO.
  std::optional<std::set<std::string, std::less<>>> extensions_;
};

Result<Reply> Exchange::command(std::string_view line, std::string_view step) {
  if (!line.empty()) {
    if (auto sent = conn_.Write(std::string(line) + "\r\n"); !sent) {
      return Fail(stepError(step, sent.error().Message()));
    }
  }
  auto reply = readReply(conn_);
  if (!reply) return Fail(stepError(step, reply.error().Message()));
  return reply;
}

Result<> Exchange::expect(std::string_view line, int want, std::string_view step) {
  auto reply = command(line, step);
  if (!reply) return Fail(reply.error());
  if (reply->code / 100 != want) return Fail(stepError(step, printable(reply->Text())));
  return {};
}

Result<> Exchange::hello() {
  auto reply = command(fmt::format("EHLO {}", kClientName), "EHLO");
  if (!reply) return Fail(reply.error());
  if (reply->code / 100 != 2) {
    extensions_.reset();
    return expect(fmt::format("HELO {}", kClientName), 2, "HELO");
  }
  extensions_.emplace();
  for (std::size_t i = 1; i < reply->lines.size(); ++i) {
    std::string_view line = reply->lines[i];
    extensions_->insert(text::ToLowerASCII(line.substr(0, line.find(' '))));
  }
  return {};
}

Result<> Exchange::startTLS() {
  auto ctx = TLSContext(cfg_.RootCerts);
  if (!ctx) return Fail(stepError("STARTTLS", ctx.error().Message()));
  if (auto ok = expect("STARTTLS", 2, "STARTTLS"); !ok) return ok;
  // Bytes sent before the handshake must not pass for protected replies.
  if (conn_.Buffered()) return Fail(stepError("STARTTLS", "data after the reply"));
  if (auto secured = conn_.StartTLS(ctx->get(), cfg_.SMTPHost); !secured) {
    return Fail(stepError("TLS handshake", secured.error().Message()));
  }
  return hello();
}

Result<> Exchange::authenticate() {
  if (!offers("auth")) return Fail(Error("smtp: server doesn't support AUTH"));
  if (!conn_.Secure() && !isLoopbackName(cfg_.SMTPHost)) return Fail(stepError("AUTH", "unencrypted connection"));
  std::string response = plainResponse(cfg_.SMTPUser, cfg_.SMTPPassword);
  auto reply = command("AUTH PLAIN " + response, "AUTH");
  if (!reply) return Fail(reply.error());
  if (reply->code / 100 == 2) return {};
  // A server may echo the command in its reply.
  return Fail(stepError("AUTH", printable(redact(redact(reply->Text(), response), cfg_.SMTPPassword))));
}

Result<> Exchange::Run(std::string_view from, std::string_view to, std::string_view message) {
  if (auto dialed = conn_.Dial(cfg_.SMTPHost, cfg_.SMTPPort); !dialed) {
    return Fail(stepError(fmt::format("connect {}:{}", cfg_.SMTPHost, cfg_.SMTPPort), dialed.error().Message()));
  }
  if (auto greeted = expect("", 2, "greeting"); !greeted) return greeted;
  if (auto introduced = hello(); !introduced) return introduced;
  if (offers("starttls")) {
    if (auto secured = startTLS(); !secured) return secured;
  }
  if (extensions_) {
    if (auto authenticated = authenticate(); !authenticated) return authenticated;
  }
  // An address outside ASCII needs SMTPUTF8 (RFC 6531); without it no
  // server will take the message.
  bool international = !isASCII(from) || !isASCII(to);
  if (international && !offers("smtputf8")) {
    return Fail(permanent(stepError("MAIL FROM", "an address outside ASCII, and the server offers no SMTPUTF8")));
  }
  std::string mailFrom = fmt::format("MAIL FROM:<{}>", from);
  if (offers("8bitmime")) mailFrom += " BODY=8BITMIME";
  if (international) mailFrom += " SMTPUTF8";
  if (auto ok = expect(mailFrom, 2, "MAIL FROM"); !ok) return ok;
  auto recipient = command(fmt::format("RCPT TO:<{}>", to), "RCPT TO");
  if (!recipient) return Fail(recipient.error());
  if (recipient->code / 100 != 2) {
    Error refused = stepError("RCPT TO", printable(recipient->Text()));
    return Fail(recipient->code / 100 == 5 ? permanent(refused) : refused);
  }
  if (auto ok = expect("DATA", 3, "DATA"); !ok) return ok;
  if (auto sent = conn_.Write(dotStuffed(message)); !sent) return Fail(stepError("message", sent.error().Message()));
  if (auto ok = expect("", 2, "message"); !ok) return ok;
  return expect("QUIT", 2, "QUIT");
}

}  // namespace

bool IsOneLine(std::string_view text) { return std::none_of(text.begin(), text.end(), text::IsControl); }

Result<> SendMail(const config::EmailConfig& cfg, std::string_view from, std::string_view to, std::string_view message,
                  std::chrono::milliseconds limit) {
  if (cfg.SMTPHost.empty() || !IsOneLine(cfg.SMTPHost)) return Fail(Error("smtp: invalid server host"));
  if (cfg.SMTPPort < 1 || cfg.SMTPPort > 65535) return Fail(Error(fmt::format("smtp: invalid port {}", cfg.SMTPPort)));
  if (!IsOneLine(from) || !IsOneLine(to)) return Fail(Error("smtp: an address holds a control character"));
  Exchange exchange(cfg, Clock::now() + limit);
  return exchange.Run(from, to, message);
}

}  // namespace korvo::emailService::smtp
