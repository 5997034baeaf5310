// Reading the messages the mail sinks store, independently of the server's
// own encoder: quoted-printable bodies decoded (RFC 2045 6.7).
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"

namespace korvo::test {

// "=" CRLF (a soft break) vanishes, "=XX" is that byte, the rest stays.
inline std::string DecodeQuotedPrintable(std::string_view text) {
  auto hex = [](char ch) {
    return ch >= '0' && ch <= '9'   ? ch - '0'
           : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
           : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                    : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The message with its body decoded: the head as it is, the empty line,
// then the body's bytes.
inline std::string DecodedMail(std::string_view eml) {
  auto end = eml.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::string(eml);
  return std::string(eml.substr(0, end + 4)) + DecodeQuotedPrintable(eml.substr(end + 4));
}

// One message as a sink (scripts/mail/sink.py) stored it: NNNNNN.eml with
// the bytes received, beside NNNNNN.json with the envelope.
struct SinkMessage {
  std::string eml;
  nlohmann::json envelope;
};

// The messages in a sink's directory, in the order they arrived. The sink
// writes the envelope before it renames the .eml into place, so both are
// whole.
inline std::vector<SinkMessage> SinkMessages(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".eml") names.push_back(entry.path());
  }
  std::sort(names.begin(), names.end());
  std::vector<SinkMessage> out;
  for (std::filesystem::path eml : names) {
    std::string text = ReadFile(eml);
    out.push_back({std::move(text), nlohmann::json::parse(ReadFile(eml.replace_extension(".json")), nullptr, false)});
  }
  return out;
}

// The first recipient of each message in a sink's directory, with how many
// messages it got.
inline std::map<std::string, int> SinkRecipients(const std::filesystem::path& dir) {
  std::map<std::string, int> out;
  for (const SinkMessage& m : SinkMessages(dir)) {
    if (m.envelope.is_object()) ++out[m.envelope.at("rcpt_tos").at(0).get<std::string>()];
  }
  return out;
}

}  // namespace korvo::test
