// The client of Google's Cloud Translation service (v3, over gRPC): one
// channel to the configured endpoint, authenticated with the credentials
// document named by the settings, shared by every call. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "service/productDescriptionService/metrics.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::productDescriptionService {

class TranslationClient {
 public:
  // Reads the credentials document and the optional root certificates and
  // opens the channel (lazily: nothing is sent yet). The document's "type"
  // picks the credentials: "service_account" (self-signed JWTs whose audience
  // is the service), "authorized_user" (refresh token) or "external_account".
  // Fails when a file cannot be read, the document is not JSON, its type is
  // none of these or gRPC cannot make credentials from it. Calls are counted
  // in families.
  static errors::Result<std::unique_ptr<TranslationClient>> New(const config::TranslateConfig& cfg,
                                                                const Metrics& families);

  ~TranslationClient();
  TranslationClient(const TranslationClient&) = delete;
  TranslationClient& operator=(const TranslationClient&) = delete;

  // One AdaptiveMtTranslate call with content as its only text, and parent
  // and dataset when they are configured, ending at the configured timeout
  // so that a silent service cannot hold the calling thread for ever.
  // Returns the reply in its single-line text form (see RenderTextFormat),
  // or an error whose message is "rpc error: code = <Code> desc = <status
  // message>" (code DeadlineExceeded past the timeout).
  errors::Result<std::string> Translate(std::string_view content) const;

 private:
  struct Impl;
  explicit TranslationClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvo::productDescriptionService
