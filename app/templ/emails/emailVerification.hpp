// The address-verification message: greeting, the verification button and
// link, a note; every text in the message's language.
#pragma once

#include <string>

#include "view/emails.hpp"

namespace korvo::emails {

std::string EmailVerificationWrapper(const view::EmailLayout<view::EmailVerificationData>& layout);

}  // namespace korvo::emails
