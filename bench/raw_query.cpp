// The query rate MariaDB itself gives for the default-language SELECT that
// korvo's language step runs on each request: the limit that bench/run sets
// korvo's database figures beside. With CUSTOMER_ID, one "query" is that
// SELECT followed by the account SELECT by primary key that GET
// /api/v1/public/auth/me runs after it.
//
//   raw_query HOST PORT USER PASSWORD DATABASE THREADS SECONDS [CUSTOMER_ID]
//
// Each thread opens its own TCP connection (utf8mb4, as the server's pool
// does; one handshake at a time), prepares the statements once, binds
// is_default = 1 as a TINY and the account id as an unsigned LONGLONG, then
// executes them in turn and fetches their rows as text, over and over. All
// threads start together once every one is connected and has read the
// expected single default language (and the account); after SECONDS they stop
// and the tool prints the queries (pairs) per second of all threads together.
// Any failure is printed to stderr and ends the run with status 1.
#include <mysql.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLanguageQuery =
    "SELECT id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format, date_format_short, "
    "rtl, is_default, active, flag FROM korvo_language WHERE deleted_at IS NULL AND is_default = ? "
    "ORDER BY id LIMIT 1";
constexpr std::string_view kAccountQuery =
    "SELECT id, email, password, first_name, last_name, role, provider, provider_id, avatar_url, is_active, "
    "email_verified, email_verification_token, email_verification_expires, password_reset_token, "
    "password_reset_expires, last_password_reset_request, last_login_at, lang, created_at, updated_at, deleted_at "
    "FROM korvo_customers WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr size_t kCellBuffer = 256;
constexpr unsigned kTimeoutSeconds = 10;

struct Settings {
  std::string host, user, password, database;
  unsigned port = 0;
  unsigned threads = 0;
  std::chrono::duration<double> length{};
  std::optional<std::uint64_t> customerId;
};

// The first failure of any thread; later ones are dropped.
class FirstError {
 public:
  void Set(std::string what) {
    std::lock_guard lock(mu_);
    if (!what_) what_ = std::move(what);
    failed_.store(true);
  }
  bool Any() const { return failed_.load(); }
  std::optional<std::string> Get() {
    std::lock_guard lock(mu_);
    return what_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> what_;
  std::atomic<bool> failed_{false};
};

// One prepared statement with one bound parameter, and a text buffer for each
// column of its rows.
class Statement {
 public:
  Statement() = default;
  ~Statement() {
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepares query on the connection and binds param (whose buffer must
  // outlive the statement); the error text on failure.
  std::optional<std::string> Prepare(MYSQL* mysql, std::string_view query, MYSQL_BIND& param) {
    stmt_ = mysql_stmt_init(mysql);
    if (stmt_ == nullptr) return std::string("statement: ") + mysql_error(mysql);
    if (mysql_stmt_prepare(stmt_, query.data(), query.size()) != 0) return failure("prepare");
    if (mysql_stmt_bind_param(stmt_, &param) != 0) return failure("bind parameter");
    unsigned columns = mysql_stmt_field_count(stmt_);
    results_.resize(columns);
    cells_.resize(columns);
    lengths_.resize(columns);
    nulls_.resize(columns);
    for (unsigned i = 0; i < columns; ++i) {
      results_[i].buffer_type = MYSQL_TYPE_STRING;
      results_[i].buffer = cells_[i].data();
      results_[i].buffer_length = cells_[i].size();
      results_[i].length = &lengths_[i];
      results_[i].is_null = &nulls_[i];
    }
    return std::nullopt;
  }

  // Executes once and reads every row; the number of rows, or the error.
  std::optional<std::string> Run(size_t& rows) {
    if (mysql_stmt_execute(stmt_) != 0) return failure("execute");
    if (mysql_stmt_bind_result(stmt_, results_.data()) != 0) return failure("bind result");
    rows = 0;
    int rc = 0;
    while ((rc = mysql_stmt_fetch(stmt_)) == 0 || rc == MYSQL_DATA_TRUNCATED) ++rows;
    if (rc != MYSQL_NO_DATA) return failure("fetch");
    mysql_stmt_free_result(stmt_);
    return std::nullopt;
  }

 private:
  std::string failure(std::string_view step) { return std::string(step) + ": " + mysql_stmt_error(stmt_); }

  MYSQL_STMT* stmt_ = nullptr;
  std::vector<MYSQL_BIND> results_;
  std::vector<std::array<char, kCellBuffer>> cells_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
};

// One connection with the language statement and, given an account id, the
// account statement. The connection is declared first so that it is closed
// after its statements.
class Client {
 public:
  // Connects, prepares and binds; the error text on failure.
  std::optional<std::string> Open(const Settings& s) {
    if (mysql_ == nullptr) return "out of memory";
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    unsigned timeout = kTimeoutSeconds;
    mysql_options(mysql_.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql_.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(mysql_.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(mysql_.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    mysql_options(mysql_.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(mysql_.get(), s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(),
                           s.port, nullptr, 0) == nullptr) {
      return std::string("connect: ") + mysql_error(mysql_.get());
    }
    isDefaultParam_.buffer_type = MYSQL_TYPE_TINY;
    isDefaultParam_.buffer = &isDefault_;
    if (auto problem = language_.Prepare(mysql_.get(), kLanguageQuery, isDefaultParam_)) return problem;
    if (!s.customerId) return std::nullopt;
    customerId_ = *s.customerId;
    idParam_.buffer_type = MYSQL_TYPE_LONGLONG;
    idParam_.buffer = &customerId_;
    idParam_.is_unsigned = true;
    account_.emplace();
    return account_->Prepare(mysql_.get(), kAccountQuery, idParam_);
  }

  // Runs the statements once and checks that each gave its one row.
  std::optional<std::string> Check() {
    size_t rows = 0;
    if (auto problem = language_.Run(rows)) return problem;
    if (rows != 1) return "expected one default language, got " + std::to_string(rows) + " rows";
    if (!account_) return std::nullopt;
    if (auto problem = account_->Run(rows)) return problem;
    if (rows != 1) return "no account with id " + std::to_string(customerId_);
    return std::nullopt;
  }

  // Runs the statements once; the error text on failure.
  std::optional<std::string> Run() {
    size_t rows = 0;
    if (auto problem = language_.Run(rows)) return problem;
    if (account_) return account_->Run(rows);
    return std::nullopt;
  }

 private:
  std::unique_ptr<MYSQL, decltype(&mysql_close)> mysql_{mysql_init(nullptr), &mysql_close};
  signed char isDefault_ = 1;
  unsigned long long customerId_ = 0;
  MYSQL_BIND isDefaultParam_{};
  MYSQL_BIND idParam_{};
  Statement language_;
  std::optional<Statement> account_;
};

struct alignas(64) Counter {
  std::uint64_t queries = 0;
};

struct Run {
  const Settings& settings;
  std::mutex connecting;  // one handshake at a time: MariaDB's listen backlog is short
  std::latch ready;
  std::latch go{1};
  Clock::time_point deadline{};
  FirstError error;
  std::vector<Counter> counts;

  explicit Run(const Settings& s) : settings(s), ready(s.threads), counts(s.threads) {}
};

// Connects and checks the answers, waits for the start, then queries until
// the deadline or until any thread fails.
void worker(Run& run, unsigned index) {
  mysql_thread_init();
  Client client;
  auto fail = [&](const std::string& what) { run.error.Set("thread " + std::to_string(index + 1) + ": " + what); };
  std::optional<std::string> problem;
  {
    std::lock_guard lock(run.connecting);
    problem = client.Open(run.settings);
  }
  if (!problem) problem = client.Check();
  if (problem) fail(*problem);
  run.ready.count_down();
  run.go.wait();

  std::uint64_t done = 0;
  while (!problem && !run.error.Any() && Clock::now() < run.deadline) {
    problem = client.Run();
    if (problem) fail(*problem);
    ++done;
  }
  run.counts[index].queries = done;
  mysql_thread_end();
}

template <class Number = unsigned>
std::optional<Number> parseUnsigned(std::string_view text) {
  Number value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Settings> parseArgs(int argc, char** argv) {
  if (argc != 8 && argc != 9) return std::nullopt;
  auto port = parseUnsigned(argv[2]);
  auto threads = parseUnsigned(argv[6]);
  auto seconds = parseUnsigned(argv[7]);
  if (!port || *port == 0 || *port > 65535 || !threads || *threads == 0 || !seconds || *seconds == 0) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> customerId;
  if (argc == 9) {
    customerId = parseUnsigned<std::uint64_t>(argv[8]);
    if (!customerId) return std::nullopt;
  }
  return Settings{argv[1], argv[3], argv[4], argv[5], *port, *threads, std::chrono::seconds(*seconds), customerId};
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parseArgs(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DATABASE THREADS SECONDS [CUSTOMER_ID]\n", argv[0]);
    return 2;
  }
  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "raw_query: could not initialise the client library\n");
    return 1;
  }
  Run run(*settings);
  std::vector<std::thread> threads;
  threads.reserve(settings->threads);
  for (unsigned i = 0; i < settings->threads; ++i) threads.emplace_back(worker, std::ref(run), i);

  run.ready.wait();
  Clock::time_point start = Clock::now();
  run.deadline = start + std::chrono::duration_cast<Clock::duration>(settings->length);
  run.go.count_down();
  for (auto& t : threads) t.join();
  std::chrono::duration<double> elapsed = Clock::now() - start;
  mysql_library_end();

  if (auto err = run.error.Get()) {
    std::fprintf(stderr, "raw_query: %s\n", err->c_str());
    return 1;
  }
  std::uint64_t total = 0;
  for (const auto& c : run.counts) total += c.queries;
  std::printf("%.0f\n", static_cast<double>(total) / elapsed.count());
  return 0;
}
