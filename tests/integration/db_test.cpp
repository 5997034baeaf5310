// The database handle against a real MariaDB server, whose address and
// account come from KORVO_TEST_DB_HOST, _PORT, _USER, _PASSWORD and _NAME;
// called from threads, which block, and from fibers, which are suspended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "../support/eventually.hpp"
#include "../support/fiber_loop.hpp"
#include "../support/testdb.hpp"
#include "cmd/root.hpp"
#include "db/connection.hpp"
#include "db/mariadb.hpp"
#include "db/pool.hpp"

namespace korvo::db {
namespace {

using namespace std::chrono_literals;
using test::FiberLoop;
using test::On;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The opening of every entry of the database log.
const std::string kEntryStart = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR ";

// Splits captured output at newlines, so that a test can count log entries by the size of the
// result. A newline that ends the text adds no empty entry, but a blank line in between does:
// "a\n\nb\n" gives "a", "" and "b". Empty text gives no entries at all.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  // Text after the last newline still counts as an entry, so an unfinished line is not lost from
  // the count.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Holds an open handle and the settings it was opened with. Tests that need other limits copy
// cfg_, change the copy and open a handle of their own, so db_ stays as the environment describes
// it.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = testdb::ConfigFromEnv();
    // A fatal failure here ends SetUp and makes GoogleTest skip the test body, so tests may use
    // db_ without checking it. TearDown still runs.
    ASSERT_TRUE(cfg) << "KORVO_TEST_DB_HOST, KORVO_TEST_DB_PORT, KORVO_TEST_DB_USER, KORVO_TEST_DB_PASSWORD and "
                        "KORVO_TEST_DB_NAME must name a running MariaDB server (scripts/test sets them)";
    cfg_ = *cfg;
    db_ = open(cfg_);
    ASSERT_NE(db_, nullptr);
  }

  // Records a failed opening as a non-fatal failure and returns null, because the ASSERT macros
  // cannot be used in a function that returns a value. Callers therefore have to check for null
  // before they use the handle.
  static std::unique_ptr<Database> open(const config::DatabaseConfig& cfg) {
    auto db = NewMySQLDB(cfg, support::Families());
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // The id of the server connection that runs the statement.
  static std::uint64_t connectionId(Database& db) {
    // The server numbers its connections, so two equal ids mean that the pool handed out the same
    // connection again. A failed query gives 0.
    auto row = db.First("SELECT CONNECTION_ID()");
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Uint(0) : 0;
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the caller goes on
  // unless it looks at HasFatalFailure itself.
  void exec(std::string_view sql, const std::vector<Param>& params = {}) {
    auto done = db_->Exec(sql, params);
    ASSERT_TRUE(done) << done.error().Message();
  }

  config::DatabaseConfig cfg_;
  std::unique_ptr<Database> db_;
};

// ---- values ------------------------------------------------------------------

class DbValuesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The fatal failure in the base class ends only that function. Without this check the next
    // line would use a null db_.
    if (HasFatalFailure()) return;
    // A run that ended before its TearDown leaves the table behind, and CREATE TABLE would then
    // fail.
    exec("DROP TABLE IF EXISTS dbtest_values");
    exec(
        "CREATE TABLE dbtest_values (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, s LONGTEXT, i BIGINT, "
        "u BIGINT UNSIGNED, b TINYINT(1), d DOUBLE, t DATETIME(6), ms DATETIME(3), n VARCHAR(10)) "
        "CHARACTER SET utf8mb4");
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when db_ may be null. The result is dropped on
    // purpose: the next SetUp drops the table again anyway.
    if (db_) (void)db_->Exec("DROP TABLE IF EXISTS dbtest_values");
  }
};

// Counts the bytes that start a character, skipping the UTF-8 continuation bytes, whose top two
// bits are 10. "ż" is the bytes C5 BC and counts once; a flag emoji is made of two code points and
// counts twice, as CHAR_LENGTH does on a utf8mb4 column.
std::int64_t codePoints(std::string_view utf8) {
  return std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

TEST_F(DbValuesTest, EveryKindOfValueRoundTrips) {
  struct Case {
    std::string text;
    std::int64_t i;
    std::uint64_t u;
    bool b;
    double d;
    Time t;
    // Goes into a DATETIME(3) column, so the cases use whole milliseconds; finer digits would not
    // survive the round trip.
    Time ms;
  };
  std::string big(1 << 20, 'x');
  // Breaks up the run of equal letters in the 1 MiB text, so that a lost or misplaced stretch
  // shows in the comparison. Byte 0 becomes 'a', byte 997 becomes 'j' (997 % 26 = 9).
  for (size_t k = 0; k < big.size(); k += 997) big[k] = static_cast<char>('a' + k % 26);
  // The cases reach both ends of the signed range and both ends of the unsigned one, text with
  // characters of several bytes, a text of 1 MiB and an empty one, which must come back as a value
  // and not be confused with NULL.
  const std::vector<Case> cases = {
      {"zażółć gęślą jaźń 😀🇵🇱", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
       true, 3.141592653589793, testdb::LocalTime(2024, 7, 15, 13, 45, 30, 123456us),
       testdb::LocalTime(2024, 1, 2, 3, 4, 5, 678000us)},
      {big, std::numeric_limits<std::int64_t>::max(), 0, false, -1.5e-300,
       testdb::LocalTime(1999, 12, 31, 23, 59, 59, 0us), testdb::LocalTime(2030, 12, 31, 0, 0, 0, 1000us)},
      {"", -1, 1, false, 0.1, testdb::LocalTime(2025, 3, 30, 12, 0, 0, 999999us),
       testdb::LocalTime(2025, 10, 26, 12, 0, 0, 999000us)},
  };

  for (const Case& c : cases) {
    auto inserted = db_->Exec("INSERT INTO dbtest_values (s, i, u, b, d, t, ms, n) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                              {c.text, c.i, c.u, c.b, c.d, c.t, c.ms, nullptr});
    ASSERT_TRUE(inserted) << inserted.error().Message();
    EXPECT_EQ(inserted->affectedRows, 1u);

    // The id reported by the insert picks out the row just written, so this also checks that
    // lastInsertId is right.
    auto row = db_->First("SELECT s, i, u, b, d, t, ms, n, CHAR_LENGTH(s) FROM dbtest_values WHERE id = ? LIMIT 1",
                          {inserted->lastInsertId});
    ASSERT_TRUE(row) << row.error().Message();
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(row->Text(0), c.text);
    EXPECT_EQ(row->Int(1), c.i);
    EXPECT_EQ(row->Uint(2), c.u);
    EXPECT_EQ(row->Bool(3), c.b);
    // The cell arrives as text and is parsed back to be compared exactly, so the text must carry
    // enough digits to give the very same double.
    EXPECT_EQ(std::strtod(row->Text(4).c_str(), nullptr), c.d) << row->Text(4);
    EXPECT_EQ(row->TimeAt(5), c.t) << row->Text(5);
    EXPECT_EQ(row->TimeAt(6), c.ms) << row->Text(6);
    EXPECT_TRUE(row->Null(7));
    // A NULL cell reads as empty text, just like the empty string of the third case; only Null
    // tells the two apart.
    EXPECT_EQ(row->Text(7), "");
    EXPECT_EQ(row->TimeAt(7), std::nullopt);
    // Counted by the server in characters: the text arrived as utf8mb4.
    EXPECT_EQ(row->Int(8), codePoints(c.text));
  }

  auto all = db_->Query("SELECT id FROM dbtest_values WHERE b = ? ORDER BY id", {false});
  ASSERT_TRUE(all) << all.error().Message();
  // Two of the three cases store false, so the bound bool has to match the TINYINT column by
  // value.
  EXPECT_EQ(all->size(), 2u);
}

// ---- failed-statement log ------------------------------------------------------

TEST_F(DbValuesTest, FailedStatementLogsOneLineWithPlaceholdersNotValues) {
  const std::string secret = "secret-bound-value";
  // run makes the failing call and hands back its error, or nothing if it succeeded. error is the
  // exact message for the caller, and sql is the statement as the log should show it.
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> run;
    std::string error;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"server error",
       [&]() -> std::optional<Error> {
         auto done = db_->Exec("INSERT INTO dbtest_missing (a) VALUES (?)", {secret});
         return done ? std::nullopt : std::optional(done.error());
       },
       "Error 1146 (42S02): Table '" + cfg_.Name + ".dbtest_missing' doesn't exist",
       "INSERT INTO dbtest_missing (a) VALUES (?)"},
      {"statement over two lines",
       [&]() -> std::optional<Error> {
         // One argument for two placeholders makes the call fail. The line break in the statement
         // must appear as a space in the log, or the entry would spread over two lines.
         auto rows = db_->Query("SELECT s FROM dbtest_values\nWHERE s = ? AND i = ?", {secret});
         return rows ? std::nullopt : std::optional(rows.error());
       },
       "sql: expected 2 arguments, got 1", "SELECT s FROM dbtest_values WHERE s = ? AND i = ?"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    std::optional<Error> err = c.run();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.error);
    auto entries = lines(out);
    ASSERT_EQ(entries.size(), 1u) << out;
    // MatchesRegex has to match the whole entry, hence the time stamp in front and the open end.
    // The statement's duration is given in milliseconds with three decimals.
    EXPECT_THAT(entries[0], MatchesRegex(kEntryStart + R"(.* \[[0-9]+\.[0-9]{3}ms\] \[rows:0\] .*)"));
    EXPECT_THAT(entries[0], HasSubstr(" ERROR " + c.error + " ["));
    EXPECT_THAT(entries[0], testing::EndsWith("] " + c.sql));
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  }
}

// A lookup that finds no row answers "record not found" to its caller, but
// the database did not fail: no log entry, no failed-statement count. A
// failing statement beside it still gets both.
TEST_F(DbValuesTest, MissingRowIsNeitherLoggedNorCountedAsAFailedStatement) {
  metrics::Registry registry;
  // These metrics belong to this handle alone, so the counts below start at zero and no other
  // handle adds to them.
  db::Metrics families(registry);
  auto db = NewMySQLDB(cfg_, families);
  ASSERT_TRUE(db) << db.error().Message();
  // Sums over every kind of statement error, so that a missing row counted under an unexpected
  // kind would show as well.
  auto failures = [&] {
    std::uint64_t sum = 0;
    for (size_t kind = 0; kind < families.dbStatementErrors.Series(); ++kind) {
      sum += families.dbStatementErrors.Value(kind);
    }
    return sum;
  };

  ::testing::internal::CaptureStdout();
  auto row = (*db)->First("SELECT id FROM dbtest_values WHERE s = ? LIMIT 1", {"absent"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), ErrRecordNotFound));
  EXPECT_EQ(row.error().Message(), "record not found");
  EXPECT_EQ(out, "");
  EXPECT_EQ(failures(), 0u);

  ::testing::internal::CaptureStdout();
  auto failed = (*db)->First("SELECT id FROM dbtest_missing WHERE s = ? LIMIT 1", {"absent"});
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(Is(failed.error(), ErrRecordNotFound));
  EXPECT_EQ(lines(out).size(), 1u) << out;
  // One error of this kind and a total of one together show that the failure was counted once and
  // under no second kind.
  EXPECT_EQ(families.dbStatementErrors.Value(metrics::Series(db::StatementError::Other)), 1u);
  EXPECT_EQ(failures(), 1u);
}

// ---- pool --------------------------------------------------------------------

TEST_F(DbTest, ConcurrentStatementsShareAtMostMaxOpenConnections) {
  enum class Callers { Threads, Fibers, Both };
  struct Case {
    std::int64_t maxOpen;
    Callers callers;
    size_t connections;
    std::chrono::milliseconds atLeast;
    // The upper bound matters most in the last case: four fibers that blocked their shared thread
    // would need 4 x 0.3 s = 1.2 s, so staying below 900 ms shows that they are suspended while
    // they wait for the server.
    std::chrono::milliseconds below;
  };
  // Four statements of 0.3 s; the fibers all run on one thread. One at a
  // time needs four rounds, two at a time two; all at once take one round.
  const std::vector<Case> cases = {
      {1, Callers::Fibers, 1, 1200ms, 60s}, {1, Callers::Both, 1, 1200ms, 60s}, {2, Callers::Threads, 2, 600ms, 60s},
      {2, Callers::Fibers, 2, 600ms, 60s},  {0, Callers::Threads, 4, 0ms, 60s}, {0, Callers::Fibers, 4, 0ms, 900ms},
  };
  FiberLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "MaxOpenConns " << c.maxOpen << ", callers " << static_cast<int>(c.callers));
    config::DatabaseConfig cfg = cfg_;
    cfg.MaxOpenConns = c.maxOpen;
    // Each case opens its own pool, so the connection ids gathered below come from this limit
    // only. With a limit of 0 the number of connections is not bounded, and four statements get
    // four.
    auto db = open(cfg);
    ASSERT_NE(db, nullptr);

    // The slots start as failures, so a statement that never ran cannot pass for a success. Each
    // caller writes only its own slot and the vector does not grow, so no lock is needed.
    std::vector<Result<Row>> results(4, errors::Fail(Error("not run")));
    auto start = Clock::now();
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < results.size(); ++i) {
      // With Both, callers 1 and 3 are fibers and callers 0 and 2 are threads, all competing for
      // the same pool.
      bool onFiber = c.callers == Callers::Fibers || (c.callers == Callers::Both && i % 2 == 1);
      // i is captured by value because the loop moves on before the statement has run.
      done.push_back(loop.Launch(onFiber ? On::Fiber : On::Thread,
                                 [&, i] { results[i] = db->First("SELECT CONNECTION_ID(), SLEEP(0.3)"); }));
    }
    // Everything must have finished before the results are read and before db, which the callers
    // use by reference, goes away.
    for (auto& d : done) d.get();
    auto elapsed = Clock::now() - start;

    std::set<std::uint64_t> ids;
    for (const auto& result : results) {
      ASSERT_TRUE(result) << result.error().Message();
      ids.insert(result->Uint(0));
    }
    EXPECT_EQ(ids.size(), c.connections);
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LT(elapsed, c.below);
  }
}

// With the one connection busy, statements wait for it for at most the wait
// limit and at most MaxWaiting of them at once, threads and fibers alike;
// past either bound the statement fails with an overload error, the one
// beyond the line at once.
TEST_F(DbTest, WaitsForAConnectionAreBoundedInNumberAndTime) {
  config::DatabaseConfig cfg = cfg_;
  cfg.MaxOpenConns = 1;
  cfg.MaxWaiting = 2;
  // The holder sleeps for 1.5 s and the waiters start about 0.2 s later, so their limit runs out
  // at about 0.8 s, while the connection is still busy.
  cfg.WaitTimeout = 600ms;
  auto db = open(cfg);
  ASSERT_NE(db, nullptr);
  FiberLoop loop;
  auto holder = loop.Launch(On::Thread, [&] { EXPECT_TRUE(db->First("SELECT SLEEP(1.5)")); });
  // Gives the holder time to take the only connection; otherwise a waiter could get it first.
  std::this_thread::sleep_for(200ms);

  std::vector<Result<Row>> waited(2, errors::Fail(Error("not run")));
  auto start = Clock::now();
  std::vector<std::future<void>> waiters;
  waiters.push_back(loop.Launch(On::Thread, [&] { waited[0] = db->First("SELECT 1"); }));
  waiters.push_back(loop.Launch(On::Fiber, [&] { waited[1] = db->First("SELECT 1"); }));
  // The next statement is beyond the line only once both places in it are taken.
  ASSERT_TRUE(test::Eventually([&] { return db->Waiting() == 2; }, 5s));

  auto refusedAt = Clock::now();
  auto beyond = db->First("SELECT 1");
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(Is(beyond.error(), errors::ErrOverloaded)) << beyond.error().Message();
  // Not after the wait limit: at once.
  EXPECT_LT(Clock::now() - refusedAt, 500ms);

  for (auto& w : waiters) w.get();
  auto gaveUp = Clock::now() - start;
  for (const auto& result : waited) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), errors::ErrOverloaded)) << result.error().Message();
  }
  EXPECT_GE(gaveUp, 550ms);
  // Once the holder is done, the connection serves again: the refused statements have not used up
  // anything in the pool.
  holder.get();
  EXPECT_TRUE(db->First("SELECT 1"));
}

// A fiber interrupted while it waits for a connection (its client has gone)
// leaves the line at once.
TEST_F(DbTest, AnInterruptedFiberStopsWaitingForAConnection) {
  config::DatabaseConfig cfg = cfg_;
  cfg.MaxOpenConns = 1;
  auto db = open(cfg);
  ASSERT_NE(db, nullptr);
  FiberLoop loop;
  auto holder = loop.Launch(On::Thread, [&] { EXPECT_TRUE(db->First("SELECT SLEEP(1.5)")); });
  std::this_thread::sleep_for(200ms);

  // Set inside the fiber before it asks for a connection, so it holds the fiber by the time
  // Waiting() reaches 1. It is atomic because the lambdas that write and read it are handed to the
  // loop from this thread.
  std::atomic<fiber::Fiber*> waiting{nullptr};
  Result<Row> result = errors::Fail(Error("not run"));
  auto waiter = loop.Launch(On::Fiber, [&] {
    waiting = fiber::Current();
    result = db->First("SELECT 1");
  });
  ASSERT_TRUE(test::Eventually([&] { return db->Waiting() == 1; }, 5s));
  // The interrupt is posted to the loop's context, where the fiber runs, instead of being called
  // from the test's thread.
  boost::asio::post(loop.Context(), [&] { fiber::Interrupt(waiting.load()); });
  waiter.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrAbandoned)) << result.error().Message();
  EXPECT_EQ(db->Waiting(), 0);
  holder.get();
}

TEST_F(DbTest, StatementOutlastingTheReadLimitBreaksItsConnection) {
  FiberLoop loop;
  for (On on : {On::Thread, On::Fiber}) {
    SCOPED_TRACE(Name(on));
    // Uses a bare connection with a read limit of 1 s, without a pool that could replace it or run
    // the statement again. Each pass opens a new one, since the statement leaves the old one
    // broken.
    auto conn = Connection::Open(cfg_, 1s);
    ASSERT_TRUE(conn) << conn.error().Message();
    std::expected<Outcome, Failure> outcome = std::unexpected(Failure{Error("not run")});
    auto start = Clock::now();
    loop.Run(on, [&] { outcome = (*conn)->Run("SELECT SLEEP(5)", {}); });
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(outcome);
    // The server may still send the answer to the abandoned statement, which a later statement
    // would take for its own; broken tells the owner not to use the connection again.
    EXPECT_TRUE(outcome.error().broken) << outcome.error().error.Message();
    EXPECT_GE(elapsed, 1s);
    // Well under the 5 s of the statement, so it was the limit that ended the call and not the
    // server's answer.
    EXPECT_LT(elapsed, 4s);
  }
}

TEST_F(DbTest, IdleAndAgedConnectionsFollowTheLimits) {
  struct Case {
    std::string name;
    std::int64_t maxIdle;
    std::chrono::nanoseconds lifetime;
    std::chrono::milliseconds pause;
    bool reused;
  };
  // With maxIdle 0 a connection is still reused when the next statement follows at once, and is
  // gone after a pause of 1.2 s. A lifetime of 0 sets no age limit, while 200 ms is exceeded by
  // the pause of 300 ms.
  const std::vector<Case> cases = {
      {"one idle kept", 1, 0ns, 0ms, true},
      {"kept briefly", 0, 0ns, 0ms, true},
      {"none kept once unused", 0, 0ns, 1200ms, false},
      {"young enough", 1, 10s, 0ms, true},
      {"too old", 1, 200ms, 300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::DatabaseConfig cfg = cfg_;
    cfg.MaxIdleConns = c.maxIdle;
    cfg.ConnMaxLifetime = c.lifetime;
    auto db = open(cfg);
    ASSERT_NE(db, nullptr);
    std::uint64_t first = connectionId(*db);
    std::this_thread::sleep_for(c.pause);
    EXPECT_EQ(connectionId(*db) == first, c.reused);
  }
}

// Six threads run one statement at a time, so they never need more than six connections. More than
// six ids over the 1200 statements would mean that connections were closed and opened again
// between statements because only one may stay idle.
TEST_F(DbTest, SteadyLoadKeepsItsConnectionsBeyondMaxIdle) {
  config::DatabaseConfig cfg = cfg_;
  cfg.MaxIdleConns = 1;
  auto db = open(cfg);
  ASSERT_NE(db, nullptr);
  constexpr int kThreads = 6;
  std::mutex mu;
  std::set<std::uint64_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto row = db->First("SELECT CONNECTION_ID()");
        // Inside the lambda a failed ASSERT ends only this thread's loop; the others carry on.
        ASSERT_TRUE(row) << row.error().Message();
        std::lock_guard lock(mu);
        ids.insert(row->Uint(0));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(ids.size(), static_cast<size_t>(kThreads));
}

TEST_F(DbValuesTest, WriteRolledBackAsADeadlockRunsOnceMore) {
  // Rows 1 and 2 are written by the statement under test; rows 3 to 20 make
  // the other transaction the heavier one, so the server rolls back ours.
  for (int i = 1; i <= 20; ++i) exec("INSERT INTO dbtest_values (i) VALUES (0)");
  config::DatabaseConfig single = cfg_;
  single.MaxOpenConns = 1;
  auto other = open(single);  // one connection: its transaction spans statements
  ASSERT_NE(other, nullptr);
  // With autocommit off, the updates that follow form one transaction, which keeps its row locks
  // until the COMMIT. This works only because the handle has a single connection.
  ASSERT_TRUE(other->Exec("SET autocommit = 0"));
  ASSERT_TRUE(other->Exec("UPDATE dbtest_values SET i = i + 1 WHERE id >= 3"));
  ASSERT_TRUE(other->Exec("UPDATE dbtest_values SET i = i + 1 WHERE id = 1"));

  Result<ExecResult> ours = errors::Fail(Error("not run"));
  ::testing::internal::CaptureStdout();
  std::thread writer(
      [&] { ours = db_->Exec("UPDATE dbtest_values SET i = i + 10 WHERE id IN (1, 2) ORDER BY id DESC"); });
  // Ours holds row 2 and waits for row 1; taking row 2 closes the cycle.
  for (int i = 0; i < 200; ++i) {
    // Looks for a transaction waiting for a lock, which shows that the writer has row 2 and is
    // stuck at row 1. Gives up after about 2 s.
    auto waiting = db_->Query("SELECT 1 FROM information_schema.innodb_trx WHERE trx_state = 'LOCK WAIT'");
    ASSERT_TRUE(waiting) << waiting.error().Message();
    if (!waiting->empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  // The server breaks the cycle by rolling back the lighter transaction, the writer's. That frees
  // row 2 for this update, and the COMMIT then lets the repeated write through.
  auto closing = other->Exec("UPDATE dbtest_values SET i = i + 1 WHERE id = 2");
  ASSERT_TRUE(other->Exec("COMMIT"));
  writer.join();
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(closing) << closing.error().Message();
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_EQ(ours->affectedRows, 2u);
  auto rows = db_->Query("SELECT i FROM dbtest_values WHERE id IN (1, 2) ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  // 0 + 1 from the other transaction + 10 from ours. A value of 1 would mean that our write was
  // lost, 21 that it was applied twice.
  EXPECT_EQ((*rows)[0].Int(0), 11);  // once each, not twice
  EXPECT_EQ((*rows)[1].Int(0), 11);
  // The rolled-back attempt leaves no log entry, since the statement as a whole succeeded.
  EXPECT_EQ(out, "");
}

// Works with two handles: db_ kills and watches, while pooled_ is limited to one connection, so
// the next statement on it is bound to meet the killed one.
class DbKillTest : public DbValuesTest {
 protected:
  void SetUp() override {
    DbValuesTest::SetUp();
    if (HasFatalFailure()) return;
    config::DatabaseConfig cfg = cfg_;
    cfg.MaxOpenConns = 1;
    pooled_ = open(cfg);
    ASSERT_NE(pooled_, nullptr);
  }

  // Kills a connection from another one and waits until the server has
  // dropped it.
  void kill(std::uint64_t id) {
    exec("KILL CONNECTION " + std::to_string(id));
    // KILL can return before the connection has gone, so the process list is polled, for about 2 s
    // at most. Returning early would let the test run its statement on a connection that still
    // lives.
    for (int i = 0; i < 200; ++i) {
      auto rows = db_->Query("SELECT id FROM information_schema.processlist WHERE id = ?", {id});
      ASSERT_TRUE(rows) << rows.error().Message();
      if (rows->empty()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "connection " << id << " still there";
  }

  Result<ExecResult> insert() {
    return pooled_->Exec("INSERT INTO dbtest_values (s) VALUES (?)", {std::string("row")});
  }

  std::unique_ptr<Database> pooled_;  // one connection at most
};

TEST_F(DbKillTest, KilledIdleConnectionIsReplacedWithoutAnError) {
  FiberLoop loop;
  for (On on : {On::Thread, On::Fiber}) {
    SCOPED_TRACE(Name(on));
    // The statement is prepared on the connection before it dies.
    ASSERT_TRUE(insert());
    std::uint64_t killed = connectionId(*pooled_);
    kill(killed);

    ::testing::internal::CaptureStdout();
    Result<ExecResult> inserted = errors::Fail(Error("not run"));
    std::uint64_t replacement = 0;
    loop.Run(on, [&] {
      inserted = insert();
      replacement = connectionId(*pooled_);
    });
    std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(inserted) << inserted.error().Message();
    EXPECT_EQ(inserted->affectedRows, 1u);
    // connectionId gives 0 when it fails, which would also differ from the killed id; this check
    // rules that out.
    EXPECT_NE(replacement, 0u);
    EXPECT_NE(replacement, killed);
    EXPECT_EQ(out, "");
  }
}

TEST_F(DbKillTest, ReadCutOffByAKillRunsAgainOnAFreshConnection) {
  FiberLoop loop;
  for (On on : {On::Thread, On::Fiber}) {
    SCOPED_TRACE(Name(on));
    std::uint64_t first = connectionId(*pooled_);
    Result<Row> row = errors::Fail(Error("not run"));
    ::testing::internal::CaptureStdout();
    auto reader = loop.Launch(on, [&] { row = pooled_->First("SELECT CONNECTION_ID(), SLEEP(0.5)"); });
    // Long enough for the read to have started and well short of its 0.5 s, so the kill hits it in
    // the middle.
    std::this_thread::sleep_for(100ms);
    kill(first);
    reader.get();
    std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(row) << row.error().Message();
    // The row carries the id of the connection that produced it, so a different id shows that the
    // statement ran again elsewhere.
    EXPECT_NE(row->Uint(0), first);
    EXPECT_EQ(out, "");
  }
}

// ---- opening -------------------------------------------------------------------

TEST_F(DbTest, OpeningFailsWithTheCause) {
  struct Case {
    std::string name;
    std::function<void(config::DatabaseConfig&)> change;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"port unset", [](auto& c) { c.Port = 0; }, "dial tcp " + cfg_.Host + ":0: invalid port"},
      {"wrong password", [](auto& c) { c.Password += "-wrong"; }, "Error 1045 (28000): Access denied for user"},
      {"unknown database", [](auto& c) { c.Name = "dbtest_no_such_db"; },
       "Error 1049 (42000): Unknown database 'dbtest_no_such_db'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::DatabaseConfig cfg = cfg_;
    c.change(cfg);
    ::testing::internal::CaptureStdout();
    auto db = NewMySQLDB(cfg, support::Families());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(db);
    // Only the start is compared, because the server's message goes on with details such as the
    // account and host.
    EXPECT_THAT(db.error().Message(), StartsWith("failed to connect to database: " + c.cause));
    auto entries = lines(out);
    ASSERT_EQ(entries.size(), 1u) << out;
    EXPECT_THAT(entries[0], MatchesRegex(kEntryStart + "failed to initialize database, got error .*"));
    EXPECT_THAT(entries[0], HasSubstr("got error " + c.cause));
  }
}

TEST_F(DbTest, PasswordWithUrlCharactersIsUsedAsItIs) {
  // Decoding this as part of a URL would turn "%40" into "@" and cut the text at "/", "?" or "#",
  // and the login would fail. It has no quote or backslash, so it can stand in the SQL literal
  // below.
  const std::string password = "p@ss/w:rd?#%40";
  exec("DROP USER IF EXISTS 'dbtest_special'@'%'");
  exec("CREATE USER 'dbtest_special'@'%' IDENTIFIED BY '" + password + "'");
  exec("GRANT SELECT ON `" + cfg_.Name + "`.* TO 'dbtest_special'@'%'");

  config::DatabaseConfig cfg = cfg_;
  cfg.User = "dbtest_special";
  cfg.Password = password;
  auto db = open(cfg);
  ASSERT_NE(db, nullptr);
  auto row = db->First("SELECT CURRENT_USER()");
  // The handle is closed and the account dropped before the result is checked, so a failed check
  // does not leave the account on the server.
  db.reset();
  exec("DROP USER 'dbtest_special'@'%'");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), "dbtest_special@%");
}

// The handle is made all the same: its statements fail as unavailable (503
// for a client) and the root says why it is not prepared.
TEST_F(DbTest, StartUpWithoutTheDatabaseLogsTheFailureAndGoesOn) {
  // Port 0 makes the connection fail without stopping the server that the other tests use.
  config::Config cfg;
  cfg.Database = cfg_;
  cfg.Database.Port = 0;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  cmd::Root root(cfg);
  (void)::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(root.Database(), nullptr);
  EXPECT_THAT(err, AllOf(HasSubstr(" ERROR ⚠️ No connection to database was possible to establish error=\"failed to "
                                   "connect to database: dial tcp "),
                         HasSubstr(":0: invalid port\"\n")));
  ::testing::internal::CaptureStdout();
  auto refused = root.Database()->Query("SELECT 1");
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), errors::ErrUnavailable)) << refused.error().Message();
  // The cause of the failed start is kept, so it can still be asked for after the log entry was
  // written.
  auto prepared = root.Prepared();
  ASSERT_FALSE(prepared);
  EXPECT_THAT(prepared.error().Message(), HasSubstr(":0: invalid port"));

  cfg.Database = cfg_;
  cmd::Root reached(cfg);
  ASSERT_NE(reached.Database(), nullptr);
  EXPECT_TRUE(reached.Database()->Query("SELECT 1"));
}

// ---- row accessors ---------------------------------------------------------------

TEST(DbRow, ConvertsTextCells) {
  // Built from plain text cells, so this test needs no server; nullopt stands for NULL.
  Row row({"42", "-7", "18446744073709551615", "abc", "1", "0", std::nullopt, "2024-02-29", "2024-02-29 10:11:12",
           "2024-02-29 10:11:12.5", "0000-00-00 00:00:00", "2024-02-29T10:11:12"});
  EXPECT_EQ(row.Int(0), 42);
  EXPECT_EQ(row.Int(1), -7);
  // A negative number read as unsigned gives 0 and does not wrap round to a huge value.
  EXPECT_EQ(row.Uint(1), 0u);
  EXPECT_EQ(row.Uint(2), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(row.Int(3), 0);
  EXPECT_TRUE(row.Bool(4));
  EXPECT_FALSE(row.Bool(5));
  EXPECT_TRUE(row.Null(6));
  EXPECT_EQ(row.Int(6), 0);
  EXPECT_EQ(row.TimeAt(7), testdb::LocalTime(2024, 2, 29, 0, 0, 0, 0us));
  EXPECT_EQ(row.TimeAt(8), testdb::LocalTime(2024, 2, 29, 10, 11, 12, 0us));
  // The fraction is read as decimal places: ".5" is 500000 microseconds, not 5.
  EXPECT_EQ(row.TimeAt(9), testdb::LocalTime(2024, 2, 29, 10, 11, 12, 500000us));
  // The server's zero date is no point in time, and the form with "T" is not accepted; both give
  // no value rather than a wrong time.
  EXPECT_EQ(row.TimeAt(10), std::nullopt);
  EXPECT_EQ(row.TimeAt(11), std::nullopt);
}

}  // namespace
}  // namespace korvo::db
