/*
 * Turns account records into their outward forms: a display name, a session view and the JSON
 * objects of the endpoints. The nested user of an AuthResponse is written by the UserSession
 * overload.
 */
#include "model/customer.hpp"

#include "utils/timefmt/timefmt.hpp"

namespace korvo::model {

// The space is always added once either name is set, so "Ann" with no last name gives "Ann ".
std::string Customer::FullName() const {
  if (FirstName.empty() && LastName.empty()) return Email;
  return FirstName + " " + LastName;
}

UserSession Customer::ToSession() const { return UserSession{ID, Email, "", Role, FirstName, LastName, Lang}; }

// Each inner pair starts with a string, so the library builds an object from the list, not an
// array.
void to_json(nlohmann::ordered_json& j, const UserSession& s) {
  j = {{"user_id", s.UserID},       {"email", s.Email},        {"username", s.Username}, {"role", s.Role},
       {"first_name", s.FirstName}, {"last_name", s.LastName}, {"lang", s.Lang}};
}

// Fields are copied one by one, so the password hash and token digests stay out of the JSON, as
// does a new field until it is added here.
void to_json(nlohmann::ordered_json& j, const Customer& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["email"] = c.Email;
  j["first_name"] = c.FirstName;
  j["last_name"] = c.LastName;
  j["role"] = c.Role;
  j["provider"] = c.Provider;
  // An empty provider_id or avatar_url, like an absent last_login_at, drops its key; none is sent
  // as null.
  if (!c.ProviderID.empty()) j["provider_id"] = c.ProviderID;
  if (!c.AvatarURL.empty()) j["avatar_url"] = c.AvatarURL;
  j["is_active"] = c.IsActive;
  j["email_verified"] = c.EmailVerified;
  if (c.LastLoginAt) j["last_login_at"] = timefmt::RFC3339Nano(*c.LastLoginAt);
  j["lang"] = c.Lang;
  j["created_at"] = timefmt::RFC3339Nano(c.CreatedAt);
  j["updated_at"] = timefmt::RFC3339Nano(c.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const AuthResponse& r) {
  j = {{"access_token", r.AccessToken}, {"token_type", r.TokenType}, {"expires_in", r.ExpiresIn}, {"user", r.User}};
}

}  // namespace korvo::model
