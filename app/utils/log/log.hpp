// The process's two loggers, both writing to standard error:
//   Print  -> "YYYY/MM/DD HH:MM:SS message" (level info unless told)
//   Error  -> "YYYY/MM/DD HH:MM:SS ERROR message key=value ..."
// With the JSON format on (LOG_FORMAT=json) each entry is instead one JSON
// object per line: {"time": RFC 3339 with milliseconds, "level", "message",
// then the attributes}. An entry written while a request runs carries the
// request's id (request_id=... at the end of a text line). Each entry is
// written with a single write call, so entries from several threads never
// interleave. Nothing secret may be passed to either.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace korvo::log {

using Attr = std::pair<std::string_view, std::string_view>;

// The level a JSON entry carries. A plain text entry shows none: its words
// say it ("Warning: ...").
enum class Level { Info, Warn, Error };

void Print(std::string_view message, Level level = Level::Info);
void Error(std::string_view message, std::initializer_list<Attr> attrs = {});

// Switches every logger of the process to JSON lines (or back to text).
void UseJSON(bool on);
bool JSON();
// One JSON entry to fd with the level, message and attributes, the request
// id included; for loggers of their own (failed statements).
void WriteJSON(int fd, std::string_view level, std::string_view message, std::initializer_list<Attr> attrs);
// That entry as text, ending in '\n' (the request log queues it).
std::string JSONLine(std::string_view level, std::string_view message, std::initializer_list<Attr> attrs);
// The same with the attributes as a JSON object, whose values keep their
// types (a number stays a JSON number).
std::string JSONLine(std::string_view level, std::string_view message, nlohmann::ordered_json attrs);

// While it lives, entries written by the calling fiber (or thread) carry
// this request id; the text must outlive the scope.
class RequestScope {
 public:
  explicit RequestScope(const std::string& requestID);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  const void* outer_;
};
// A diagnostic on standard output: the text as one bare line, or a JSON
// entry with JSON logs on.
void Diagnostic(std::string_view text, Level level = Level::Info);

// The id of the request the caller runs for; empty outside one.
std::string_view CurrentRequestID();

// The entry prefix for the current local time: "YYYY/MM/DD HH:MM:SS ".
std::string Stamp();
// Writes all of text to fd, retrying short writes; gives up on an error.
void WriteAll(int fd, std::string_view text);

}  // namespace korvo::log
