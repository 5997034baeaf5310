// The database handle over MariaDB Connector/C.
//
// Every statement is a prepared statement with bound values; nothing from a
// request is ever spliced into SQL text. Prepared handles are cached per
// connection. The pool keeps the connections its load needs and, once the
// load falls, at most MaxIdleConns idle ones (0: none); it opens at most
// MaxOpenConns (0: no limit; callers wait when all are busy), retires
// connections older than ConnMaxLifetime (0: no age limit), and replaces a
// broken connection by itself, so a database restart needs no server
// restart. At most DB_MAX_WAITING statements wait for a connection at once
// and each for at most DB_WAIT_TIMEOUT (0: no limit); a statement past
// either bound fails at once with an error that wraps errors::ErrOverloaded,
// one that finds no server to connect to with one that wraps
// errors::ErrUnavailable, and one whose client has gone stops waiting (see
// Pool). New connections go
// to DB_HOST:DB_PORT, or to the first of DB_FALLBACK_HOSTS that answers while
// it does not. Called on a fiber (as
// request handlers are), a statement suspends the fiber while it waits for
// the server or for a connection, and the thread serves others meanwhile;
// called elsewhere, it blocks the thread.
//
// A statement cut off by a broken connection runs once more on another one
// when that cannot apply a change twice; one refused as a deadlock (which is
// how a Galera cluster reports a write that lost a conflict with another
// node's) was rolled back whole and runs once more too.
//
// A failed statement (a lookup that finds no row included) writes one line to
// standard output with the error, the duration, the row count and the
// statement text with its "?" placeholders; bound values are never printed,
// and a server message that quotes one (a duplicate key, a refused string)
// has it replaced by '?' in the error text as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "db/metrics.hpp"
#include "db/row.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::db {

using errors::Error;
using errors::Result;

// A value bound to one "?" of a statement. Times are written as local
// date-times with microseconds, Utc ones as UTC date-times.
using Param = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, bool, double, std::string, Time, Utc>;

struct ExecResult {
  std::uint64_t affectedRows = 0;
  std::uint64_t lastInsertId = 0;
};

// The error of a single-row lookup that found nothing.
extern const Error ErrRecordNotFound;
// The cause of a statement refused because a unique index holds its value
// already (MariaDB error 1062).
extern const Error ErrDuplicateKey;

class Database {
 public:
  virtual ~Database() = default;

  // Runs a statement that returns rows.
  virtual Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Param>& params = {}) = 0;
  // The first row, or ErrRecordNotFound (logged like any failed statement).
  virtual Result<Row> First(std::string_view sql, const std::vector<Param>& params = {}) = 0;
  // Runs a statement that returns no rows.
  virtual Result<ExecResult> Exec(std::string_view sql, const std::vector<Param>& params = {}) = 0;
  // Statements waiting for a connection now, for gauges.
  virtual std::int64_t Waiting() const = 0;
  // The pool's connections by state, and whether the latest connection
  // opened went to a fallback server, for gauges.
  virtual metrics::Gauges PoolGauges() const = 0;
  virtual bool OnFallback() const = 0;
  // Opens a connection, reads the server version, pings and keeps the
  // connection for later use. Error: "failed to connect to database: %w".
  virtual Result<void> Connect() = 0;
  // Runs body with a handle whose statements all run on one connection in
  // one transaction: committed when body succeeds, rolled back when it
  // fails (its error is the answer). Only the wait for that connection can
  // be abandoned (see Pool); once it is held, the statements run to their
  // end whatever the caller's client does, and none is run a second time.
  // Called inside a transaction, body runs in that one.
  virtual Result<> InTransaction(const std::function<Result<>(Database&)>& body) = 0;
};

// The handle over its pool, without connecting: the pool connects whenever
// the database can be reached, and a statement while it cannot fails with
// an error that wraps errors::ErrUnavailable. Its statements, waits and
// connections are counted in families.
std::unique_ptr<Database> Open(const config::DatabaseConfig& cfg, const Metrics& families);

// db.Connect, with the outcome logged: a failure as the entry "failed to
// initialize database, got error %v" on standard output, a success as
// "✓ Database connection established successfully".
Result<void> Reach(Database& db);

// Open, then Reach. Error: "failed to connect to database: %w".
Result<std::unique_ptr<Database>> NewMySQLDB(const config::DatabaseConfig& cfg, const Metrics& families);

// The pool's gauges of db in registry; zeros while db is absent.
void AddPoolSeries(metrics::Registry& registry, const Database* db);

// Whether a database server of cfg (DB_HOST:DB_PORT or a fallback) answers
// a ping on a connection of its own within limit (each step of it is held
// to limit too, so a silent server cannot hold the caller much longer); on
// a fiber the fiber waits, not the thread.
Result<void> Ping(const config::DatabaseConfig& cfg, std::chrono::seconds limit);

}  // namespace korvo::db
