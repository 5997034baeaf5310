/*
 * Tries out loaded settings by building the translation client, loading the mail root certificates
 * and pinging the database, collecting a text for each failure. The printing function turns that
 * list into output and an exit status.
 */
#include "cmd/check.hpp"

#include <chrono>

#include "db/mariadb.hpp"
#include "service/emailService/connection.hpp"
#include "service/productDescriptionService/metrics.hpp"
#include "service/productDescriptionService/translationClient.hpp"
#include "utils/metrics/metrics.hpp"

namespace korvo::cmd {
namespace {

constexpr std::chrono::seconds kDatabaseLimit{5};

}  // namespace

std::vector<std::string> Check(const config::Loaded& loaded) {
  std::vector<std::string> problems;
  for (const config::Fault& fault : loaded.faults) problems.push_back("settings: " + fault.Message());
  if (!problems.empty()) return problems;

  const config::Config& cfg = loaded.cfg;
  // Exists only because the client's constructor needs metrics; declared first, so it outlives the
  // families and the client built on it.
  metrics::Registry registry;
  const productDescriptionService::Metrics families(registry);
  if (auto client = productDescriptionService::TranslationClient::New(cfg.Translate, families); !client) {
    problems.push_back(client.error().Message());
  }
  // With no root certificates configured there is nothing to load, so the step is skipped.
  if (!cfg.Email.RootCerts.empty()) {
    if (auto tls = emailService::smtp::TLSContext(cfg.Email.RootCerts); !tls) {
      problems.push_back("EMAIL_SMTP_ROOT_CERTS: " + tls.error().Message());
    }
  }
  // Runs even after the earlier steps failed, so a bad certificate and an unreachable database
  // show up in one run.
  if (auto ping = db::Ping(cfg.Database, kDatabaseLimit); !ping) {
    problems.push_back("database: " + ping.error().Message());
  }
  return problems;
}

int RunCheck(const config::Loaded& loaded, std::FILE* out, std::FILE* err) {
  const std::vector<std::string> problems = Check(loaded);
  // NOLINTNEXTLINE(cert-err33-c): a report that cannot be written has nowhere else to go
  for (const std::string& problem : problems) std::fprintf(err, "%s\n", problem.c_str());
  // NOLINTNEXTLINE(cert-err33-c): the same; the exit status still answers
  if (problems.empty()) std::fputs("ok\n", out);
  return problems.empty() ? 0 : 1;
}

}  // namespace korvo::cmd
