// The data of the three e-mail bodies: what each message shows, with the
// language of its translated texts.
#pragma once

#include <cstdint>
#include <string>

namespace korvo::view {

// The input of every e-mail component.
template <typename T>
struct EmailLayout {
  std::uint64_t LangID = 0;  // language of every translated text
  T Data;
};

struct EmailVerificationData {
  std::string VerificationURL;
};

struct EmailPasswordResetData {
  std::string ResetURL;
};

struct EmailAdminNotificationData {
  std::string UserName;
  std::string UserEmail;
  std::string BaseURL;
};

}  // namespace korvo::view
