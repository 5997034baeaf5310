// The fake translation server (fakes/translation_server.cpp) as a child
// process of a test, with throw-away credentials that scripts/test-certs
// makes in a fresh temporary directory. For test targets that define
// KORVO_SOURCE_DIR and FAKE_TRANSLATION_SERVER (the integration tests).
#pragma once

#include <fcntl.h>
#include <grpcpp/support/status_code_enum.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "../support/files.hpp"
#include "../support/ports.hpp"
#include "config/config.hpp"

namespace korvo::fakes {

class FakeTranslationServer {
 public:
  // Makes the credentials and starts the server; StartError() tells what
  // failed, if anything.
  FakeTranslationServer() {
    char pattern[] = "/tmp/korvo-fake-translation.XXXXXX";
    if (!::mkdtemp(pattern)) {
      error_ = "cannot make a temporary directory";
      return;
    }
    dir_ = pattern;
    std::filesystem::create_directory(Scripts());
    if (!MakeCredentials(dir_)) {
      error_ = "scripts/test-certs failed";
      return;
    }
    Start();
  }

  ~FakeTranslationServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  FakeTranslationServer(const FakeTranslationServer&) = delete;
  FakeTranslationServer& operator=(const FakeTranslationServer&) = delete;

  const std::string& StartError() const { return error_; }
  int Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Settings that reach the server as its client: endpoint 127.0.0.1:<port>,
  // the server's certificate as the only root, the throw-away credentials.
  // The address is an IP literal because c-ares 1.18 leaks on every lookup
  // of a hosts-file name such as localhost, which the sanitizer build reports.
  config::TranslateConfig Config() const {
    config::TranslateConfig cfg;
    cfg.CredentialsFile = dir_ / "google-cred.json";
    cfg.Endpoint = "127.0.0.1:" + std::to_string(port_);
    cfg.RootCerts = dir_ / "server.crt";
    return cfg;
  }

  // A credentials document in dir/name whose key the server does not know;
  // its path, or empty when it could not be made.
  std::string ForeignCredentials(const std::string& name) const {
    const auto dir = dir_ / name;
    return MakeCredentials(dir) ? (dir / "google-cred.json").string() : "";
  }

  // Requests whose content starts with "Translate to <code> " get a reply
  // holding text as the translation, or fail with the status. Each of these
  // calls replaces what was scripted for the code before.
  void ScriptReply(std::string_view code, std::string_view text) const { Script(code, ".txt", text); }
  void ScriptStatus(std::string_view code, grpc::StatusCode status, std::string_view message) const {
    Script(code, ".status", std::to_string(static_cast<int>(status)) + " " + std::string(message));
  }
  // Such requests get their own content back with each phrase replaced by
  // its translation.
  void ScriptTranslation(std::string_view code, const std::map<std::string, std::string>& phrases) const {
    Script(code, ".map", nlohmann::json(phrases).dump());
  }
  // Such requests get no answer until the caller gives up.
  void ScriptStall(std::string_view code) const { Script(code, ".stall", ""); }

  // The content of the last accepted request, and its parent and dataset as
  // "parent=...\ndataset=...\n".
  std::string LastRequest() const { return test::ReadFile(Scripts() / "last_request.txt"); }
  std::string LastRequestFields() const { return test::ReadFile(Scripts() / "last_request_fields.txt"); }

 private:
  std::filesystem::path Scripts() const { return dir_ / "scripts"; }

  static bool MakeCredentials(const std::filesystem::path& dir) {
    const std::string command = "'" KORVO_SOURCE_DIR "/scripts/test-certs' '" + dir.string() + "'";
    return std::system(command.c_str()) == 0;
  }

  void Script(std::string_view code, std::string_view kind, std::string_view text) const {
    for (const char* other : {".txt", ".status", ".map", ".stall"}) {
      std::filesystem::remove(Scripts() / (std::string(code) + other));
    }
    std::ofstream(Scripts() / (std::string(code) + std::string(kind)), std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  // Runs the server and reads "PORT <n>" from its standard output.
  void Start() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    const std::vector<std::string> args = {FAKE_TRANSLATION_SERVER,
                                           "--cert",
                                           dir_ / "server.crt",
                                           "--key",
                                           dir_ / "server.key",
                                           "--jwt-key",
                                           dir_ / "sa.pub",
                                           "--scripts",
                                           Scripts(),
                                           "--port",
                                           std::to_string(test::ListenPort())};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) == 1 && ::read(out[0], &c, 1) == 1) {
      line += c;
    }
    ::close(out[0]);
    if (!line.starts_with("PORT ") || (port_ = std::atoi(line.c_str() + 5)) <= 0) {
      error_ = "the fake translation server did not report its port";
    }
  }

  std::filesystem::path dir_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvo::fakes
