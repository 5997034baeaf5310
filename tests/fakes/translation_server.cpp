// A stand-in for Google's Cloud Translation service in the tests: a gRPC
// server over TLS answering AdaptiveMtTranslate from scripted files.
//
//   fake_translation_server --cert PEM --key PEM --jwt-key PEM --scripts DIR [--port N]
//
// Listens on 127.0.0.1:N (0 or no --port: a free port) and prints "PORT <n>"
// on standard output once it accepts calls.
//
// Every call must carry "authorization: Bearer <JWT>", the JWT signed with
// RS256 by the private half of --jwt-key, with an "aud" claim and an "exp"
// in the future; otherwise UNAUTHENTICATED. The request must hold exactly one
// content text; otherwise INVALID_ARGUMENT.
//
// The reply is picked by the language code XX in the "Translate to XX " that
// starts the content:
//   DIR/XX.stall   no reply at all until the caller gives up (its deadline
//                  passes or it cancels the call)
//   DIR/XX.status  "CODE message": fail with that numeric status code
//   DIR/XX.map     a JSON object from phrases to their translations: reply
//                  with the request's content, each phrase in it replaced by
//                  its translation, as a translator that keeps the markup
//                  would; XX as language_code
//   DIR/XX.txt     reply with the file's bytes as the one translated_text
//                  and XX as language_code
// None of these files: NOT_FOUND. Each accepted request is recorded: its
// content in DIR/last_request.txt, its parent and dataset as "parent=..."
// and "dataset=..." lines in DIR/last_request_fields.txt, with a
// "request_id=..." line of its x-request-id metadata.
#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "translation.grpc.pb.h"

namespace {

namespace v3 = google::cloud::translation::v3;
namespace fs = std::filesystem;

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Decodes base64url, with or without "=" padding (gRPC pads its JWTs).
std::optional<std::string> Base64UrlDecode(std::string_view in) {
  std::string text(in.substr(0, in.find_last_not_of('=') + 1));
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  const std::size_t padding = (4 - text.size() % 4) % 4;
  if (padding == 3) return std::nullopt;
  text.append(padding, '=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The text with every phrase of the mapping replaced by its translation, in
// one pass from the left; where several phrases start at one place, the
// longest one wins. Replaced text is not looked at again.
std::string MapPhrases(std::string_view text, const nlohmann::json& mapping) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const nlohmann::json::const_iterator none = mapping.end();
    auto best = none;
    for (auto it = mapping.begin(); it != none; ++it) {
      if (!it.key().empty() && text.substr(at).starts_with(it.key()) &&
          (best == none || it.key().size() > best.key().size())) {
        best = it;
      }
    }
    if (best == none) {
      out += text[at++];
    } else {
      out += best->get<std::string>();
      at += best.key().size();
    }
  }
  return out;
}

using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PublicKey LoadPublicKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return PublicKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

bool VerifyRs256(EVP_PKEY* key, std::string_view signedPart, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
}

// Why the bearer token is refused; empty when it is accepted.
std::string CheckBearer(EVP_PKEY* key, const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  const auto found = metadata.find("authorization");
  if (found == metadata.end()) return "no authorization metadata";
  const std::string_view value(found->second.data(), found->second.size());
  constexpr std::string_view kBearer = "Bearer ";
  if (!value.starts_with(kBearer)) return "authorization is not a bearer token";
  const std::string_view token = value.substr(kBearer.size());
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return "the token is not a JWT";
  const auto header = Base64UrlDecode(token.substr(0, dot1));
  const auto payload = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!header || !payload || !signature) return "the token is not base64url";
  const auto headerJson = nlohmann::json::parse(*header, nullptr, false);
  const auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!headerJson.is_object() || !claims.is_object()) return "the token's parts are not JSON objects";
  if (headerJson.value("alg", "") != "RS256") return "the token is not RS256";
  if (!VerifyRs256(key, token.substr(0, dot2), *signature)) return "bad signature";
  if (!claims.contains("aud") || claims["aud"].empty()) return "no aud claim";
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!claims.contains("exp") || !claims["exp"].is_number() || claims["exp"].get<double>() <= now) {
    return "the token has expired";
  }
  return "";
}

class FakeTranslationService final : public v3::TranslationService::Service {
 public:
  FakeTranslationService(PublicKey key, fs::path scripts) : key_(std::move(key)), scripts_(std::move(scripts)) {}

  grpc::Status AdaptiveMtTranslate(grpc::ServerContext* context, const v3::AdaptiveMtTranslateRequest* request,
                                   v3::AdaptiveMtTranslateResponse* response) override {
    if (auto refused = CheckBearer(key_.get(), context->client_metadata()); !refused.empty()) {
      return {grpc::StatusCode::UNAUTHENTICATED, refused};
    }
    if (request->content_size() != 1) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "exactly one content text expected"};
    }
    const std::string& content = request->content(0);
    Record(*request, context->client_metadata());

    constexpr std::string_view kPrefix = "Translate to ";
    const auto codeEnd = content.find(' ', kPrefix.size());
    if (!content.starts_with(kPrefix) || codeEnd == std::string::npos) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "the content does not start with \"Translate to XX \""};
    }
    const std::string code = content.substr(kPrefix.size(), codeEnd - kPrefix.size());
    if (code.find_first_of("/.") != std::string::npos) return {grpc::StatusCode::INVALID_ARGUMENT, "bad code"};

    if (fs::exists(scripts_ / (code + ".stall"))) {
      while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return {grpc::StatusCode::CANCELLED, "the caller gave up"};
    }
    if (auto status = ReadFile(scripts_ / (code + ".status"))) {
      std::istringstream line(*status);
      int number = 0;
      line >> number;
      std::string message;
      std::getline(line >> std::ws, message);
      return {static_cast<grpc::StatusCode>(number), message};
    }
    std::optional<std::string> text;
    if (auto map = ReadFile(scripts_ / (code + ".map"))) {
      const auto mapping = nlohmann::json::parse(*map, nullptr, false);
      const bool texts = mapping.is_object() && std::ranges::all_of(mapping, &nlohmann::json::is_string);
      if (!texts) return {grpc::StatusCode::INTERNAL, code + ".map is not a JSON object of texts"};
      text = MapPhrases(content, mapping);
    } else {
      text = ReadFile(scripts_ / (code + ".txt"));
    }
    if (!text) return {grpc::StatusCode::NOT_FOUND, "no scripted reply for " + code};
    response->add_translations()->set_translated_text(*text);
    response->set_language_code(code);
    return grpc::Status::OK;
  }

 private:
  void Record(const v3::AdaptiveMtTranslateRequest& request,
              const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
    std::string requestID;
    if (auto found = metadata.find("x-request-id"); found != metadata.end()) {
      requestID.assign(found->second.data(), found->second.size());
    }
    std::lock_guard lock(mutex_);
    WriteFile(scripts_ / "last_request.txt", request.content(0));
    WriteFile(scripts_ / "last_request_fields.txt",
              "parent=" + request.parent() + "\ndataset=" + request.dataset() + "\nrequest_id=" + requestID + "\n");
  }

  PublicKey key_;
  fs::path scripts_;
  std::mutex mutex_;
};

int Usage() {
  std::cerr << "usage: fake_translation_server --cert PEM --key PEM --jwt-key PEM --scripts DIR [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc % 2 == 0) return Usage();
  std::map<std::string, std::string> options{{"--port", "0"}};
  for (int i = 1; i < argc; i += 2) options[argv[i]] = argv[i + 1];
  for (const char* required : {"--cert", "--key", "--jwt-key", "--scripts"}) {
    if (!options.contains(required)) return Usage();
  }
  const auto cert = ReadFile(options["--cert"]);
  const auto key = ReadFile(options["--key"]);
  const auto jwtKey = ReadFile(options["--jwt-key"]);
  if (!cert || !key || !jwtKey) {
    std::cerr << "fake_translation_server: cannot read the certificate, key or JWT key file\n";
    return 1;
  }
  PublicKey publicKey = LoadPublicKey(*jwtKey);
  if (!publicKey) {
    std::cerr << "fake_translation_server: " << options["--jwt-key"] << " holds no public key\n";
    return 1;
  }

  FakeTranslationService service(std::move(publicKey), options["--scripts"]);
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({*key, *cert});
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + options["--port"], grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "fake_translation_server: cannot listen on 127.0.0.1:" << options["--port"] << "\n";
    return 1;
  }
  std::cout << "PORT " << port << std::endl;
  server->Wait();
}
