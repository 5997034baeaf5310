// The CPU cost of korvo's password check: bench/run divides the machine's
// cores by it to get the most sign-ins per second the machine can give.
//
//   bcrypt_cost PASSWORD
//
// Hashes PASSWORD with bcrypt at cost 10 in the $2a$ form, as korvo does for
// new accounts, and prints the hash on the first line. Then verifies the
// password against that hash kRounds times on this one thread, as korvo's
// sign-in does (crypt_rn with the whole hash as the setting), and prints the
// median time of one verification in seconds on the second line. Any failure
// is printed to stderr and ends the run with status 1.
#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kCost = 10;
constexpr int kRounds = 30;

// crypt_rn of password under setting (a salt or a whole hash); nullopt on failure.
std::optional<std::string> cryptWith(crypt_data& data, const std::string& password, const char* setting) {
  const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

int fail(std::string_view what) {
  std::fprintf(stderr, "bcrypt_cost: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PASSWORD\n", argv[0]);
    return 2;
  }
  const std::string password = argv[1];
  auto data = std::make_unique<crypt_data>();

  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, salt, sizeof salt) == nullptr) return fail("could not make a salt");
  auto hash = cryptWith(*data, password, salt);
  if (!hash) return fail("hashing failed");

  std::vector<double> seconds;
  seconds.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    Clock::time_point start = Clock::now();
    auto again = cryptWith(*data, password, hash->c_str());
    std::chrono::duration<double> took = Clock::now() - start;
    if (again != hash) return fail("the password does not verify against its own hash");
    seconds.push_back(took.count());
  }
  std::ranges::sort(seconds);
  std::printf("%s\n%.6f\n", hash->c_str(), (seconds[kRounds / 2 - 1] + seconds[kRounds / 2]) / 2);
  return 0;
}
