/*
 * Runs one libcurl transfer per call and builds escaped query and form text. Do sets up the handle
 * itself and gives only the blocking transfer to a worker, where collect gathers the answer in a
 * Sink on Do's frame. Once the worker is done, Do turns the Sink, the error buffer and the result
 * code into a Response or an Error.
 */
#include "utils/httpClient/httpClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "utils/blocking/blocking.hpp"

namespace korvo::httpClient {
namespace {

using errors::Error;
using errors::Fail;
using errors::Result;

constexpr size_t kMaxBody = 1 << 20;

struct Sink {
  std::string body;
  bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // An answer of exactly 1,048,576 bytes still fits. Returning 0 for a non-empty chunk makes
  // libcurl abort the transfer.
  if (sink->body.size() + n > kMaxBody) {
    sink->tooLarge = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// libcurl's process-wide set-up, done once before the first request.
void initOnce() {
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<Response> Do(const Request& req) {
  initOnce();
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) return Fail(Error("http: cannot make a request handle"));
  std::unique_ptr<curl_slist, ListFree> headers;
  // The list is released before reset stores the head that the append returns; otherwise reset
  // would free the list just extended.
  for (const auto& line : req.Headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));

  Sink sink;
  char message[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.ConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  if (req.Method != "GET") {
    // libcurl keeps this pointer without copying, so req.Body must stay unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }

  const auto deadline = std::chrono::steady_clock::now() + req.Timeout;
  auto performed = blocking::Call(blocking::Bulkhead::Google, [&] {
    // What is left of the call's time once a worker takes it up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // To libcurl a timeout of 0 means no limit, so spent time must end here. With a Timeout of
    // 30000 ms and 400 ms in the queue, about 29600 ms remain.
    if (left.count() <= 0) return CURLE_OPERATION_TIMEDOUT;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    return curl_easy_perform(c);
  });
  if (!performed) return Fail(performed.error());
  CURLcode rc = *performed;
  // Tested before rc, because the abort by collect also sets rc and would read as a plain write
  // error.
  if (sink.tooLarge) return Fail(Error("http: answer larger than 1 MiB"));
  if (rc != CURLE_OK) {
    return Fail(Error(std::string("http: ") + (message[0] ? message : curl_easy_strerror(rc))));
  }
  Response res;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.Status);
  res.Body = std::move(sink.body);
  return res;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, as std::isalnum and the index into kHex need non-negative values: "é" in UTF-8
  // becomes "%C3%A9".
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields) {
  std::sort(fields.begin(), fields.end());
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

}  // namespace korvo::httpClient
