#include "config/dotenv.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace korvo::config {
namespace {

using errors::Error;
using errors::Fail;
using errors::Result;
using Assignments = std::vector<std::pair<std::string, std::string>>;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isValidName(std::string_view name) {
  if (name.empty() || !isNameStart(name[0])) return false;
  for (char c : name) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

// A value from the earlier lines of the file, else from the environment.
std::string lookup(const Assignments& known, std::string_view name) {
  for (const auto& [key, value] : known) {
    if (key == name) return value;
  }
  const char* env = std::getenv(std::string(name).c_str());
  return env != nullptr ? env : "";
}

// Expands the "${NAME}" or "$NAME" at the start of text (text[0] is '$') into
// out and returns how many characters it took. A '$' that starts no
// reference is kept as it is.
std::size_t expandReference(std::string_view text, const Assignments& known, std::string& out) {
  if (text.size() > 1 && text[1] == '{') {
    if (auto close = text.find('}'); close != std::string_view::npos) {
      out += lookup(known, text.substr(2, close - 2));
      return close + 1;
    }
  } else {
    std::size_t end = 1;
    while (end < text.size() && isNameChar(text[end])) ++end;
    if (end > 1) {
      out += lookup(known, text.substr(1, end - 1));
      return end;
    }
  }
  out += '$';
  return 1;
}

// The character that a backslash escape stands for inside double quotes.
std::optional<char> escapedChar(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case '"':
    case '\\':
    case '$': return c;
    default: return std::nullopt;
  }
}

// Reads a double-quoted value; text starts after the opening quote. Returns
// the position just past the closing quote, or npos when there is none.
std::size_t readDoubleQuoted(std::string_view text, const Assignments& known, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') return i + 1;
    if (c == '$') {
      i += expandReference(text.substr(i), known, out);
    } else if (c == '\\' && i + 1 < text.size()) {
      if (auto escaped = escapedChar(text[i + 1])) {
        out += *escaped;
      } else {
        out.append(text.substr(i, 2));  // unknown escapes stay as written
      }
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return std::string_view::npos;
}

// Reads a single-quoted value literally; same contract as readDoubleQuoted.
std::size_t readSingleQuoted(std::string_view text, std::string& out) {
  auto close = text.find('\'');
  if (close == std::string_view::npos) return close;
  out.append(text.substr(0, close));
  return close + 1;
}

// text starts with the opening quote; only blanks and a comment may follow
// the closing one.
Result<std::string> quotedValue(std::string_view text, const Assignments& known) {
  std::string out;
  std::string_view body = text.substr(1);
  std::size_t end = text[0] == '"' ? readDoubleQuoted(body, known, out) : readSingleQuoted(body, out);
  if (end == std::string_view::npos) return Fail(Error("unterminated quoted value"));
  std::string_view rest = trim(body.substr(end));
  if (!rest.empty() && rest[0] != '#') return Fail(Error("unexpected text after quoted value"));
  return out;
}

// An unquoted value ends at a '#' that follows a blank and is trimmed.
std::string unquotedValue(std::string_view text, const Assignments& known) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && isBlank(text[i - 1])) {
      text = text.substr(0, i);
      break;
    }
  }
  text = trim(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '$') {
      i += expandReference(text.substr(i), known, out);
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string_view withoutExport(std::string_view key) {
  constexpr std::string_view kExport = "export";
  if (key.starts_with(kExport) && key.size() > kExport.size() && isBlank(key[kExport.size()])) {
    return trim(key.substr(kExport.size()));
  }
  return key;
}

// Parses one non-blank, non-comment line into a name and its value.
Result<std::pair<std::string, std::string>> parseAssignment(std::string_view line, const Assignments& known) {
  auto sep = line.find_first_of("=:");
  if (sep == std::string_view::npos) return Fail(Error("expected NAME=VALUE or NAME: VALUE"));
  std::string_view name = withoutExport(trim(line.substr(0, sep)));
  if (!isValidName(name)) return Fail(Error(fmt::format("invalid variable name {:?}", name)));

  std::string_view raw = line.substr(sep + 1);
  std::string_view value = trim(raw);
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    auto quoted = quotedValue(value, known);
    if (!quoted) return Fail(quoted.error());
    return std::pair{std::string(name), std::move(*quoted)};
  }
  return std::pair{std::string(name), unquotedValue(raw, known)};
}

void assign(Assignments& vars, std::pair<std::string, std::string> entry) {
  for (auto& [key, value] : vars) {
    if (key == entry.first) {
      value = std::move(entry.second);
      return;
    }
  }
  vars.push_back(std::move(entry));
}

// The file's text; nothing when there is no such file.
Result<std::optional<std::string>> readFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file && errno == ENOENT) return std::nullopt;
  if (!file) return Fail(Error(fmt::format("open {}: {}", path, errors::SystemMessage(errno))));
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file.get())) text.append(buf, n);
  if (std::ferror(file.get())) {
    return Fail(Error(fmt::format("read {}: {}", path, errors::SystemMessage(errno))));
  }
  return text;
}

}  // namespace

Dotenv ParseDotenv(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // byte order mark
  Dotenv parsed;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view content = trim(line);
    if (content.empty() || content[0] == '#') continue;
    if (auto entry = parseAssignment(line, parsed.vars)) {
      assign(parsed.vars, std::move(*entry));
    } else {
      parsed.faults.push_back({fmt::format("line {}", lineNo), std::nullopt, entry.error().Message()});
    }
  }
  return parsed;
}

Merged MergeDotenvFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {true, {{"", std::nullopt, text.error().Message()}}};
  if (!*text) return {};
  Dotenv parsed = ParseDotenv(**text);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): settings load at start-up, before any thread starts
  for (const auto& [name, value] : parsed.vars) ::setenv(name.c_str(), value.c_str(), 0);
  for (Fault& fault : parsed.faults) fault.variable = path + " " + fault.variable;
  return {true, std::move(parsed.faults)};
}

}  // namespace korvo::config
