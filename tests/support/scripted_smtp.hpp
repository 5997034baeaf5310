// An SMTP peer that misbehaves on purpose, on 127.0.0.1 (or another
// loopback address): it serves each connection on a thread of its own and
// answers each command by its first word from a table ("." for the end of the
// message data; "{line}" in a reply stands for the command it answers). An
// answer may come after a delay, or be no answer at all: the connection is
// dropped instead. It records every command and counts the messages whose
// data it answered with a 2xx: what the client was told was taken.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports.hpp"

namespace korvo::test {

class ScriptedSMTP {
 public:
  // What the server does with one command.
  struct Answer {
    Answer(const char* text) : reply(text) {}  // NOLINT: tables read as text
    Answer(std::string text, std::chrono::milliseconds wait = {}) : reply(std::move(text)), delay(wait) {}
    // Drops the connection without a word.
    static Answer HangUp() { return Answer(""); }

    std::string reply;  // empty: hang up
    std::chrono::milliseconds delay{};
  };

  using Answers = std::map<std::string, Answer>;

  // The answers of a server that takes every message, with answer for
  // command in place of its own.
  static Answers Willing(const std::string& command = "", Answer answer = "") {
    Answers answers = {{"EHLO", "250-mx.test\r\n250 AUTH PLAIN"},
                       {"AUTH", "235 2.7.0 ok"},
                       {"MAIL", "250 2.1.0 ok"},
                       {"RCPT", "250 2.1.5 ok"},
                       {"DATA", "354 go on"},
                       {".", "250 2.0.0 queued"},
                       {"QUIT", "221 2.0.0 bye"}};
    if (!command.empty()) answers.insert_or_assign(command, std::move(answer));
    return answers;
  }

  ScriptedSMTP(Answer greeting, Answers answers, const char* address = "127.0.0.1")
      : greeting_(std::move(greeting)), answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ListenPort());
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot listen on " << address;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSMTP() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (std::thread& conversation : conversations_) conversation.join();
    ::close(listener_);
  }
  ScriptedSMTP(const ScriptedSMTP&) = delete;
  ScriptedSMTP& operator=(const ScriptedSMTP&) = delete;

  int Port() const { return port_; }
  // The commands received on every connection, without their line ends.
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // The messages whose data was answered with a 2xx.
  int Accepted() const { return accepted_; }
  int Connections() const { return connections_; }

 private:
  void serve() {
    while (!done_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      timeval patience{10, 0};  // a safety net, not a limit under test
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      conversations_.emplace_back([this, fd] {
        converse(fd);
        ::close(fd);
      });
    }
  }
  void converse(int fd) {
    if (!answer(fd, greeting_, "")) return;
    for (std::string line; readLine(fd, line);) {
      {
        std::lock_guard lock(mu_);
        commands_.push_back(line);
      }
      std::string word = line.substr(0, line.find(' '));
      auto found = answers_.find(word);
      if (found == answers_.end() || !answer(fd, found->second, line) || word == "QUIT") return;
      if (word == "DATA" && found->second.reply.starts_with("354")) {
        bool ended = false;
        while (!ended && readLine(fd, line)) ended = line == ".";
        if (!ended) return;
        const Answer& end = answers_.at(".");
        if (end.reply.starts_with("2")) ++accepted_;
        if (!answer(fd, end, ".")) return;
      }
    }
  }
  static bool readLine(int fd, std::string& line) {
    line.clear();
    for (char ch; ::recv(fd, &ch, 1, 0) == 1;) {
      if (ch == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += ch;
    }
    return false;
  }
  bool answer(int fd, const Answer& how, const std::string& line) const {
    std::this_thread::sleep_for(how.delay);
    if (how.reply.empty()) return false;
    std::string text = how.reply;
    if (auto at = text.find("{line}"); at != std::string::npos) text.replace(at, 6, line);
    text += "\r\n";
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  Answer greeting_;
  Answers answers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0}, connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::thread thread_;
  std::vector<std::thread> conversations_;  // the accepting thread's own
};

}  // namespace korvo::test
