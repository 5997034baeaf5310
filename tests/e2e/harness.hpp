// Helpers for tests that run the built server binary: scratch directories,
// the child process with its captured output, and a raw HTTP/1.1 client that
// can send anything, well-formed or not.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/files.hpp"
#include "../support/loopback.hpp"

namespace korvo::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The server binary and the source tree, from the build.
std::string BinaryPath();
std::filesystem::path SourcePath(std::string_view relative);

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Writes content to the file at the relative path, making its directories.
  void Write(const std::string& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

using test::Eventually;
using test::ReadFile;
using test::SilentServer;

using test::FreePort;
using test::ListenPort;

// The path of an executable program of that name on PATH, or nothing.
std::optional<std::string> FindProgram(std::string_view name);

// A program (the server binary unless named) as a child process in dir,
// with env as its whole environment and args after the program name; its
// standard output and error go to files in dir. A child still running at
// destruction is killed.
class Process {
 public:
  Process(const std::filesystem::path& dir, std::vector<std::string> args, std::vector<std::string> env,
          std::string program = BinaryPath());
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig) const;
  pid_t Pid() const { return pid_; }
  // A line of /proc/<pid>/status, such as "VmRSS" or "Threads", as a number
  // (kB for sizes); nothing when the process or the line is not there.
  std::optional<long> Status(std::string_view name) const;
  // The exit status once the child has ended within timeout (128 + the
  // signal number when a signal ended it, -1 when it could not be started);
  // nothing while it still runs.
  std::optional<int> Wait(Millis timeout);
  bool Running() { return !Wait(0ms); }
  // Waits until standard error holds text; false after timeout or when the
  // child ended without writing it.
  bool WaitForStderr(std::string_view text, Millis timeout);
  // The same for standard output, where request log lines arrive a few
  // milliseconds after their reply.
  bool WaitForStdout(std::string_view text, Millis timeout);

  std::string Stdout() const { return ReadFile(dir_ / "stdout.log"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr.log"); }

 private:
  bool waitFor(const std::filesystem::path& file, std::string_view text, Millis timeout);

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until 127.0.0.1:port accepts a connection; false after timeout or
// when the process ended first.
bool WaitForPort(std::uint16_t port, Process& process, Millis timeout);

// The server started in dir on a free loopback port, with env added to its
// environment, ready once the port accepts connections.
class Server {
 public:
  explicit Server(const TempDir& dir, std::vector<std::string> env = {});

  std::uint16_t Port() const { return port_; }
  Process& Proc() { return process_; }
  // Whether the port accepted a connection before timeout.
  bool Ready() const { return ready_; }
  // Sends SIGTERM and returns the exit status, nothing if it did not end in
  // time (beyond the 10-second stop deadline).
  std::optional<int> Stop();

 private:
  std::uint16_t port_;
  Process process_;
  bool ready_;
};

struct Reply {
  std::string version;  // of the status line, such as "HTTP/1.1"
  int status = 0;
  // Names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;
  // Every value of a repeated header (Set-Cookie), in the order received.
  std::vector<std::string> Values(std::string_view name) const;
};

// A header a reply must carry with this value, or must not carry (nothing).
struct HeaderIs {
  std::string name;
  std::optional<std::string> value;
};
void ExpectHeaders(const Reply& reply, const std::vector<HeaderIs>& expected);

// One client connection to 127.0.0.1:port over a plain socket, from the
// loopback address `from` (such as "127.0.0.2", another client) when given.
class Connection {
 public:
  explicit Connection(std::uint16_t port, const char* from = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends all of data; false when the peer refused it.
  bool Send(std::string_view data);
  // Reads one reply, interim (1xx) replies included; headOnly for a reply
  // to HEAD, which has no body.
  std::optional<Reply> Read(bool headOnly = false, Millis timeout = 5s);
  // Whether the server closed the connection (end of stream or reset)
  // within timeout. Bytes that arrive meanwhile are dropped.
  bool WaitClosed(Millis timeout);

 private:
  enum class Fill { data, closed, timeout };
  // Appends what arrives before the deadline.
  Fill fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// A request head with the given method and target, a Host field and extra
// header lines (each ending in CRLF), and a Content-Length when body is
// not empty.
std::string RequestText(std::string_view method, std::string_view target, std::string_view body = "",
                        std::string_view extraHeaders = "");

// Sends raw on a new connection (from that loopback address) and reads one reply.
std::optional<Reply> Exchange(std::uint16_t port, std::string_view raw, bool headOnly = false,
                              const char* from = nullptr);
std::optional<Reply> Get(std::uint16_t port, std::string_view target);

// The tests of a suite share one server, started in a directory that the
// suite's static Prepare(const TempDir&) fills, and stopped after its last
// test, which must end it with status 0. Suite derives from
// SharedServer<Suite>.
template <typename Suite>
class SharedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    Suite::Prepare(*dir_);
    server_ = std::make_unique<Server>(*dir_, Suite::Env());
  }
  // The server's settings beyond the defaults; a suite may name its own.
  static std::vector<std::string> Env() { return {}; }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(), 0) << server_->Proc().Stderr();
    server_.reset();
    dir_.reset();
  }
  void SetUp() override { ASSERT_TRUE(server_->Ready()) << server_->Proc().Stderr(); }

  static std::uint16_t Port() { return server_->Port(); }
  static Process& Proc() { return server_->Proc(); }
  static const TempDir& Dir() { return *dir_; }

 private:
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Server> server_;
};

}  // namespace korvo::e2e
