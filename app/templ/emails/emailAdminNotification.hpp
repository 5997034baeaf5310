// The notice to the administrator that a new user needs repositories: the
// user's name and address and a button to the admin panel. Fixed English
// texts; only the page title is translated, in the message's language.
#pragma once

#include <string>

#include "view/emails.hpp"

namespace korvo::emails {

std::string EmailAdminNotificationWrapper(const view::EmailLayout<view::EmailAdminNotificationData>& layout);

}  // namespace korvo::emails
