// The query rate MariaDB itself gives for the default-language SELECT that
// korvo's language step runs on each request: the limit that bench/run sets
// korvo's database figures beside.
//
//   raw_query HOST PORT USER PASSWORD DATABASE THREADS SECONDS
//
// Each thread opens its own TCP connection (utf8mb4, as the server's pool
// does; one handshake at a time), prepares the statement once, binds
// is_default = 1 as a TINY, then executes it and fetches its row as text, over
// and over. All threads start together once every one is connected and has
// read the expected single row; after SECONDS they stop and the tool prints
// the queries per second of all threads together. Any failure is printed to
// stderr and ends the run with status 1.
#include <mysql.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kQuery =
    "SELECT id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format, date_format_short, "
    "rtl, is_default, active, flag FROM korvo_language WHERE deleted_at IS NULL AND is_default = ? "
    "ORDER BY id LIMIT 1";
constexpr unsigned kColumns = 13;
constexpr size_t kCellBuffer = 256;
constexpr unsigned kTimeoutSeconds = 10;

struct Settings {
  std::string host, user, password, database;
  unsigned port = 0;
  unsigned threads = 0;
  std::chrono::duration<double> length{};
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

// One connection with the prepared statement, its parameter and row buffers.
class Client {
 public:
  Client() : mysql_(mysql_init(nullptr)) {}
  ~Client() {
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);
    if (mysql_ != nullptr) mysql_close(mysql_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, prepares and binds; the error text on failure.
  std::optional<std::string> Open(const Settings& s) {
    if (mysql_ == nullptr) return "out of memory";
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    unsigned timeout = kTimeoutSeconds;
    mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(mysql_, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(), s.port,
                           nullptr, 0) == nullptr) {
      return std::string("connect: ") + mysql_error(mysql_);
    }
    stmt_ = mysql_stmt_init(mysql_);
    if (stmt_ == nullptr) return std::string("statement: ") + mysql_error(mysql_);
    if (mysql_stmt_prepare(stmt_, kQuery.data(), kQuery.size()) != 0) return failure("prepare");
    param_.buffer_type = MYSQL_TYPE_TINY;
    param_.buffer = &isDefault_;
    if (mysql_stmt_bind_param(stmt_, &param_) != 0) return failure("bind parameter");
    for (unsigned i = 0; i < kColumns; ++i) {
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

  MYSQL* mysql_;
  MYSQL_STMT* stmt_ = nullptr;
  signed char isDefault_ = 1;
  MYSQL_BIND param_{};
  std::array<MYSQL_BIND, kColumns> results_{};
  std::array<std::array<char, kCellBuffer>, kColumns> cells_{};
  std::array<unsigned long, kColumns> lengths_{};
  std::array<my_bool, kColumns> nulls_{};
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

// Connects and checks the answer, waits for the start, then queries until the
// deadline or until any thread fails.
void worker(Run& run, unsigned index) {
  mysql_thread_init();
  Client client;
  auto fail = [&](const std::string& what) { run.error.Set("thread " + std::to_string(index + 1) + ": " + what); };
  size_t rows = 0;
  std::optional<std::string> problem;
  {
    std::lock_guard lock(run.connecting);
    problem = client.Open(run.settings);
  }
  if (!problem) problem = client.Run(rows);
  if (!problem && rows != 1) problem = "expected one default language, got " + std::to_string(rows) + " rows";
  if (problem) fail(*problem);
  run.ready.count_down();
  run.go.wait();

  std::uint64_t done = 0;
  while (!problem && !run.error.Any() && Clock::now() < run.deadline) {
    problem = client.Run(rows);
    if (problem) fail(*problem);
    ++done;
  }
  run.counts[index].queries = done;
  mysql_thread_end();
}

std::optional<unsigned> parseUnsigned(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Settings> parseArgs(int argc, char** argv) {
  if (argc != 8) return std::nullopt;
  auto port = parseUnsigned(argv[2]);
  auto threads = parseUnsigned(argv[6]);
  auto seconds = parseUnsigned(argv[7]);
  if (!port || *port == 0 || *port > 65535 || !threads || *threads == 0 || !seconds || *seconds == 0) {
    return std::nullopt;
  }
  return Settings{argv[1], argv[3], argv[4], argv[5], *port, *threads, std::chrono::seconds(*seconds)};
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parseArgs(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DATABASE THREADS SECONDS\n", argv[0]);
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
