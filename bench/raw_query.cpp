// The query rate MariaDB itself gives for the default-language SELECT that
// korvo's language step runs on each request: the limit that bench/run sets
// korvo's database figures beside. With CUSTOMER_ID, one "query" is that
// SELECT followed by the account SELECT by primary key that the access guard
// (and GET /api/v1/public/auth/me) runs after it; with PRODUCT_ID, SHOP_ID and
// LANG_ID too, the triple ends with the ps_product_lang SELECT of the row that
// GET /api/v1/restricted/product-description/get-product-description reads.
// With the word langs instead, the pair is that SELECT followed by the
// active-languages SELECT of GET /api/v1/langs.
//
//   raw_query HOST PORT USER PASSWORD DATABASE THREADS SECONDS
//             [langs | CUSTOMER_ID [PRODUCT_ID SHOP_ID LANG_ID]]
//
// Each thread opens its own TCP connection (utf8mb4, as the server's pool
// does; one handshake at a time), prepares the statements once, binds
// is_default = 1 as a TINY and the ids as unsigned LONGLONGs, then executes
// them in turn and fetches their rows as text, over and over; a cell longer
// than its buffer is fetched again into a grown buffer, as the server's pool
// does, so long texts are copied whole. All threads start together once every
// one is connected and each statement has given its one row; after SECONDS
// they stop and the tool prints the queries (pairs, triples) per second of
// all threads together. Any failure is printed to stderr and ends the run
// with status 1.
#include <mysql.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
constexpr std::string_view kActiveLanguagesQuery =
    "SELECT id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format, date_format_short, "
    "rtl, is_default, active, flag FROM korvo_language WHERE deleted_at IS NULL AND active = ?";
constexpr std::string_view kAccountQuery =
    "SELECT id, email, password, first_name, last_name, role, provider, provider_id, avatar_url, is_active, "
    "email_verified, email_verification_token, email_verification_expires, password_reset_token, "
    "password_reset_expires, last_password_reset_request, last_login_at, lang, created_at, updated_at, deleted_at "
    "FROM korvo_customers WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr std::string_view kProductQuery =
    "SELECT `id_product`, `id_shop`, `id_lang`, `description`, `description_short`, `link_rewrite`, "
    "`meta_description`, `meta_keywords`, `meta_title`, `name`, `available_now`, `available_later`, "
    "`delivery_in_stock`, `delivery_out_stock`, `usage` FROM ps_product_lang "
    "WHERE id_product = ? AND id_shop = ? AND id_lang = ? ORDER BY `id_product` LIMIT 1";
constexpr size_t kCellBuffer = 256;
constexpr unsigned kTimeoutSeconds = 10;

struct Settings {
  std::string host, user, password, database;
  unsigned port = 0;
  unsigned threads = 0;
  std::chrono::duration<double> length{};
  bool activeLanguages = false;
  std::optional<std::uint64_t> customerId;
  std::optional<std::array<std::uint64_t, 3>> productKey;  // product, shop, language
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

// One prepared statement with its bound parameters, and a text buffer for
// each column of its rows.
class Statement {
 public:
  Statement() = default;
  ~Statement() {
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepares query on the connection and binds params, one for each of its
  // markers (their buffers must outlive the statement); the error text on
  // failure.
  std::optional<std::string> Prepare(MYSQL* mysql, std::string_view query, std::span<MYSQL_BIND> params) {
    stmt_ = mysql_stmt_init(mysql);
    if (stmt_ == nullptr) return std::string("statement: ") + mysql_error(mysql);
    if (mysql_stmt_prepare(stmt_, query.data(), query.size()) != 0) return failure("prepare");
    if (mysql_stmt_param_count(stmt_) != params.size()) return "prepare: unexpected number of parameters";
    if (mysql_stmt_bind_param(stmt_, params.data()) != 0) return failure("bind parameter");
    unsigned columns = mysql_stmt_field_count(stmt_);
    results_.resize(columns);
    cells_.assign(columns, std::string(kCellBuffer, '\0'));
    lengths_.resize(columns);
    nulls_.resize(columns);
    return std::nullopt;
  }

  // Executes once and reads every row; the number of rows, or the error.
  std::optional<std::string> Run(size_t& rows) {
    if (mysql_stmt_execute(stmt_) != 0) return failure("execute");
    if (!bindResults()) return failure("bind result");
    rows = 0;
    int rc = 0;
    while ((rc = mysql_stmt_fetch(stmt_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      if (auto problem = fetchLongCells()) return problem;
      ++rows;
    }
    if (rc != MYSQL_NO_DATA) return failure("fetch");
    mysql_stmt_free_result(stmt_);
    return std::nullopt;
  }

 private:
  std::string failure(std::string_view step) { return std::string(step) + ": " + mysql_stmt_error(stmt_); }

  bool bindResults() {
    for (size_t i = 0; i < results_.size(); ++i) {
      results_[i] = MYSQL_BIND{};
      results_[i].buffer_type = MYSQL_TYPE_STRING;
      results_[i].buffer = cells_[i].data();
      results_[i].buffer_length = cells_[i].size();
      results_[i].length = &lengths_[i];
      results_[i].is_null = &nulls_[i];
    }
    return mysql_stmt_bind_result(stmt_, results_.data()) == 0;
  }

  // Fetches each cell of the current row that did not fit its buffer again
  // into the buffer grown to its length, which later rows then keep using.
  std::optional<std::string> fetchLongCells() {
    bool grown = false;
    for (unsigned i = 0; i < cells_.size(); ++i) {
      if (nulls_[i] || lengths_[i] <= cells_[i].size()) continue;
      cells_[i].resize(lengths_[i]);
      MYSQL_BIND again = results_[i];
      again.buffer = cells_[i].data();
      again.buffer_length = cells_[i].size();
      if (mysql_stmt_fetch_column(stmt_, &again, i, 0) != 0) return failure("fetch column");
      grown = true;
    }
    if (grown && !bindResults()) return failure("bind result");
    return std::nullopt;
  }

  MYSQL_STMT* stmt_ = nullptr;
  std::vector<MYSQL_BIND> results_;
  std::vector<std::string> cells_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
};

// One connection with the language statement and, given an account id, the
// account statement, and given a product key as well, the product statement.
// The connection is declared first so that it is closed after its
// statements.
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
    if (mysql_real_connect(mysql_.get(), s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(), s.port,
                           nullptr, 0) == nullptr) {
      return std::string("connect: ") + mysql_error(mysql_.get());
    }
    params_[0].buffer_type = MYSQL_TYPE_TINY;
    params_[0].buffer = &isDefault_;
    if (auto problem = add(kLanguageQuery, std::span(params_).first(1), "the default language")) return problem;
    // active = 1 is bound like is_default = 1.
    if (s.activeLanguages)
      return add(kActiveLanguagesQuery, std::span(params_).first(1), "the active languages", false);
    if (!s.customerId) return std::nullopt;
    bindId(1, *s.customerId);
    if (auto problem = add(kAccountQuery, std::span(params_).subspan(1, 1),
                           "the account with id " + std::to_string(*s.customerId))) {
      return problem;
    }
    if (!s.productKey) return std::nullopt;
    const auto& [product, shop, lang] = *s.productKey;
    bindId(2, product);
    bindId(3, shop);
    bindId(4, lang);
    return add(kProductQuery, std::span(params_).subspan(2, 3),
               "the ps_product_lang row (" + std::to_string(product) + ", " + std::to_string(shop) + ", " +
                   std::to_string(lang) + ")");
  }

  // Runs the statements once and checks that each gave its one row (or,
  // for a list, some rows).
  std::optional<std::string> Check() {
    size_t rows = 0;
    for (Step& step : steps_) {
      if (auto problem = step.statement.Run(rows)) return problem;
      if (step.oneRow ? rows != 1 : rows == 0) {
        return step.what + ": expected " + (step.oneRow ? "one row" : "rows") + ", got " + std::to_string(rows);
      }
    }
    return std::nullopt;
  }

  // Runs the statements once, in turn; the error text on failure.
  std::optional<std::string> Run() {
    size_t rows = 0;
    for (Step& step : steps_) {
      if (auto problem = step.statement.Run(rows)) return problem;
    }
    return std::nullopt;
  }

 private:
  struct Step {
    Statement statement;
    std::string what;  // the rows it reads, for Check's message
    bool oneRow = true;
  };

  std::optional<std::string> add(std::string_view query, std::span<MYSQL_BIND> params, std::string what,
                                 bool oneRow = true) {
    Step& step = steps_.emplace_back();
    step.what = std::move(what);
    step.oneRow = oneRow;
    return step.statement.Prepare(mysql_.get(), query, params);
  }

  // Binds parameter index to the id, kept in ids_ at the same index.
  void bindId(size_t index, std::uint64_t id) {
    ids_[index] = id;
    params_[index].buffer_type = MYSQL_TYPE_LONGLONG;
    params_[index].buffer = &ids_[index];
    params_[index].is_unsigned = true;
  }

  std::unique_ptr<MYSQL, decltype(&mysql_close)> mysql_{mysql_init(nullptr), &mysql_close};
  signed char isDefault_ = 1;
  // Parameter 0 is is_default, 1 the account id, 2 to 4 the product key;
  // ids_[i] holds the value of id parameter i.
  std::array<unsigned long long, 5> ids_{};
  std::array<MYSQL_BIND, 5> params_{};
  std::deque<Step> steps_;  // in the order they run; a deque never moves them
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
  if (argc != 8 && argc != 9 && argc != 12) return std::nullopt;
  auto port = parseUnsigned(argv[2]);
  auto threads = parseUnsigned(argv[6]);
  auto seconds = parseUnsigned(argv[7]);
  if (!port || *port == 0 || *port > 65535 || !threads || *threads == 0 || !seconds || *seconds == 0) {
    return std::nullopt;
  }
  bool activeLanguages = argc == 9 && std::string_view(argv[8]) == "langs";
  std::optional<std::uint64_t> customerId;
  if (argc >= 9 && !activeLanguages) {
    customerId = parseUnsigned<std::uint64_t>(argv[8]);
    if (!customerId) return std::nullopt;
  }
  std::optional<std::array<std::uint64_t, 3>> productKey;
  if (argc == 12) {
    productKey.emplace();
    for (size_t i = 0; i < 3; ++i) {
      auto id = parseUnsigned<std::uint64_t>(argv[9 + i]);
      if (!id) return std::nullopt;
      (*productKey)[i] = *id;
    }
  }
  return Settings{argv[1],         argv[3],    argv[4],   argv[5], *port, *threads, std::chrono::seconds(*seconds),
                  activeLanguages, customerId, productKey};
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parseArgs(argc, argv);
  if (!settings) {
    std::fprintf(stderr,
                 "usage: %s HOST PORT USER PASSWORD DATABASE THREADS SECONDS [langs | CUSTOMER_ID [PRODUCT_ID "
                 "SHOP_ID LANG_ID]]\n",
                 argv[0]);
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
