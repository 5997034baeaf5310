// A MariaDB server of the test's own, in a scratch directory on a free port,
// loaded with the schema (and any more SQL files) when first started;
// stopped at the end.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "harness.hpp"

namespace korvo::e2e {

class PrivateDatabase {
 public:
  PrivateDatabase() : port_(FreePort()) {
    cfg_.Host = "127.0.0.1";
    cfg_.Port = port_;
    cfg_.User = "korvo_e2e";
    cfg_.Password = "e2e-pw";
    cfg_.Name = "korvo_e2e";
    cfg_.MaxIdleConns = 10;
    cfg_.MaxOpenConns = 100;
  }
  ~PrivateDatabase() { Stop(); }

  // more: source-relative SQL files loaded after the schema.
  bool Start(const std::vector<std::string>& more = {}) const {
    std::string files = SourcePath("db/schema.sql").string();
    for (const std::string& file : more) files += " " + SourcePath(file).string();
    return script("start", fmt::format("--port {} --name {} --user {} --password {} {}", port_, cfg_.Name, cfg_.User,
                                       cfg_.Password, files));
  }
  bool Stop() const { return script("stop", ""); }
  const config::DatabaseConfig& Config() const { return cfg_; }
  std::string Log() const { return ReadFile(dir_.Path() / "script.log"); }

 private:
  bool script(std::string_view name, const std::string& args) const {
    std::string command =
        fmt::format("{} --dir {} {} >>{} 2>&1", SourcePath("scripts/db").string() + "/" + std::string(name),
                    dir_.Path().string(), args, (dir_.Path() / "script.log").string());
    return std::system(command.c_str()) == 0;
  }

  TempDir dir_;
  std::uint16_t port_;
  config::DatabaseConfig cfg_;
};

}  // namespace korvo::e2e
