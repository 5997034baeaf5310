// Stops behind a load balancer: nginx, configured as the README's sample
// (round robin, keep-alive connections to the instances, a POST passed on
// only when the instance never got it), in front of two instances, one of
// which is stopped with SIGTERM and started again, round after round, under
// a mixed load of GET and POST requests. No request may fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "harness.hpp"

namespace korvo::e2e {
namespace {

std::optional<std::string> nginxProgram() {
  if (auto found = FindProgram("nginx")) return found;
  if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  return std::nullopt;
}

// An instance that fails once is left out for 2 s; the keep-alive
// connections to the instances are what a stop must end without a loss.
std::string nginxConfig(const std::filesystem::path& dir, std::uint16_t port,
                        const std::vector<std::uint16_t>& upstreams) {
  std::string servers;
  for (std::uint16_t upstream : upstreams) {
    servers += "    server 127.0.0.1:" + std::to_string(upstream) + " max_fails=1 fail_timeout=2s;\n";
  }
  std::string d = dir.string();
  return "daemon off;\nmaster_process on;\nworker_processes 2;\npid " + d + "/nginx.pid;\nerror_log " + d +
         "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n  access_log " + d +
         "/access.log;\n  client_body_temp_path " + d + "/client_body;\n  proxy_temp_path " + d +
         "/proxy;\n  upstream korvo {\n    zone korvo 64k;\n" + servers +
         "    keepalive 16;\n  }\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
         ";\n    location / {\n      proxy_pass http://korvo;\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n      proxy_set_header Host $http_host;\n"
         "      proxy_next_upstream error timeout http_502 http_503 http_504;\n"
         "      proxy_next_upstream_tries 3;\n      proxy_connect_timeout 1s;\n    }\n  }\n}\n";
}

// nginx as a child process, stopped with its workers at the end.
struct Nginx {
  Nginx(const TempDir& dir, const std::string& program, std::uint16_t port, const std::vector<std::uint16_t>& upstreams)
      : port(port),
        process(
            dir.Path(),
            [&] {
              // Its workers may run as another user, which must reach the files.
              std::filesystem::permissions(
                  dir.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                  std::filesystem::perms::others_exec);
              dir.Write("nginx.conf", nginxConfig(dir.Path(), port, upstreams));
              return std::vector<std::string>{"-p", dir.Path().string(),
                                              "-c", (dir.Path() / "nginx.conf").string(),
                                              "-e", (dir.Path() / "error.log").string()};
            }(),
            {}, program) {}
  ~Nginx() {
    process.Signal(SIGTERM);
    process.Wait(5s);
  }

  std::uint16_t port;
  Process process;
};

// One instance on a port of its own, which it takes again when restarted.
struct Instance {
  explicit Instance(std::uint16_t port) : port(port) { Start(); }

  void Start() {
    process.reset();
    dir = std::make_unique<TempDir>();
    process = std::make_unique<Process>(
        dir->Path(), std::vector<std::string>{},
        std::vector<std::string>{"SERVER_HOST=127.0.0.1", "SERVER_PORT=" + std::to_string(port),
                                 "SERVER_TRUSTED_PROXIES=127.0.0.1"});
  }
  // Request log lines written so far: the requests it has answered.
  size_t Answered() const {
    std::string out = process->Stdout();
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  }

  std::uint16_t port;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Process> process;
};

// Keep-alive clients of the balancer, each sending GET and POST in turn,
// counting every request that does not get the instance's own answer.
class Load {
 public:
  Load(std::uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port] { run(port); });
  }
  ~Load() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::uint64_t Sent() const { return sent_; }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  struct Step {
    std::string request;
    int status;
  };

  void run(std::uint16_t port) {
    // A login without credentials is refused by the instance itself, with
    // no database: a POST the balancer must not send twice.
    const std::vector<Step> steps = {
        {RequestText("GET", "/health"), 200},
        {RequestText("POST", "/api/v1/public/auth/login", "{}", "Content-Type: application/json\r\n"), 400},
    };
    std::unique_ptr<Connection> conn;
    for (size_t i = 0; !stop_; ++i) {
      const Step& step = steps[i % steps.size()];
      if (!conn) conn = std::make_unique<Connection>(port);
      ++sent_;
      std::optional<Reply> reply;
      if (conn->Send(step.request)) reply = conn->Read();
      if (!reply || reply->status != step.status) {
        std::lock_guard lock(mu_);
        failures_.push_back(step.request.substr(0, step.request.find('\r')) + " -> " +
                            (reply ? std::to_string(reply->status) + " " + reply->body : "no answer"));
      }
      if (!reply || reply->Header("connection") == "close") conn.reset();
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::mutex mu_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

TEST(BalancerStop, NoRequestFailsWhileOneOfTwoInstancesStops) {
  auto program = nginxProgram();
  if (!program) GTEST_SKIP() << "nginx is not installed";
  Instance stopped(FreePort());
  Instance steady(FreePort());
  ASSERT_TRUE(WaitForPort(stopped.port, *stopped.process, 20s)) << stopped.process->Stderr();
  ASSERT_TRUE(WaitForPort(steady.port, *steady.process, 20s)) << steady.process->Stderr();
  TempDir nginxDir;
  Nginx nginx(nginxDir, *program, FreePort(), {stopped.port, steady.port});
  ASSERT_TRUE(WaitForPort(nginx.port, nginx.process, 10s)) << ReadFile(nginxDir.Path() / "error.log");

  Load load(nginx.port, 4);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Serving its share, over keep-alive connections the balancer holds.
    ASSERT_TRUE(Eventually([&] { return stopped.Answered() >= 200; }, 10s)) << stopped.process->Stderr();
    stopped.process->Signal(SIGTERM);
    ASSERT_EQ(stopped.process->Wait(13s), 0) << stopped.process->Stderr();
    stopped.Start();
    ASSERT_TRUE(WaitForPort(stopped.port, *stopped.process, 20s)) << stopped.process->Stderr();
  }
  load.Stop();

  std::vector<std::string> failures = load.Failures();
  EXPECT_GT(load.Sent(), 1000u);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << load.Sent() << " failed, first: " << failures.front()
                                << "\n"
                                << ReadFile(nginxDir.Path() / "error.log");
}

}  // namespace
}  // namespace korvo::e2e
