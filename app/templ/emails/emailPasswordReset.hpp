// The password-reset message: the reset button and link and a warning; the
// header band shows the greeting. Every text in the message's language.
#pragma once

#include <string>

#include "view/emails.hpp"

namespace korvo::emails {

std::string EmailPasswordResetWrapper(const view::EmailLayout<view::EmailPasswordResetData>& layout);

}  // namespace korvo::emails
