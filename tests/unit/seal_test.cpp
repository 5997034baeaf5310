// Sealing with a current secret and earlier ones: what each sealer opens,
// and that it seals under the current secret only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/seal/seal.hpp"

namespace korvo::seal {
namespace {

constexpr std::string_view kPurpose = "test purpose";

Sealer sealer(std::string_view secret, const std::vector<std::string>& previous = {}) {
  auto made = Sealer::New(secret, kPurpose, previous);
  EXPECT_TRUE(made) << made.error().Message();
  return *made;
}

std::string sealed(const Sealer& with, std::string_view plain) {
  auto text = with.Seal(plain);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

TEST(Sealer, OpensUnderTheCurrentOrAnEarlierSecretAndSealsUnderTheCurrent) {
  const Sealer old = sealer("old secret");
  const Sealer current = sealer("new secret");
  const Sealer rolling = sealer("new secret", {"older secret", "old secret"});
  const Sealer otherPurpose = *Sealer::New("old secret", "another purpose");
  struct Case {
    const char* name;
    std::string text;
    bool opens;
  };
  const Case cases[] = {
      {"sealed under an earlier secret", sealed(old, "mail"), true},
      {"sealed under the current secret", sealed(current, "mail"), true},
      {"sealed under a secret in neither place", sealed(sealer("stranger"), "mail"), false},
      {"an earlier secret for another purpose", sealed(otherPurpose, "mail"), false},
      {"changed after sealing",
       [&] {
         std::string text = sealed(old, "mail");
         text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
         return text;
       }(),
       false},
      {"not a sealed text", "short", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = rolling.Open(c.text);
    EXPECT_EQ(opened.has_value(), c.opens);
    if (opened) {
      EXPECT_EQ(*opened, "mail");
    }
  }
  // New texts are sealed under the current secret: an instance that knows
  // only the new one opens them, one that knows only the old does not.
  std::string fresh = sealed(rolling, "fresh mail");
  EXPECT_EQ(current.Open(fresh).value_or("?"), "fresh mail");
  EXPECT_FALSE(old.Open(fresh));
}

TEST(Sealer, RefusesAnEmptySecretAmongTheEarlierOnes) {
  EXPECT_FALSE(Sealer::New("", kPurpose));
  EXPECT_FALSE(Sealer::New("new secret", kPurpose, std::vector<std::string>{""}));
}

}  // namespace
}  // namespace korvo::seal
