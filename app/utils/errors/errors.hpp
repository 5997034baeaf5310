// Errors as values: a message with an optional cause chain.
//
// An Error is cheap to copy; copies share one node, so fixed catalogue values
// keep their identity and Is() compares nodes, walking the cause chain.
// An error made by Http() is of the HTTP framework's own kind: it carries a
// status that the error handler answers with, but only when it is the error
// itself, not a cause further down the chain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::errors {

class Error {
 public:
  explicit Error(std::string message);

  // An error of the framework's kind with an HTTP status.
  static Error Http(int status, std::string message);

  // Formats with one "%w" placeholder: the cause's message goes in its
  // place and the cause is kept. Without "%w" the cause's message is
  // appended after ": ".
  static Error Wrap(std::string_view format, const Error& cause);

  // Wraps cause as "subject: cause" and keeps subject, the name of what the
  // error is about (such as a request field), for the client's message.
  static Error About(std::string subject, const Error& cause);

  const std::string& Message() const;
  const Error* Cause() const;
  // The status of an error of the framework's kind; empty for all others.
  std::optional<int> HttpStatus() const;
  // The subject of the outermost error in the chain that has one; nothing
  // when none has.
  const std::string* Subject() const;

  // True when err is target or wraps it.
  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

struct Error::Node {
  std::string message;
  std::optional<Error> cause;
  std::optional<int> status;
  std::optional<std::string> subject;
};

inline const std::string& Error::Message() const { return node_->message; }
inline const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }
inline std::optional<int> Error::HttpStatus() const { return node_->status; }

// Refused at once because a bounded queue or wait of the server is full;
// clients get 503 with Retry-After. A refusal is this error or wraps it.
inline const Error ErrOverloaded{"server overloaded, try again shortly"};
// A part the operation needs (the database) cannot be reached now; clients
// get 503 with Retry-After as for a refusal.
inline const Error ErrUnavailable{"not reachable now, try again shortly"};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// The system's text for an error number (errno), from any thread.
std::string SystemMessage(int err);

}  // namespace korvo::errors
