/*
 * Turns the process's arguments into an Options value by table lookup. ParseArgs starts at the
 * second argument, finds each option in kFlags and sets its member through the stored pointer,
 * while messages gather in a string. ParseCommandLine does this for main, then writes that string
 * to a stream. When exitStatus is set, the Options beside it are the defaults, whatever was read
 * before.
 */
#include "cmd/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "utils/text/text.hpp"

namespace korvo::cmd {
namespace {

// The boolean options, in the usage text's (alphabetical) order.
struct Flag {
  std::string_view name;
  std::string_view help;
  // The member that the option sets. Parsing and the usage text both go through the table, so a
  // further boolean option needs a member, a row and a larger array size.
  bool Options::*field;
};
constexpr std::array<Flag, 2> kFlags = {{
    {"check", "Check the settings, the files they name and the database connection, then exit", &Options::check},
    {"version", "Show version information", &Options::version},
}};

std::string usage(std::string_view program) {
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const Flag& flag : kFlags) text += fmt::format("  -{}\n    \t{}\n", flag.name, flag.help);
  return text;
}

// The boolean spellings Go's strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != kTrue.end()) return true;
  if (std::ranges::find(kFalse, text) != kFalse.end()) return false;
  return std::nullopt;
}

// A double-quoted text with Go's escapes for quotes, backslashes and ASCII
// control characters.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (text::IsControl(c)) {
          // The cast keeps a char from being formatted as a negative number; byte 1 becomes \x01.
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

ParseOutcome exitWith(int status) { return {Options{}, status}; }

}  // namespace

ParseOutcome ParseArgs(const std::vector<std::string>& args, std::string& output) {
  const std::string_view program = args.empty() ? std::string_view() : args[0];
  const auto fail = [&](const std::string& message) {
    output += message + "\n" + usage(program);
    return exitWith(2);
  };

  Options options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" is too short to be an option, so it ends the parsing just as "--" or a plain word
    // does, without an error.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    // One or two dashes mean the same: -check and --check both give "check". A third dash is left
    // in the name and refused below.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));

    std::optional<std::string_view> value;
    // The first '=' splits the text. "-check=" still has a value, an empty one, which parseBool
    // refuses.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto* flag = std::ranges::find(kFlags, name, &Flag::name);
    if (flag == kFlags.end()) {
      if (name == "h" || name == "help") {
        output += usage(program);
        return exitWith(0);
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // A value has to be joined on with '='. In "-check false" the option is on, and "false" then
    // ends the parsing.
    const std::optional<bool> on = value ? parseBool(*value) : true;
    if (!on) return fail(fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
    // When an option is repeated, the last one counts.
    options.*(flag->field) = *on;
  }
  return {options, std::nullopt};
}

ParseOutcome ParseCommandLine(int argc, char** argv, std::FILE* err) {
  std::string output;
  ParseOutcome outcome = ParseArgs(std::vector<std::string>(argv, argv + argc), output);
  // NOLINTNEXTLINE(cert-err33-c): a message the error stream refuses has nowhere else to go
  std::fwrite(output.data(), 1, output.size(), err);
  std::fflush(err);  // NOLINT(cert-err33-c): the same
  return outcome;
}

}  // namespace korvo::cmd
