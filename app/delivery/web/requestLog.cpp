/*
 * Builds the chain step that times the later steps, has answer turn a returned error into a reply,
 * and queues one log line, as aligned text or as JSON. The step returns success even after a
 * failed chain, as the error has been answered by then. The text form takes the time of day from
 * one LogClock shared by the process, whose own thread rewrites it while requests read it.
 */
#include "delivery/web/requestLog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "config/duration.hpp"
#include "delivery/web/router.hpp"
#include "utils/log/lines.hpp"
#include "utils/log/log.hpp"
#include "utils/worker/worker.hpp"

namespace korvo::web {
namespace {

// "HH:MM:SS" is exactly eight bytes, so the shared clock text fits one
// atomic word that readers load without a lock.
class LogClock {
 public:
  static LogClock& Instance() {
    static LogClock clock;
    return clock;
  }
  // The view points into out, which must outlive it, and no zero byte ends it. Relaxed order is
  // enough because the word is the whole message: a reader gets the old text or the new one, never
  // a mix.
  std::string_view Now(char (&out)[8]) const {
    std::uint64_t word = text_.load(std::memory_order_relaxed);
    std::memcpy(out, &word, 8);
    return {out, 8};
  }

 private:
  LogClock() {
    // Fills the text before the thread starts, so no reader sees the initial zero word.
    refresh();
    ticker_ = std::jthread([this](std::stop_token stop) {
      worker::RunEvery(stop, std::chrono::milliseconds(500), [this] { refresh(); });
    });
  }
  void refresh() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    // NOLINTNEXTLINE(cert-err33-c): hours, minutes and seconds always fit
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    std::uint64_t word;
    std::memcpy(&word, buf, 8);
    text_.store(word, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> text_{0};
  // Declared after text_, so it is destroyed first: a jthread asks its thread to stop and joins it
  // while text_ still exists.
  std::jthread ticker_;
};

bool useColours() {
  const char* term = std::getenv("TERM");
  const char* noColor = std::getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) && !(term && std::string_view(term) == "dumb") &&
         !(noColor && std::string_view(noColor) == "1");
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";

std::string_view statusColour(unsigned status) {
  if (status >= 200 && status < 300) return "\x1b[32m";
  if (status >= 300 && status < 400) return "\x1b[34m";
  if (status >= 400 && status < 500) return "\x1b[33m";
  return kRed;
}

std::string_view methodColour(http::verb method) {
  switch (method) {
    case http::verb::get: return "\x1b[36m";
    case http::verb::post: return "\x1b[32m";
    case http::verb::put: return "\x1b[33m";
    case http::verb::delete_: return kRed;
    case http::verb::patch: return "\x1b[37m";
    case http::verb::head: return "\x1b[35m";
    case http::verb::options: return "\x1b[34m";
    default: return {};
  }
}

// Width in characters, not bytes ("µs").
size_t displayWidth(std::string_view text) {
  size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx): "µs" is C2 B5 73, three bytes but width 2.
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

using Out = fmt::memory_buffer;

void pad(Out& out, size_t width, std::string_view text, bool right) {
  // Compared before subtracting, since size_t would wrap; text wider than the column is written
  // whole and shifts the rest of the line.
  size_t fill = width > displayWidth(text) ? width - displayWidth(text) : 0;
  auto blanks = [&] {
    for (size_t i = 0; i < fill; ++i) out.push_back(' ');
  };
  if (right) blanks();
  out.append(text);
  if (!right) blanks();
}

void coloured(Out& out, bool colour, std::string_view code, auto&& write) {
  if (colour && !code.empty()) out.append(code);
  write();
  if (colour && !code.empty()) out.append(kReset);
}

}  // namespace

namespace {

// The JSON form of the line: one object with the request's fields; the
// status, the duration in ms (to the microsecond) and the body's bytes are
// numbers, so that log pipelines compare and sum them.
void writeJSONLine(const Ctx& c, unsigned status, std::chrono::nanoseconds latency, const Result<>& chain) {
  // Rounds to three decimals: 1234567 ns is 1.234567 ms, times 1000 rounds to 1235, which gives
  // 1.235.
  double ms = std::round(std::chrono::duration<double, std::milli>(latency).count() * 1000) / 1000;
  std::string error = chain ? std::string() : chain.error().Message();
  nlohmann::ordered_json attrs = {
      {"method", c.MethodString()}, {"route", c.RoutePattern()}, {"path", c.Path()},         {"status", status},
      {"duration_ms", ms},          {"client", c.ClientIP()},    {"bytes", c.ResBodySize()}, {"error", error}};
  if (c.Local().loggedAccount) attrs["account"] = *c.Local().loggedAccount;
  // The level follows the chain's result, not the status: a handler that sets 500 itself and
  // returns success is logged as info.
  log::QueueLines(log::JSONLine(chain ? "info" : "error", "request", std::move(attrs)));
}

}  // namespace

// router is held by reference and must outlive the returned handler. The terminal and environment
// are looked at once, here, so later changes to TERM or NO_COLOR do not reach it.
Handler RequestLogger(const Router& router, ErrorAnswer answer) {
  LogClock& clock = LogClock::Instance();
  bool colour = useColours();
  return [&router, &clock, colour, answer = std::move(answer)](Ctx& c) -> Result<> {
    auto start = std::chrono::steady_clock::now();
    Result<> chain = c.Next();
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // Comes after the latency is taken and before the status is read: the time leaves out
    // answering the error, while the logged status is the one in place after the answer.
    if (!chain) answer(c, chain.error());
    unsigned status = c.Res().head.result_int();
    if (log::JSON()) {
      writeJSONLine(c, status, latency, chain);
      return {};
    }

    Out out;
    char now[8];
    out.append(clock.Now(now));
    out.append(std::string_view(" | "));
    coloured(out, colour, statusColour(status), [&] { fmt::format_to(std::back_inserter(out), "{:>3}", status); });
    out.append(std::string_view(" | "));
    pad(out, 13, config::FormatDuration(latency), true);
    out.append(std::string_view(" | "));
    pad(out, 15, c.ClientIP(), true);
    out.append(std::string_view(" | "));
    // Padding runs inside the colour codes, so pad never counts their bytes: GET gets four blanks
    // with or without colour.
    coloured(out, colour, methodColour(c.Method()), [&] { pad(out, 7, c.MethodString(), false); });
    out.append(std::string_view(" | "));
    pad(out, std::max<size_t>(15, router.LongestRoutePath()), c.Path(), false);
    out.append(std::string_view(" | "));
    out.append(c.RequestID());
    if (c.Local().loggedAccount) fmt::format_to(std::back_inserter(out), " | account={}", *c.Local().loggedAccount);
    if (!chain) {
      out.append(std::string_view(" | "));
      coloured(out, colour, kRed, [&] { out.append(chain.error().Message()); });
    }
    out.push_back('\n');
    log::QueueLines(std::string_view(out.data(), out.size()));
    return {};
  };
}

}  // namespace korvo::web
