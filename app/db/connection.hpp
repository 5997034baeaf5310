// One connection to the server, used by one caller at a time, with its own
// cache of prepared statements keyed by SQL text.
//
// A caller on a fiber (utils/fiber) talks to the server through the client
// library's non-blocking calls: while the server has not answered, the fiber
// is suspended and the loop watches the socket, with the same time limits as
// a blocking call. Any other caller blocks its thread in the plain calls.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "db/mariadb.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace korvo::db {

// What one statement gave back.
struct Outcome {
  std::vector<Row> rows;
  ExecResult exec;
};

// Why one statement failed on a connection.
struct Failure {
  Error error;
  // The connection is unusable and must be closed.
  bool broken = false;
  // The statement certainly did not run, so running it again is safe.
  bool unsent = false;
  // The server rolled the statement back as a deadlock: nothing of it was
  // applied, so running it again is safe too.
  bool deadlock = false;
};

class Connection {
 public:
  // A statement that makes the server wait longer than this for a read or a
  // write is taken as a dead server.
  static constexpr std::chrono::seconds kIOTimeout{30};
  static constexpr std::chrono::seconds kConnectTimeout{10};

  // Connects over TCP with the separate parameters (nothing is parsed from
  // a connection text), utf8mb4, connectTimeout and ioTimeout for each read
  // and write.
  static Result<std::unique_ptr<Connection>> Open(const config::DatabaseConfig& cfg,
                                                  std::chrono::seconds ioTimeout = kIOTimeout,
                                                  std::chrono::seconds connectTimeout = kConnectTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Asks the server for its version ("SELECT VERSION()"), then pings it;
  // blocks the thread (it runs at start-up).
  Result<void> Check();
  // Pings the server; on a fiber the fiber waits, not the thread.
  Result<void> Ping();

  // True unless the server closed the idle connection or sent something
  // unasked (as it does when it kills the connection). Does not block.
  bool Sound() const;

  // Prepares the statement (or takes it from the cache), binds the values,
  // runs it and reads every row.
  std::expected<Outcome, Failure> Run(std::string_view sql, const std::vector<Param>& params);

  std::chrono::steady_clock::time_point OpenedAt() const { return openedAt_; }
  // After this point the pool closes the connection instead of reusing it.
  void RetireBy(std::chrono::steady_clock::time_point at) { retireAt_ = at; }
  std::chrono::steady_clock::time_point RetireAt() const { return retireAt_; }

 private:
  explicit Connection(st_mysql* mysql);
  std::expected<st_mysql_stmt*, Failure> prepared(std::string_view sql);
  void forget(std::string_view sql);

  st_mysql* mysql_;
  std::chrono::steady_clock::time_point openedAt_;
  std::chrono::steady_clock::time_point retireAt_ = std::chrono::steady_clock::time_point::max();
  std::unordered_map<std::string, st_mysql_stmt*> statements_;
};

}  // namespace korvo::db
