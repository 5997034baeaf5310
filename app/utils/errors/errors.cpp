#include "utils/errors/errors.hpp"

#include <array>
#include <cstring>

namespace korvo::errors {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::nullopt, std::nullopt, std::nullopt})) {}

Error Error::Http(int status, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::nullopt, status, std::nullopt}));
}

Error Error::Wrap(std::string_view format, const Error& cause) {
  std::string text;
  if (auto at = format.find("%w"); at != std::string_view::npos) {
    // Only the first %w is replaced: "load: %w now" around "disk full" gives "load: disk full
    // now".
    text.append(format.substr(0, at)).append(cause.Message()).append(format.substr(at + 2));
  } else {
    text.append(format).append(": ").append(cause.Message());
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), cause, std::nullopt, std::nullopt}));
}

Error Error::About(std::string subject, const Error& cause) {
  std::string text = subject + ": " + cause.Message();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause, std::nullopt, std::move(subject)}));
}

const std::string* Error::Subject() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->subject) return &*e->node_->subject;
  }
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Two errors built separately from equal texts do not match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

std::string SystemMessage(int err) {
  std::array<char, 256> buffer{};
  // GNU strerror_r: the text, in buffer or in a constant string of its own.
  return ::strerror_r(err, buffer.data(), buffer.size());
}

}  // namespace korvo::errors
