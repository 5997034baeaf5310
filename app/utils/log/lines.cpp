#include "utils/log/lines.hpp"

#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "utils/log/log.hpp"
#include "utils/sync/sync.hpp"

namespace korvo::log {
namespace {

// Writes text in pieces of whole lines, each at most PIPE_BUF bytes unless a
// single line is longer: the most that a pipe writes in one piece.
void writeWholeLines(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.size();
    if (end > PIPE_BUF) {
      size_t cut = text.rfind('\n', PIPE_BUF - 1);
      if (cut == std::string_view::npos) cut = text.find('\n');
      end = cut == std::string_view::npos ? text.size() : cut + 1;
    }
    WriteAll(STDOUT_FILENO, text.substr(0, end));
    text.remove_prefix(end);
  }
}

class LineWriter {
 public:
  static LineWriter& Instance() {
    static LineWriter writer;
    return writer;
  }

  void Queue(std::string_view text) {
    if (direct_) return WriteAll(STDOUT_FILENO, text);
    Buffer& own = buffer();
    size_t size;
    {
      sync::MutexLock lock(own.mu);
      own.lines.append(text);
      size = own.lines.size();
    }
    if (size >= kBacklog) return Flush();
    if (size >= kFlushAt) wake();
  }

  void Flush() KORVO_EXCLUDES(outMu_, registryMu_) {
    sync::MutexLock out(outMu_);
    {
      sync::MutexLock registry(registryMu_);
      for (const auto& b : buffers_) {
        sync::MutexLock lock(b->mu);
        batch_.append(b->lines);
        b->lines.clear();
      }
    }
    writeWholeLines(batch_);
    batch_.clear();
  }

 private:
  struct Buffer {
    sync::Mutex mu;
    std::string lines KORVO_GUARDED_BY(mu);
  };

  LineWriter() : direct_(isatty(STDOUT_FILENO) == 1) {
    if (direct_) return;
    writer_ = std::jthread([this](std::stop_token stop) {
      sync::MutexLock lock(wakeMu_);
      while (!stop.stop_requested()) {
        lock.WaitFor(wakeCv_, stop, kFlushEvery, [this]() KORVO_REQUIRES(wakeMu_) { return woken_; });
        woken_ = false;
        lock.Unlock();
        Flush();
        lock.Lock();
      }
    });
  }

  // At exit: the writer stops, then whatever it had not written yet goes out.
  ~LineWriter() {
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    Flush();
  }

  // The calling thread's buffer, made on its first line. Buffers stay with
  // the writer, so the lines of a thread that ends are still written.
  Buffer& buffer() {
    thread_local Buffer* own = nullptr;
    if (!own) {
      auto made = std::make_unique<Buffer>();
      own = made.get();
      sync::MutexLock registry(registryMu_);
      buffers_.push_back(std::move(made));
    }
    return *own;
  }

  void wake() {
    {
      sync::MutexLock lock(wakeMu_);
      woken_ = true;
    }
    wakeCv_.notify_one();
  }

  bool direct_;
  sync::Mutex registryMu_;
  std::vector<std::unique_ptr<Buffer>> buffers_ KORVO_GUARDED_BY(registryMu_);
  sync::Mutex outMu_;  // one batch written at a time, in order
  std::string batch_ KORVO_GUARDED_BY(outMu_);
  sync::Mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool woken_ KORVO_GUARDED_BY(wakeMu_) = false;
  std::jthread writer_;
};

}  // namespace

void QueueLines(std::string_view text) { LineWriter::Instance().Queue(text); }

void FlushLines() { LineWriter::Instance().Flush(); }

}  // namespace korvo::log
