/*
 * Drives Send and WatchdogInterval through the process environment, which is their input here.
 * ScopedEnv sets or clears a variable for one case and puts the former state back afterwards, so
 * cases don't leak into each other. TempPath gives a test its own directory for a socket, where a
 * listener records what Send delivers.
 */
#include "utils/notify/notify.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../support/notify_listener.hpp"

namespace korvo::notify {
namespace {

using namespace std::chrono_literals;

// Sets a variable for one scope, or unsets it with nullptr.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv or unsetenv may invalidate the pointer from getenv.
    // An empty old value still counts as set.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Not copied, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class TempPath {
 public:
  TempPath() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvo-notify-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempPath() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(Send, DoesNothingWithoutNotifySocket) {
  // The cast lets both elements deduce as const char*.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("NOTIFY_SOCKET", unset);
    EXPECT_TRUE(Send("READY=1"));
  }
}

TEST(Send, DeliversTheStateToThePathNamed) {
  TempPath dir;
  // Declared after dir, so it is destroyed before the directory is removed.
  support::NotifyListener listener(dir.Path());
  ScopedEnv env("NOTIFY_SOCKET", listener.Path().c_str());
  ASSERT_TRUE(Send("READY=1"));
  ASSERT_TRUE(Send("STOPPING=1"));
  // Waits for the state sent last before comparing the whole list.
  EXPECT_TRUE(listener.WaitFor("STOPPING=1", 1s));
  EXPECT_EQ(listener.Received(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST(Send, FailsOnASocketThatCannotBeReached) {
  TempPath dir;
  const std::string missing = (dir.Path() / "none.sock").string();
  const std::string tooLong = "/" + std::string(200, 'x');
  for (const std::string& name : {missing, std::string("relative.sock"), tooLong, std::string("@korvo-nobody")}) {
    SCOPED_TRACE(name);
    ScopedEnv env("NOTIFY_SOCKET", name.c_str());
    EXPECT_FALSE(Send("READY=1"));
  }
}

TEST(WatchdogInterval, IsForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> interval;
  };
  // The value counts microseconds: "30000000" is 30s, while "30s" with its unit gives no interval.
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt}, {"30000000", nullptr, 30s},
      {"30000000", self.c_str(), 30s},  {"30000000", other.c_str(), std::nullopt},
      {"0", nullptr, std::nullopt},     {"-5", nullptr, std::nullopt},
      {"30s", nullptr, std::nullopt},   {"", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "(unset)"));
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(WatchdogInterval(), c.interval);
  }
}

}  // namespace
}  // namespace korvo::notify
