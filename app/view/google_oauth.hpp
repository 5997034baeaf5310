// The profile that Google's user-info service returns.
#pragma once

#include <string>

namespace korvo::view {

struct GoogleUserInfo {
  std::string ID;
  std::string Email;
  bool VerifiedEmail = false;
  std::string Name;
  std::string GivenName;
  std::string FamilyName;
  std::string Picture;
  // The profile's language tag ("pl", "en-GB"), when Google sends one.
  std::string Locale;
};

}  // namespace korvo::view
