#include "db/mariadb.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "db/connection.hpp"
#include "db/failover.hpp"
#include "db/metrics.hpp"
#include "db/pool.hpp"
#include "db/statementLog.hpp"
#include "utils/log/log.hpp"

namespace korvo::db {

const Error ErrRecordNotFound("record not found");
const Error ErrDuplicateKey("duplicate key");

// ---- The handle --------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// The client library would silently take port 0 as its default port.
Result<void> checkPort(const config::DatabaseConfig& cfg) {
  if (cfg.Port > 0 && cfg.Port <= 65535) return {};
  return errors::Fail(Error(fmt::format("dial tcp {}:{}: invalid port", cfg.Host, cfg.Port)));
}

std::unexpected<Error> failed(const Error& err, Clock::time_point start, std::string_view sql) {
  logFailedStatement(err.Message(), Clock::now() - start, 0, sql);
  return errors::Fail(err);
}

// Query, First and Exec over one way of running a statement, with the
// failed-statement log and the statement counts.
class Statements : public Database {
 public:
  explicit Statements(const Metrics& families) : metrics_(families) {}

  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Param>& params) override {
    Clock::time_point start = Clock::now();
    auto outcome = counted(sql, params, true);
    if (!outcome) return failed(outcome.error(), start, sql);
    return std::move(outcome->rows);
  }

  Result<Row> First(std::string_view sql, const std::vector<Param>& params) override {
    Clock::time_point start = Clock::now();
    auto outcome = counted(sql, params, true);
    if (!outcome) return failed(outcome.error(), start, sql);
    // A row that is not there is an answer of the database, not its failure:
    // neither logged nor counted as a failed statement.
    if (outcome->rows.empty()) return errors::Fail(ErrRecordNotFound);
    return std::move(outcome->rows.front());
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Param>& params) override {
    Clock::time_point start = Clock::now();
    auto outcome = counted(sql, params, false);
    if (!outcome) return failed(outcome.error(), start, sql);
    return outcome->exec;
  }

 protected:
  // Runs the statement as the handle does.
  virtual std::expected<Outcome, Failure> run(std::string_view sql, const std::vector<Param>& params,
                                              bool readsRows) = 0;

  const Metrics& metrics_;

 private:
  Result<Outcome> counted(std::string_view sql, const std::vector<Param>& params, bool readsRows) {
    Clock::time_point start = Clock::now();
    auto outcome = run(sql, params, readsRows);
    metrics_.dbStatementDuration.Observe(Clock::now() - start);
    if (!outcome) {
      StatementError kind = outcome.error().deadlock ? StatementError::Deadlock
                            : outcome.error().broken ? StatementError::Broken
                                                     : StatementError::Other;
      metrics_.dbStatementErrors.Inc(metrics::Series(kind));
      return errors::Fail(outcome.error().error);
    }
    return std::move(*outcome);
  }
};

// The statements of one transaction, on the connection it holds: each runs
// once, since a deadlock or a broken connection ends the whole transaction.
class Transaction final : public Statements {
 public:
  Transaction(Database& owner, Connection& conn, const Metrics& families)
      : Statements(families), owner_(owner), conn_(conn) {}

  // Whether the connection broke, or was left in an unknown state.
  bool Broken() const { return broken_; }
  void Abandon() { broken_ = true; }

  std::int64_t Waiting() const override { return owner_.Waiting(); }
  metrics::Gauges PoolGauges() const override { return owner_.PoolGauges(); }
  bool OnFallback() const override { return owner_.OnFallback(); }
  Result<void> Connect() override { return {}; }
  Result<> InTransaction(const std::function<Result<>(Database&)>& body) override { return body(*this); }

 private:
  std::expected<Outcome, Failure> run(std::string_view sql, const std::vector<Param>& params, bool) override {
    auto outcome = conn_.Run(sql, params);
    if (!outcome && outcome.error().broken) broken_ = true;
    return outcome;
  }

  Database& owner_;
  Connection& conn_;
  bool broken_ = false;
};

class MySQLDB final : public Statements {
 public:
  MySQLDB(const config::DatabaseConfig& cfg, const Metrics& families)
      : Statements(families),
        failover_(cfg),
        pool_(
            PoolLimits{cfg.MaxIdleConns, cfg.MaxOpenConns, cfg.ConnMaxLifetime, cfg.MaxWaiting, cfg.WaitTimeout},
            [this, cfg] { return open(cfg); }, families) {}

  Result<void> Connect() override {
    auto checked = [&]() -> Result<void> {
      auto conn = pool_.Acquire();
      if (!conn) return errors::Fail(conn.error());
      auto done = (*conn)->Check();
      pool_.Release(std::move(*conn), !done);
      return done;
    }();
    if (!checked) return errors::Fail(Error::Wrap("failed to connect to database: %w", checked.error()));
    return {};
  }

  Result<> InTransaction(const std::function<Result<>(Database&)>& body) override {
    auto conn = pool_.Acquire();
    if (!conn) return errors::Fail(unreachable(conn.error()));
    Transaction tx(*this, **conn, metrics_);
    auto outcome = [&]() -> Result<> {
      if (auto begun = tx.Exec("START TRANSACTION", {}); !begun) return errors::Fail(begun.error());
      auto done = body(tx);
      if (!done) {
        // A connection whose rollback failed may still hold the transaction.
        if (!tx.Exec("ROLLBACK", {})) tx.Abandon();
        return done;
      }
      if (auto committed = tx.Exec("COMMIT", {}); !committed) {
        tx.Abandon();
        return errors::Fail(committed.error());
      }
      return {};
    }();
    pool_.Release(std::move(*conn), tx.Broken());
    return outcome;
  }

  std::int64_t Waiting() const override { return pool_.Waiting(); }

  metrics::Gauges PoolGauges() const override {
    Pool::Stats now = pool_.Now();
    return {{{{"state", "open"}}, double(now.open)},
            {{{"state", "idle"}}, double(now.idle)},
            {{{"state", "in_use"}}, double(now.inUse)},
            {{{"state", "waiting"}}, double(now.waiting)}};
  }
  bool OnFallback() const override { return failover_.OnFallback(); }

 private:
  // Runs the statement; once more when it was rolled back as a deadlock, or
  // when its connection broke and running it again cannot apply a change twice.
  std::expected<Outcome, Failure> run(std::string_view sql, const std::vector<Param>& params, bool readsRows) override {
    auto outcome = attempt(sql, params);
    if (!outcome && (outcome.error().deadlock || (outcome.error().broken && (readsRows || outcome.error().unsent)))) {
      outcome = attempt(sql, params);
    }
    return outcome;
  }

  std::expected<Outcome, Failure> attempt(std::string_view sql, const std::vector<Param>& params) {
    auto conn = pool_.Acquire();
    if (!conn) return std::unexpected(Failure{unreachable(conn.error())});
    auto outcome = (*conn)->Run(sql, params);
    pool_.Release(std::move(*conn), !outcome && outcome.error().broken);
    return outcome;
  }

  Result<std::unique_ptr<Connection>> open(const config::DatabaseConfig& cfg) {
    if (auto port = checkPort(cfg); !port) return errors::Fail(port.error());
    return failover_.Open();
  }

  // A connection that could not be opened means the database is out of
  // reach for now; the pool's own refusals keep their meaning.
  static Error unreachable(const Error& err) {
    if (Is(err, errors::ErrOverloaded) || Is(err, ErrAbandoned)) return err;
    return Error::Wrap(fmt::format("database: {}: %w", err.Message()), errors::ErrUnavailable);
  }

  // Must be declared before pool_: the pool's opening callback uses it, and members are destroyed
  // in reverse order, so it outlives the pool.
  Failover failover_;
  Pool pool_;
};

}  // namespace

std::unique_ptr<Database> Open(const config::DatabaseConfig& cfg, const Metrics& families) {
  return std::make_unique<MySQLDB>(cfg, families);
}

Result<void> Reach(Database& db) {
  auto connected = db.Connect();
  if (!connected) {
    logFailure("failed to initialize database, got error " + connected.error().Cause()->Message());
    return connected;
  }
  log::Print("✓ Database connection established successfully");
  return {};
}

Result<std::unique_ptr<Database>> NewMySQLDB(const config::DatabaseConfig& cfg, const Metrics& families) {
  std::unique_ptr<Database> db = Open(cfg, families);
  if (auto reached = Reach(*db); !reached) return errors::Fail(reached.error());
  return db;
}

void AddPoolSeries(metrics::Registry& registry, const Database* db) {
  // The callbacks keep the bare pointer, so db must outlive their use. A null db is allowed and
  // gives no pool series, and 0 for the fallback gauge.
  registry.AddGauges("korvo_db_pool_connections", "Database connections of the pool, by state.",
                     [db] { return db ? db->PoolGauges() : metrics::Gauges{}; });
  registry.AddGauge("korvo_db_fallback_in_use", "1 while the latest connection opened went to a fallback server.",
                    [db] { return db && db->OnFallback() ? 1.0 : 0.0; });
}

Result<void> Ping(const config::DatabaseConfig& cfg, std::chrono::seconds limit) {
  std::vector<ServerAddress> servers{{cfg.Host, cfg.Port}};
  for (const std::string& entry : cfg.FallbackHosts) {
    // Entries that do not parse are skipped without a log line; the Failover constructor is where
    // they are reported.
    if (auto address = ParseServerAddress(entry)) servers.push_back(std::move(*address));
  }
  Result<void> answered = errors::Fail(Error("no database server configured"));
  Clock::time_point start = Clock::now();
  for (const ServerAddress& server : servers) {
    config::DatabaseConfig at = cfg;
    at.Host = server.host;
    at.Port = server.port;
    auto conn = Connection::Open(at, limit, limit);
    // Each failure replaces the one before, so when no server answers the caller sees the last
    // server's error, unlike Failover::Open, which returns the first.
    answered = conn ? (*conn)->Ping() : errors::Fail(conn.error());
    if (answered) break;
  }
  // The time limits of the client library apply to each step; the answer
  // counts only when it came within limit in all.
  if (answered && Clock::now() - start > limit) return errors::Fail(Error("the database answered too late"));
  return answered;
}

}  // namespace korvo::db
