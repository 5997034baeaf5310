/*
 * Starts a program as a child process and talks to it over raw loopback sockets. Server picks a
 * port, passes it to its Process through the environment and waits until a connection succeeds.
 * Process sends the child's output to files, which the waiting methods read again and again, and
 * keeps the exit status in status_; once that is set, the pid is no longer signalled. Connection
 * collects bytes in buffer_ and cuts replies from its front, so what follows one reply is kept for
 * the next Read. Waits work against a deadline fixed at their start.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace korvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// How long the server may take from exec to accepting connections.
constexpr Millis kStartTimeout = 20s;
// The server's own stop deadline is 10 seconds; allow for scheduling.
constexpr Millis kStopTimeout = 13s;

// A connection to 127.0.0.1:port, from the loopback address from when given.
int connectTo(std::uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source = test::LoopbackAddress(0);
  // The bind comes before connect, so the server sees from as the client's address; source port 0
  // lets the kernel choose. inet_pton returns 1 only for a valid address.
  bool bound = !from || (::inet_pton(AF_INET, from, &source.sin_addr) == 1 &&
                         ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0);
  sockaddr_in addr = test::LoopbackAddress(port);
  if (!bound || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Truncating means that a second process in the same directory starts with empty logs.
// Close-on-exec drops this descriptor in the child, while the copies made by dup2 stay open.
int openOutput(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// The pointers lead into texts, which must stay alive and unchanged until execve has run. The
// closing null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// A throw-away credentials document for the translation client, made once
// per test run: the server needs one to start, and never calls Google here.
const std::string& testCredentials() {
  // Held by pointers that are never freed, so the exit handler still sees them.
  static const std::string* path = [] {
    // The process id keeps test runs that overlap from sharing a directory.
    static const auto* dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                                       ("korvo-e2e-cred-" + std::to_string(::getpid())));
    std::string command = std::string(KORVO_SOURCE_DIR) + "/scripts/test-certs '" + dir->string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "scripts/test-certs failed";
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return new std::string((*dir / "google-cred.json").string());
  }();
  return *path;
}

// The environment with the test credentials unless it names a document.
std::vector<std::string> withCredentials(std::vector<std::string> env) {
  bool named = std::any_of(env.begin(), env.end(),
                           [](const std::string& e) { return e.starts_with("GOOGLE_CREDENTIALS_FILE="); });
  if (!named) env.push_back("GOOGLE_CREDENTIALS_FILE=" + testCredentials());
  return env;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a modifiable string, which afterwards
  // holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "korvo-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not report filesystem errors by throwing, which would end
  // the program if it happened in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& relative, std::string_view content) const {
  std::filesystem::path file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the content is written out
  // before Write returns.
  std::ofstream(file, std::ios::binary) << content;
}

std::optional<std::string> FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Process::Process(const std::filesystem::path& dir, std::vector<std::string> args, std::vector<std::string> env,
                 std::string program)
    : dir_(dir) {
  // The program is both argv[0] and the path given to execve, which does not search PATH.
  args.insert(args.begin(), std::move(program));
  std::vector<char*> argv = pointers(args);
  env = withCredentials(std::move(env));
  std::vector<char*> envp = pointers(env);
  int out = openOutput(dir_ / "stdout.log");
  int err = openOutput(dir_ / "stderr.log");
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // When a file could not be opened there is no fork and pid_ stays -1, which leads to the failure
  // branch below.
  if (out >= 0 && err >= 0 && in >= 0) pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::chdir(dir_.c_str()) != 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  for (int fd : {out, err, in}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    // A set status makes Running() false and Signal() do nothing. This matters because kill with
    // pid -1 would signal every process it may reach.
    status_ = -1;
  }
}

Process::~Process() {
  // With a status the child has already been reaped, and its pid may belong to another process by
  // now.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
}

void Process::Signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    // Asked before the deadline is checked, so Wait(0ms) still looks once, which Running() relies
    // on. A child ended by SIGKILL (9) gives 128 + 9 = 137.
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else if (Clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return status_;
}

std::optional<long> Process::Status(std::string_view name) const {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The colon must follow directly, so "Vm" does not match "VmRSS:". stol skips the blanks and
    // stops before the unit: "VmRSS: 5120 kB" gives 5120.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

bool Process::WaitForStderr(std::string_view text, Millis timeout) {
  return waitFor(dir_ / "stderr.log", text, timeout);
}

bool Process::WaitForStdout(std::string_view text, Millis timeout) {
  return waitFor(dir_ / "stdout.log", text, timeout);
}

bool Process::waitFor(const std::filesystem::path& file, std::string_view text, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Taken before the file is read. Asked afterwards, a child that wrote the text and ended in
    // between would be reported as not having written it.
    bool ended = !Running();
    if (ReadFile(file).find(text) != std::string::npos) return true;
    if (ended || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool WaitForPort(std::uint16_t port, Process& process, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (process.Running() && Clock::now() < deadline) {
    if (int fd = connectTo(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Server::Server(const TempDir& dir, std::vector<std::string> env)
    : port_(FreePort()),
      process_(dir.Path(), {},
               [&] {
                 // Members are initialized in the order of their declaration: port_ is set before
                 // this runs, and process_ exists before ready_ waits on it.
                 env.push_back("SERVER_HOST=127.0.0.1");
                 env.push_back("SERVER_PORT=" + std::to_string(port_));
                 return env;
               }()),
      ready_(WaitForPort(port_, process_, kStartTimeout)) {}

std::optional<int> Server::Stop() {
  process_.Signal(SIGTERM);
  return process_.Wait(kStopTimeout);
}

std::optional<std::string> Reply::Header(std::string_view name) const {
  // Read() stores names in lower case, so the wanted name is lowered too. Of a repeated header
  // this returns the first value.
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Reply::Values(std::string_view name) const {
  std::string wanted = lower(name);
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (key == wanted) out.push_back(value);
  }
  return out;
}

void ExpectHeaders(const Reply& reply, const std::vector<HeaderIs>& expected) {
  // An expected value of nothing equals the result for a missing header, so the same comparison
  // checks absence.
  for (const auto& [name, value] : expected) EXPECT_EQ(reply.Header(name), value) << name;
}

Connection::Connection(std::uint16_t port, const char* from) : fd_(connectTo(port, from)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Send(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Connection::Fill Connection::fill(Clock::time_point deadline) {
  // Rounded down to whole milliseconds, so less than one left counts as a timeout.
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return Fill::timeout;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Zero is the end of the stream and a negative value an error such as a reset; both count as
  // closed.
  if (n <= 0) return Fill::closed;
  buffer_.append(chunk, static_cast<size_t>(n));
  return Fill::data;
}

std::optional<Reply> Connection::Read(bool headOnly, Millis timeout) {
  // One deadline covers head and body together, so a server that trickles bytes cannot prolong the
  // wait.
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != Fill::data) return std::nullopt;
  }
  Reply reply;
  std::istringstream head(buffer_.substr(0, end));
  std::string line;
  std::getline(head, line);
  // The shortest accepted line is like "HTTP/1.1 200", 12 characters: the version is at 0 to 7 and
  // the status at 9 to 11.
  if (line.size() < 12 || !line.starts_with("HTTP/1.")) return std::nullopt;
  reply.version = line.substr(0, 8);
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces the search returns npos, and erase then clears it.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  buffer_.erase(0, end + 4);

  auto length = reply.Header("content-length");
  // These replies have no body even when they carry a length, as one to HEAD may; waiting for it
  // would run into the timeout.
  if (headOnly || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) return reply;
  if (length) {
    size_t want = std::stoul(*length);
    while (buffer_.size() < want) {
      if (fill(deadline) != Fill::data) return std::nullopt;
    }
    // Only the announced bytes are taken; any surplus belongs to the next reply on this
    // connection.
    reply.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
    return reply;
  }
  // No length: the body runs to the end of the stream.
  Fill got;
  while ((got = fill(deadline)) == Fill::data) {
  }
  // Only a closed connection marks the end of such a body, so after a timeout it may be incomplete
  // and is not returned.
  if (got == Fill::timeout) return std::nullopt;
  reply.body = std::move(buffer_);
  buffer_.clear();
  return reply;
}

bool Connection::WaitClosed(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  Fill got;
  while ((got = fill(deadline)) == Fill::data) buffer_.clear();
  return got == Fill::closed;
}

std::string RequestText(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extraHeaders) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  text += extraHeaders;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

std::optional<Reply> Exchange(std::uint16_t port, std::string_view raw, bool headOnly, const char* from) {
  Connection conn(port, from);
  if (!conn.Connected() || !conn.Send(raw)) return std::nullopt;
  return conn.Read(headOnly);
}

std::optional<Reply> Get(std::uint16_t port, std::string_view target) {
  return Exchange(port, RequestText("GET", target));
}

std::string BinaryPath() { return KORVO_BINARY; }

std::filesystem::path SourcePath(std::string_view relative) {
  return std::filesystem::path(KORVO_SOURCE_DIR) / relative;
}

}  // namespace korvo::e2e
