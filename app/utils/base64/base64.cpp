/*
 * Encodes bytes by regrouping their bits in sixes, with one routine serving both alphabets, and
 * decodes the URL-safe form by gathering the sixes back into bytes.
 */
#include "utils/base64/base64.hpp"

#include <array>
#include <cstdint>

namespace korvo::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = std::uint8_t(data[i]) << 16 | std::uint8_t(data[i + 1]) << 8 | std::uint8_t(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero bits: the single byte M (77) gives the sixes 19 and 16, so TQ,
  // then == if padded.
  std::uint32_t n = std::uint8_t(data[i]) << 16 | (rest == 2 ? std::uint8_t(data[i + 1]) << 8 : 0);
  out += alphabet[(n >> 18) & 63];
  out += alphabet[(n >> 12) & 63];
  if (rest == 2) out += alphabet[(n >> 6) & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

}  // namespace

std::string Encode(std::string_view data) { return encode(data, kStd, true); }
std::string EncodeURL(std::string_view data) { return encode(data, kURL, false); }

std::optional<std::string> DecodeURL(std::string_view text) {
  static const auto values = [] {
    std::array<int, 256> v{};
    // Marks the characters outside the alphabet, = among them.
    v.fill(-1);
    for (size_t i = 0; i < kURL.size(); ++i) v[std::uint8_t(kURL[i])] = static_cast<int>(i);
    return v;
  }();
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    int v = values[std::uint8_t(ch)];
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    count += 6;
    // At most 6 bits wait between characters, so one more completes no more than one byte. TQ
    // gathers 12 bits: the upper 8 give 77 and the 4 left are zero, whereas TR leaves a 1 and is
    // refused.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // The bits past the last whole byte must be zero: otherwise several texts
  // would decode to the same bytes.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace korvo::base64
