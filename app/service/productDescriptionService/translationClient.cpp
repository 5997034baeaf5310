/*
 * Sends a text to the translation service over gRPC and returns the reply as a line of text. New
 * reads the credentials file, makes gRPC credentials according to its type, joins them to a TLS
 * channel and keeps the stub together with the settings. Translate builds a request from those
 * settings, runs the blocking call on a worker pool, records the metrics and passes the reply to
 * RenderTextFormat. Problems with files, credentials or calls come back as error results.
 */
#include "service/productDescriptionService/translationClient.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "service/productDescriptionService/metrics.hpp"
#include "service/productDescriptionService/textFormat.hpp"
#include "translation.grpc.pb.h"
#include "utils/blocking/blocking.hpp"
#include "utils/log/log.hpp"

namespace korvo::productDescriptionService {

namespace v3 = ::google::cloud::translation::v3;

namespace {

// The scope asked for by external account credentials: the service's own
// base address.
constexpr const char* kServiceScope = "https://translate.googleapis.com";

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errors::Fail(errors::Error(fmt::format("cannot read {}: {}", path, errors::SystemMessage(errno))));
  }
  std::string text;
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is repeated. For other errors errno is saved first, because
      // close may overwrite it.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return errors::Fail(errors::Error(fmt::format("cannot read {}: {}", path, errors::SystemMessage(err))));
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether the document's "private_key" is an RSA key in PEM form. gRPC takes
// a key it cannot read without a word and fails each call instead.
bool readableKey(const nlohmann::json& document) {
  const auto key = document.find("private_key");
  if (key == document.end() || !key->is_string()) return false;
  const auto& pem = key->get_ref<const std::string&>();
  // The memory BIO reads the string in place without copying it, so the JSON document must stay
  // alive until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  // With no callback, the last argument serves as the passphrase; a null there would make OpenSSL
  // ask for one on the terminal when the key is encrypted.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parsed(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")), EVP_PKEY_free);
  ERR_clear_error();  // what a failed read leaves behind
  return parsed && EVP_PKEY_is_a(parsed.get(), "RSA");
}

errors::Result<std::shared_ptr<grpc::CallCredentials>> CallCredentials(const std::string& path) {
  auto document = ReadWholeFile(path);
  if (!document) return errors::Fail(document.error());
  // With exceptions turned off, a syntax error gives a discarded value, which the next test
  // catches together with JSON that is not an object.
  const auto json = nlohmann::json::parse(*document, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return errors::Fail(errors::Error(fmt::format("credentials file {} is not a JSON object", path)));
  }
  // The type as written: a text, another plain value's JSON (a number, a
  // boolean, null), or the kind of an array or object.
  const auto field = json.find("type");
  // The text serves both the comparisons below and the error message: a type of 5 is reported as
  // 5, an object as (object).
  const std::string type = field == json.end()     ? std::string()
                           : field->is_string()    ? field->get<std::string>()
                           : field->is_primitive() ? field->dump()
                                                   : "(" + std::string(field->type_name()) + ")";
  std::shared_ptr<grpc::CallCredentials> credentials;
  if (type == "service_account") {
    // An unreadable key leaves credentials null, so it ends in the same error below as a document
    // that gRPC turns down.
    if (readableKey(json)) credentials = grpc::ServiceAccountJWTAccessCredentials(*document);
  } else if (type == "authorized_user") {
    credentials = grpc::GoogleRefreshTokenCredentials(*document);
  } else if (type == "external_account") {
    credentials = grpc::ExternalAccountCredentials(*document, {kServiceScope});
  } else {
    return errors::Fail(errors::Error(
        fmt::format("credentials file {}: unsupported credentials type {}", path, type.empty() ? "(none)" : type)));
  }
  if (!credentials) {
    return errors::Fail(errors::Error(fmt::format("credentials file {}: not a valid {} document", path, type)));
  }
  return credentials;
}

errors::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const config::TranslateConfig& cfg) {
  auto call = CallCredentials(cfg.CredentialsFile);
  if (!call) return errors::Fail(errors::Error::Wrap("GOOGLE_CREDENTIALS_FILE: %w", call.error()));
  grpc::SslCredentialsOptions tls;  // empty roots: the system's trusted roots
  // A configured file takes the place of the default roots for this channel; it is not added to
  // them.
  if (!cfg.RootCerts.empty()) {
    auto roots = ReadWholeFile(cfg.RootCerts);
    if (!roots)
      return errors::Fail(errors::Error::Wrap("GOOGLE_TRANSLATE_ROOT_CERTS: root certificates: %w", roots.error()));
    tls.pem_root_certs = std::move(*roots);
  }
  // Joins the two kinds of credentials: TLS protects the channel and the call credentials are
  // attached to each request on it.
  return grpc::CompositeChannelCredentials(grpc::SslCredentials(tls), *call);
}

// The names of the status codes as the error text writes them.
std::string_view CodeName(grpc::StatusCode code) {
  // Indexed by the numeric gRPC status code, so the order must stay: code 4 gives
  // DeadlineExceeded, code 14 Unavailable.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto index = static_cast<std::size_t>(code);
  // A negative code turns into a huge index in the cast and falls to "Unknown" like one above 16.
  return index < kNames.size() ? kNames[index] : "Unknown";
}

}  // namespace

// Defined here so that the header needs no gRPC types. The metrics are held by reference and must
// outlive the client.
struct TranslationClient::Impl {
  std::unique_ptr<v3::TranslationService::Stub> stub;
  std::string parent;
  std::string dataset;
  std::chrono::nanoseconds timeout;
  const Metrics& metrics;
};

TranslationClient::TranslationClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl.
TranslationClient::~TranslationClient() = default;

errors::Result<std::unique_ptr<TranslationClient>> TranslationClient::New(const config::TranslateConfig& cfg,
                                                                          const Metrics& families) {
  auto credentials = ChannelCredentials(cfg);
  if (!credentials) return errors::Fail(credentials.error());
  auto impl =
      std::make_unique<Impl>(Impl{v3::TranslationService::NewStub(grpc::CreateChannel(cfg.Endpoint, *credentials)),
                                  cfg.Parent, cfg.Dataset, cfg.Timeout, families});
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<TranslationClient>(new TranslationClient(std::move(impl)));
}

errors::Result<std::string> TranslationClient::Translate(std::string_view content) const {
  v3::AdaptiveMtTranslateRequest request;
  if (!impl_->parent.empty()) request.set_parent(impl_->parent);
  if (!impl_->dataset.empty()) request.set_dataset(impl_->dataset);
  request.add_content(std::string(content));

  v3::AdaptiveMtTranslateResponse response;
  grpc::ClientContext context;
  // A timeout of zero or below sets no deadline, and the call may then wait without limit.
  if (impl_->timeout > std::chrono::nanoseconds::zero()) {
    context.set_deadline(std::chrono::system_clock::now() + impl_->timeout);
  }
  // The request's id travels with the call, so both sides' logs can be matched.
  if (std::string_view id = log::CurrentRequestID(); !id.empty()) context.AddMetadata("x-request-id", std::string(id));
  // Taken before the call is queued, so the observed duration includes the wait for a worker.
  auto start = std::chrono::steady_clock::now();
  // On the translation service's own pool: a service that hangs holds only
  // its workers, each until the deadline (which the wait in the queue counts
  // against), and translations past its queue are refused while sign-in
  // goes on.
  auto called = blocking::Call(blocking::Bulkhead::Translation,
                               [&] { return impl_->stub->AdaptiveMtTranslate(&context, request, &response); });
  // Returns ahead of the counters, so a call that was refused is neither counted nor timed. A call
  // that ran and failed counts both as a call and as a failure.
  if (!called) return errors::Fail(called.error());
  const grpc::Status& status = *called;
  impl_->metrics.translationCalls.Inc();
  impl_->metrics.translationDuration.Observe(std::chrono::steady_clock::now() - start);
  if (!status.ok()) {
    impl_->metrics.translationFailures.Inc();
    return errors::Fail(errors::Error(
        fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message())));
  }
  return RenderTextFormat(response);
}

}  // namespace korvo::productDescriptionService
