// Outgoing HTTP requests over libcurl, for the calls to Google's OAuth
// endpoints. One request per call, HTTP and HTTPS only, redirects not
// followed, the peer's certificate checked, a time limit for the connection
// and one for the whole call, counted from the call (the wait for a worker
// included). The exchange runs on Google's own blocking-work pool
// (utils/blocking), so an endpoint that hangs holds only that pool; with its
// queue full the call fails with errors::ErrOverloaded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors/errors.hpp"

namespace korvo::httpClient {

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::string> Headers;  // "Name: value"
  std::string Body;
  std::chrono::milliseconds Timeout{30000};         // the whole call
  std::chrono::milliseconds ConnectTimeout{10000};  // the TCP and TLS set-up
};

struct Response {
  long Status = 0;
  std::string Body;
};

// The answer, whatever its status; errors only for transport failures
// (connection, TLS, time limit) and answers over 1 MiB.
errors::Result<Response> Do(const Request& req);

// Percent-encoding for a query or form: letters, digits and "-_.~" stay,
// a blank becomes "+".
std::string QueryEscape(std::string_view text);

// "a=b&c=d" sorted by name, each name and value escaped.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace korvo::httpClient
