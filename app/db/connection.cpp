#include "db/connection.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <ctime>
#include <mutex>
#include <type_traits>

#include "utils/fiber/fiber.hpp"

namespace korvo::db {
namespace {

using std::chrono::seconds;

// Beyond this many distinct texts a connection's cache starts afresh.
constexpr size_t kMaxCachedStatements = 256;
constexpr unsigned long kInitialCellBuffer = 256;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Codes after which the connection cannot carry another statement.
bool breaksConnection(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN: return true;
    default: return false;
  }
}

// Server messages of these codes quote a bound value (an address, a
// digest): from the first quote to the text that follows the value (the
// last one in the message; the end when empty).
struct QuotedValue {
  unsigned code;
  std::string_view after;
};
constexpr QuotedValue kQuotedValues[] = {{ER_DUP_ENTRY, " for key "},
                                         {ER_DUP_ENTRY_WITH_KEY_NAME, " for key "},
                                         {ER_TRUNCATED_WRONG_VALUE_FOR_FIELD, " for column "},
                                         {ER_TRUNCATED_WRONG_VALUE, ""}};

// The server's message with a quoted value written as '?', so that neither
// an error text nor the failed-statement log carries it.
std::string withoutValue(unsigned code, std::string_view message) {
  for (const QuotedValue& quoted : kQuotedValues) {
    if (quoted.code != code) continue;
    size_t open = message.find('\'');
    if (open == std::string_view::npos) break;
    size_t rest = quoted.after.empty() ? std::string_view::npos : message.rfind(quoted.after);
    if (rest == std::string_view::npos || rest < open) rest = message.size();
    return std::string(message.substr(0, open)) + "'?'" + std::string(message.substr(rest));
  }
  return std::string(message);
}

// Server errors read "Error 1062 (23000): Duplicate entry '?' for key ...",
// a duplicate key wrapping ErrDuplicateKey; the client library's own ones
// are its message alone.
Error describe(unsigned code, const char* sqlstate, const char* message) {
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return Error(message);
  std::string text = fmt::format("Error {} ({}): {}", code, sqlstate, withoutValue(code, message));
  if (code == ER_DUP_ENTRY || code == ER_DUP_ENTRY_WITH_KEY_NAME) return Error::Wrap(text + " (%w)", ErrDuplicateKey);
  return Error(std::move(text));
}

// Reads the error out of the statement handle, so it must run before that handle is closed.
// Callers pass unsent as true when the failing step came before execution. A deadlock leaves
// broken false, because the connection survives it.
Failure statementFailure(MYSQL_STMT* stmt, bool unsent) {
  unsigned code = mysql_stmt_errno(stmt);
  // A write that failed means the server never saw the statement.
  unsent = unsent || code == CR_SERVER_GONE_ERROR;
  return Failure{describe(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)), breaksConnection(code), unsent,
                 code == ER_LOCK_DEADLOCK};
}

Error connectionError(MYSQL* mysql) { return describe(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql)); }

// Waits on a fiber for what the client library asked for: its socket ready
// in one direction, within the library's time limit. Returns what happened,
// in the library's terms.
int awaitSocket(MYSQL* mysql, int status) {
  std::optional<std::chrono::milliseconds> limit;
  if (status & MYSQL_WAIT_TIMEOUT) limit = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));
  bool write = status & MYSQL_WAIT_WRITE;
  auto direction = write ? fiber::Direction::Write : fiber::Direction::Read;
  // False is taken as the limit having run out; passing that status back lets the library fail its
  // own call with a timeout error.
  if (!fiber::AwaitFd(static_cast<int>(mysql_get_socket(mysql)), direction, limit)) return MYSQL_WAIT_TIMEOUT;
  return write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
}

// Runs one call of the client library to its end. On a fiber it goes through
// the call's non-blocking pair and the fiber is suspended whenever the socket
// is not ready, so the thread serves others meanwhile; elsewhere the thread
// blocks in the plain call.
template <class Ret, class Handle, class... Args>
Ret complete(MYSQL* mysql, Ret (*blocking)(Handle, Args...), int (*start)(Ret*, Handle, Args...),
             int (*resume)(Ret*, Handle, int), std::type_identity_t<Handle> handle,
             std::type_identity_t<Args>... args) {
  if (!fiber::Active()) return blocking(handle, args...);
  Ret ret{};
  // Status 0 means the call has finished and ret is set; any other value says what to wait for.
  // The library writes ret through a pointer, so ret has to stay in this frame across suspensions.
  for (int status = start(&ret, handle, args...); status != 0;) {
    status = resume(&ret, handle, awaitSocket(mysql, status));
  }
  return ret;
}

// mysql_init would run this set-up implicitly, but the set-up is not thread-safe, so it has to be
// complete before threads opening connections at the same time get there.
void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

MYSQL_TIME dateTime(Time t, bool utc) {
  auto whole = std::chrono::floor<seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - whole).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(whole);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(tm.tm_year + 1900);
  out.month = static_cast<unsigned>(tm.tm_mon + 1);
  out.day = static_cast<unsigned>(tm.tm_mday);
  out.hour = static_cast<unsigned>(tm.tm_hour);
  out.minute = static_cast<unsigned>(tm.tm_min);
  out.second = static_cast<unsigned>(tm.tm_sec);
  out.second_part = static_cast<unsigned long>(micros);
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

// The bound values of one run, kept alive until the statement has executed.
class ParamBinding {
 public:
  // Both vectors get their full size before the first bind, because the binds keep pointers into
  // values_ that a later reallocation would leave dangling.
  explicit ParamBinding(const std::vector<Param>& params) : binds_(params.size()), values_(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) bind(binds_[i], values_[i], params[i]);
  }
  MYSQL_BIND* data() { return binds_.empty() ? nullptr : binds_.data(); }

 private:
  struct Scalar {
    long long integer = 0;
    double real = 0;
    signed char flag = 0;
    MYSQL_TIME time{};
  };

  static void bind(MYSQL_BIND& b, Scalar& v, const Param& param) {
    std::visit(Overloaded{
                   [&](std::nullptr_t) { b.buffer_type = MYSQL_TYPE_NULL; },
                   [&](std::int64_t x) { setInteger(b, v, x, false); },
                   [&](std::uint64_t x) { setInteger(b, v, static_cast<long long>(x), true); },
                   [&](bool x) {
                     v.flag = x ? 1 : 0;
                     b.buffer_type = MYSQL_TYPE_TINY;
                     b.buffer = &v.flag;
                   },
                   [&](double x) {
                     v.real = x;
                     b.buffer_type = MYSQL_TYPE_DOUBLE;
                     b.buffer = &v.real;
                   },
                   [&](const std::string& x) {
                     b.buffer_type = MYSQL_TYPE_STRING;
                     b.buffer = const_cast<char*>(x.data());
                     b.buffer_length = x.size();
                     b.length_value = x.size();
                   },
                   [&](Time x) { setTime(b, v, dateTime(x, false)); },
                   [&](Utc x) { setTime(b, v, dateTime(x.at, true)); },
               },
               param);
  }

  static void setTime(MYSQL_BIND& b, Scalar& v, const MYSQL_TIME& t) {
    v.time = t;
    b.buffer_type = MYSQL_TYPE_DATETIME;
    b.buffer = &v.time;
  }

  // Signed and unsigned values share one 64-bit slot, and the flag tells how to read its bits:
  // 18446744073709551615 is stored as -1 and still sent as the large number.
  static void setInteger(MYSQL_BIND& b, Scalar& v, long long x, bool isUnsigned) {
    v.integer = x;
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &v.integer;
    b.is_unsigned = isUnsigned;
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<Scalar> values_;
};

// Reads every row of an executed statement, each column as text.
class RowReader {
 public:
  RowReader(MYSQL* mysql, MYSQL_STMT* stmt, unsigned columns)
      : mysql_(mysql),
        stmt_(stmt),
        binds_(columns),
        buffers_(columns, std::string(kInitialCellBuffer, '\0')),
        lengths_(columns),
        nulls_(columns) {}

  std::expected<std::vector<Row>, Failure> readAll() {
    std::vector<Row> rows;
    if (!bindBuffers()) return std::unexpected(statementFailure(stmt_, false));
    while (true) {
      // The result is not buffered on the client first, so each fetch may wait on the socket and
      // needs the wrapper.
      int rc = complete(mysql_, mysql_stmt_fetch, mysql_stmt_fetch_start, mysql_stmt_fetch_cont, stmt_);
      if (rc == MYSQL_NO_DATA) return rows;
      // Other codes mean a row is there, including MYSQL_DATA_TRUNCATED, which currentRow settles.
      // After an error the rows read so far are dropped, so a caller never gets a partial result.
      if (rc == 1) return std::unexpected(statementFailure(stmt_, false));
      auto row = currentRow();
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
    }
  }

 private:
  bool bindBuffers() {
    for (size_t i = 0; i < binds_.size(); ++i) {
      binds_[i] = MYSQL_BIND{};
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].buffer = buffers_[i].data();
      binds_[i].buffer_length = buffers_[i].size();
      binds_[i].length = &lengths_[i];
      binds_[i].is_null = &nulls_[i];
    }
    return mysql_stmt_bind_result(stmt_, binds_.data()) == 0;
  }

  // The fetched row; a cell longer than its buffer is fetched again into a
  // grown buffer, which later rows then keep using.
  std::expected<Row, Failure> currentRow() {
    std::vector<std::optional<std::string>> cells(binds_.size());
    bool grown = false;
    for (unsigned i = 0; i < binds_.size(); ++i) {
      // A NULL leaves the cell without a value, which keeps it distinct from an empty string.
      if (nulls_[i]) continue;
      // The reported length is the full one even when the buffer was too small. A cell of 1000
      // bytes grows the buffer from 256 to 1000, and a later one of 600 fits without a second
      // fetch.
      if (lengths_[i] > buffers_[i].size()) {
        buffers_[i].resize(lengths_[i]);
        MYSQL_BIND again = binds_[i];
        again.buffer = buffers_[i].data();
        again.buffer_length = buffers_[i].size();
        // Copies the column again from its start, out of the row already fetched; it does not move
        // on to the next row.
        if (mysql_stmt_fetch_column(stmt_, &again, i, 0) != 0) return std::unexpected(statementFailure(stmt_, false));
        grown = true;
      }
      cells[i].emplace(buffers_[i].data(), lengths_[i]);
    }
    // Growing may have moved a buffer, while the library still holds the old address and size, so
    // the columns are bound again before the next fetch writes to them.
    if (grown && !bindBuffers()) return std::unexpected(statementFailure(stmt_, false));
    return Row(std::move(cells));
  }

  MYSQL* mysql_;
  MYSQL_STMT* stmt_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  // The library needs the address of each flag, which the packed elements of a vector<bool> could
  // not give.
  std::vector<my_bool> nulls_;
};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const config::DatabaseConfig& cfg, std::chrono::seconds ioTimeout,
                                                     std::chrono::seconds connectTimeout) {
  initLibraryOnce();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return errors::Fail(Error("out of memory for a database connection"));
  // Without this, the library would take the host name "localhost" to mean a Unix socket and
  // ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  auto connectTimeoutSeconds = static_cast<unsigned>(connectTimeout.count());
  auto ioTimeoutSeconds = static_cast<unsigned>(ioTimeout.count());
  // Zero turns off LOAD DATA LOCAL, so the server cannot ask this client for its files.
  unsigned noLocalFiles = 0;
  my_bool reportTruncation = 1;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeoutSeconds);
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &ioTimeoutSeconds);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeoutSeconds);
  // The non-blocking calls, for callers on fibers; the plain ones still work.
  mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  mysql_options(mysql, MYSQL_REPORT_DATA_TRUNCATION, &reportTruncation);
  if (complete(mysql, mysql_real_connect, mysql_real_connect_start, mysql_real_connect_cont, mysql, cfg.Host.c_str(),
               cfg.User.c_str(), cfg.Password.c_str(), cfg.Name.c_str(), static_cast<unsigned>(cfg.Port), nullptr,
               0) == nullptr) {
    // The message lives in the handle, so it is copied out before the handle is closed. Until a
    // Connection owns the handle, each failing path has to close it here.
    Error err = connectionError(mysql);
    mysql_close(mysql);
    return errors::Fail(err);
  }
  return std::unique_ptr<Connection>(new Connection(mysql));
}

Connection::Connection(MYSQL* mysql) : mysql_(mysql), openedAt_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  // Statements belong to the connection, so they are closed while it still exists.
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  mysql_close(mysql_);
}

Result<void> Connection::Check() {
  if (mysql_query(mysql_, "SELECT VERSION()") != 0) return errors::Fail(connectionError(mysql_));
  // The result must be taken off the connection before the ping, which would otherwise fail as a
  // command out of sync.
  mysql_free_result(mysql_store_result(mysql_));
  if (mysql_ping(mysql_) != 0) return errors::Fail(connectionError(mysql_));
  return {};
}

Result<void> Connection::Ping() {
  if (complete(mysql_, mysql_ping, mysql_ping_start, mysql_ping_cont, mysql_) != 0) {
    return errors::Fail(connectionError(mysql_));
  }
  return {};
}

bool Connection::Sound() const {
  // Between statements the server has nothing to say, so readable data, a hang-up or a failed poll
  // all count as unsound. The answer means something only while no reply is pending.
  pollfd pfd{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 0;
}

// The returned handle stays owned by the cache and is valid until the next call of prepared or
// forget, either of which may close it.
std::expected<MYSQL_STMT*, Failure> Connection::prepared(std::string_view sql) {
  std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return it->second;
  // The whole cache goes at once: the 257th distinct text closes the 256 held statements and is
  // then stored alone.
  if (statements_.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : statements_) mysql_stmt_close(stmt);
    statements_.clear();
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return std::unexpected(Failure{connectionError(mysql_), true, true});
  if (complete(mysql_, mysql_stmt_prepare, mysql_stmt_prepare_start, mysql_stmt_prepare_cont, stmt, key.data(),
               key.size()) != 0) {
    // Preparing does not run the statement, hence unsent. It enters the cache only after success,
    // so a failed text is prepared anew on its next use.
    Failure failure = statementFailure(stmt, true);
    mysql_stmt_close(stmt);
    return std::unexpected(failure);
  }
  statements_.emplace(std::move(key), stmt);
  return stmt;
}

void Connection::forget(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) return;
  mysql_stmt_close(it->second);
  statements_.erase(it);
}

std::expected<Outcome, Failure> Connection::Run(std::string_view sql, const std::vector<Param>& params) {
  auto stmt = prepared(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // The steps sit in a lambda so that each failure after preparing leaves through the single
  // forget below.
  auto result = [&]() -> std::expected<Outcome, Failure> {
    unsigned long expected = mysql_stmt_param_count(*stmt);
    // The bind call takes an array without its length, so a short list would be read past its end.
    // The connection stays usable after this error.
    if (expected != params.size()) {
      return std::unexpected(
          Failure{Error(fmt::format("sql: expected {} arguments, got {}", expected, params.size())), false, true});
    }
    ParamBinding binding(params);
    if (mysql_stmt_bind_param(*stmt, binding.data()) != 0) return std::unexpected(statementFailure(*stmt, true));
    if (complete(mysql_, mysql_stmt_execute, mysql_stmt_execute_start, mysql_stmt_execute_cont, *stmt) != 0) {
      return std::unexpected(statementFailure(*stmt, false));
    }
    Outcome outcome;
    if (unsigned columns = mysql_stmt_field_count(*stmt); columns > 0) {
      auto rows = RowReader(mysql_, *stmt, columns).readAll();
      // Done even when reading failed, because a pending result would block the next command on
      // this connection.
      complete(mysql_, mysql_stmt_free_result, mysql_stmt_free_result_start, mysql_stmt_free_result_cont, *stmt);
      if (!rows) return std::unexpected(rows.error());
      outcome.rows = std::move(*rows);
    } else {
      // No columns means the statement returns no result set, so only the counters are filled and
      // rows stays empty.
      outcome.exec.affectedRows = mysql_stmt_affected_rows(*stmt);
      outcome.exec.lastInsertId = mysql_stmt_insert_id(*stmt);
    }
    return outcome;
  }();
  // A statement left in an unknown state is prepared afresh next time.
  if (!result) forget(sql);
  return result;
}

}  // namespace korvo::db
