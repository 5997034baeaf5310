#include "service/emailService/smtpClient.hpp"

#include <arpa/inet.h>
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
// The message goes out in blocks of this size, each within Limits::block.
constexpr std::size_t kDataBlock = 64 * 1024;
// The longest wait for the reply to QUIT, which no longer matters.
constexpr Limits::Duration kQuitLimit = std::chrono::seconds(30);
// The commands an exchange can send before DATA: EHLO, STARTTLS, EHLO
// again, AUTH, MAIL FROM, RCPT TO.
constexpr int kMostCommands = 6;

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// A refusal that every later attempt would meet as well.
Error permanent(const Error& err) { return Error::Wrap("%w: " + err.Message(), ErrPermanent); }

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

// The text with every occurrence of secret, in any letter case, replaced
// by mark.
std::string redact(std::string text, std::string_view secret, std::string_view mark) {
  if (secret.empty()) return text;
  std::string folded = text::ToLowerASCII(text);
  const std::string key = text::ToLowerASCII(secret);
  for (auto at = folded.find(key); at != std::string::npos; at = folded.find(key, at + mark.size())) {
    text.replace(at, key.size(), mark);
    folded.replace(at, key.size(), mark);
  }
  return text;
}

constexpr std::string_view kAddressMark = "[address]";

// A character that can stand in an address as a server writes it.
bool isAddressChar(char ch) {
  return !text::IsControl(ch) && std::string_view(" <>()[],;\\\"").find(ch) == std::string_view::npos;
}

// The text with each word that holds an "@" replaced: a server may echo an
// address in any form, and none may reach a log.
std::string maskAddresses(std::string text) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    std::size_t begin = at, end = at + 1;
    while (begin > 0 && isAddressChar(text[begin - 1])) --begin;
    while (end < text.size() && isAddressChar(text[end])) ++end;
    text.replace(begin, end - begin, kAddressMark);
    at = begin + kAddressMark.size();
  }
  return text;
}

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
  Exchange(const config::EmailConfig& cfg, const Limits& limits, std::string_view from, std::string_view to)
      : cfg_(cfg), limits_(limits), from_(from), to_(to), beforeFinalEnd_(Clock::now() + limits.beforeFinal) {}
  Result<Sent> Run(std::string_view message);

 private:
  // A wait of at most limit that ends before the final reply's bound.
  void within(Limits::Duration limit) { conn_.SetDeadline(std::min(Clock::now() + limit, beforeFinalEnd_)); }
  // Sends line (unless empty) with CRLF and reads the reply.
  Result<Reply> command(std::string_view line, std::string_view step);
  // The same, failing unless the reply's first digit is want.
  Result<> expect(std::string_view line, int want, std::string_view step);
  // The step's failure for a reply it did not want: permanent for a 5xx.
  Error refusal(std::string_view step, const Reply& reply) const;
  Result<> hello();
  Result<> startTLS();
  Result<> authenticate();
  Result<> mailTransaction();
  Result<> data(std::string_view message);
  bool offers(const char* keyword) const { return extensions_ && extensions_->contains(keyword); }

  const config::EmailConfig& cfg_;
  const Limits& limits_;
  std::string_view from_, to_;
  Clock::time_point beforeFinalEnd_;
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
  if (reply->code / 100 != want) return Fail(refusal(step, *reply));
  return {};
}

Error Exchange::refusal(std::string_view step, const Reply& reply) const {
  // A server may echo a command in its reply: the credentials and the
  // addresses are taken out.
  std::string text = reply.Text();
  const std::string response = plainResponse(cfg_.SMTPUser, cfg_.SMTPPassword);
  for (std::string_view secret : {std::string_view(response), std::string_view(cfg_.SMTPPassword)}) {
    text = redact(std::move(text), secret, "[redacted]");
  }
  for (std::string_view address : {to_, from_}) text = redact(std::move(text), address, kAddressMark);
  Error refused = stepError(step, printable(maskAddresses(std::move(text))));
  return reply.code / 100 == 5 ? permanent(refused) : refused;
}

Result<> Exchange::hello() {
  within(limits_.command);
  auto reply = command(fmt::format("EHLO {}", kClientName), "EHLO");
  if (!reply) return Fail(reply.error());
  if (reply->code / 100 != 2) {
    extensions_.reset();
    within(limits_.command);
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
  within(limits_.command);
  if (auto ok = expect("STARTTLS", 2, "STARTTLS"); !ok) return ok;
  // Bytes sent before the handshake must not pass for protected replies.
  if (conn_.Buffered()) return Fail(stepError("STARTTLS", "data after the reply"));
  within(limits_.connect);
  if (auto secured = conn_.StartTLS(ctx->get(), cfg_.SMTPHost); !secured) {
    return Fail(stepError("TLS handshake", secured.error().Message()));
  }
  return hello();
}

Result<> Exchange::authenticate() {
  if (!offers("auth")) return Fail(Error("smtp: server doesn't support AUTH"));
  if (!conn_.Secure() && !IsLoopbackHost(cfg_.SMTPHost)) return Fail(stepError("AUTH", "unencrypted connection"));
  within(limits_.command);
  return expect("AUTH PLAIN " + plainResponse(cfg_.SMTPUser, cfg_.SMTPPassword), 2, "AUTH");
}

Result<> Exchange::mailTransaction() {
  // An address outside ASCII needs SMTPUTF8 (RFC 6531); without it no
  // server will take the message.
  bool international = !isASCII(from_) || !isASCII(to_);
  if (international && !offers("smtputf8")) {
    return Fail(permanent(stepError("MAIL FROM", "an address outside ASCII, and the server offers no SMTPUTF8")));
  }
  std::string mailFrom = fmt::format("MAIL FROM:<{}>", from_);
  if (offers("8bitmime")) mailFrom += " BODY=8BITMIME";
  if (international) mailFrom += " SMTPUTF8";
  within(limits_.command);
  if (auto ok = expect(mailFrom, 2, "MAIL FROM"); !ok) return ok;
  within(limits_.command);
  return expect(fmt::format("RCPT TO:<{}>", to_), 2, "RCPT TO");
}

Result<> Exchange::data(std::string_view message) {
  within(limits_.data);
  if (auto ok = expect("DATA", 3, "DATA"); !ok) return ok;
  std::string stuffed = dotStuffed(message);
  for (std::size_t at = 0; at < stuffed.size(); at += kDataBlock) {
    within(limits_.block);
    if (auto sent = conn_.Write(std::string_view(stuffed).substr(at, kDataBlock)); !sent) {
      return Fail(stepError("message", sent.error().Message()));
    }
  }
  // The final reply has its own limit, whatever the steps before it took.
  conn_.SetDeadline(Clock::now() + limits_.final);
  return expect("", 2, "message");
}

Result<Sent> Exchange::Run(std::string_view message) {
  within(limits_.connect);
  if (auto dialed = conn_.Dial(cfg_.SMTPHost, cfg_.SMTPPort); !dialed) {
    return Fail(stepError(fmt::format("connect {}:{}", cfg_.SMTPHost, cfg_.SMTPPort), dialed.error().Message()));
  }
  within(limits_.greeting);
  if (auto greeted = expect("", 2, "greeting"); !greeted) return Fail(greeted.error());
  if (auto introduced = hello(); !introduced) return Fail(introduced.error());
  if (offers("starttls")) {
    if (auto secured = startTLS(); !secured) return Fail(secured.error());
  }
  if (extensions_) {
    if (auto authenticated = authenticate(); !authenticated) return Fail(authenticated.error());
  }
  if (auto envelope = mailTransaction(); !envelope) return Fail(envelope.error());
  if (auto accepted = data(message); !accepted) return Fail(accepted.error());
  // Accepted: the message is sent, whatever becomes of the QUIT.
  conn_.SetDeadline(Clock::now() + limits_.quit);
  auto closed = expect("QUIT", 2, "QUIT");
  return Sent{closed ? std::nullopt : std::optional<Error>(closed.error())};
}

Limits::Duration positiveOr(std::chrono::nanoseconds value, Limits::Duration fallback) {
  return value.count() > 0 ? std::chrono::ceil<Limits::Duration>(value) : fallback;
}

}  // namespace

bool IsOneLine(std::string_view text) { return std::none_of(text.begin(), text.end(), text::IsControl); }

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

Limits Limits::From(const config::EmailConfig& cfg) {
  using std::chrono::minutes;
  Limits limits{
      .connect = positiveOr(cfg.ConnectTimeout, std::chrono::seconds(30)),
      .greeting = positiveOr(cfg.GreetingTimeout, minutes(5)),
      .command = positiveOr(cfg.CommandTimeout, minutes(5)),
      .data = positiveOr(cfg.DataTimeout, minutes(2)),
      .block = positiveOr(cfg.BlockTimeout, minutes(3)),
      .final = positiveOr(cfg.FinalTimeout, minutes(10)),
      .beforeFinal = {},
      .quit = {},
  };
  limits.quit = std::min(limits.command, kQuitLimit);
  // Unbounded, the waits before the final reply take at most the sum of
  // their limits for a message of one block.
  Duration sum = 2 * limits.connect + limits.greeting + kMostCommands * limits.command + limits.data + limits.block;
  limits.beforeFinal = positiveOr(cfg.SendTimeout, sum);
  return limits;
}

Result<Sent> SendMail(const config::EmailConfig& cfg, std::string_view from, std::string_view to,
                      std::string_view message, const Limits& limits) {
  if (cfg.SMTPHost.empty() || !IsOneLine(cfg.SMTPHost)) return Fail(Error("smtp: invalid server host"));
  if (cfg.SMTPPort < 1 || cfg.SMTPPort > 65535) return Fail(Error(fmt::format("smtp: invalid port {}", cfg.SMTPPort)));
  if (!IsOneLine(from) || !IsOneLine(to)) return Fail(Error("smtp: an address holds a control character"));
  return Exchange(cfg, limits, from, to).Run(message);
}

}  // namespace korvo::emailService::smtp
