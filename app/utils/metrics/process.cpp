/*
 * Registers callbacks that query the kernel afresh at each scrape, next to two fixed series whose
 * values are captured at registration. When a /proc source cannot be opened, the reading is 0 and
 * the scrape goes on.
 */
#include "utils/metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace korvo::metrics {
namespace {

// A field of /proc/self/stat, counted from 1 as proc(5) does; the name in
// parentheses may hold blanks, so counting starts after it.
double statField(int field) {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searches from the end because the process name may itself contain a closing parenthesis.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so the first word read is field 3.
  std::istringstream rest(text.substr(close + 2));
  std::string value;
  // The condition does the work: each round overwrites value, leaving the wanted field in it. For
  // field 20 it reads 18 words.
  for (int i = 3; i <= field && rest >> value; ++i) {
  }
  return std::strtod(value.c_str(), nullptr);
}

// Field 24 counts pages, hence the multiplication.
double residentBytes() { return statField(24) * static_cast<double>(sysconf(_SC_PAGESIZE)); }

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  // Names starting with a dot are the entries "." and "..", which are not descriptors; the
  // comparison adds 0 or 1.
  double count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

void AddProcessSeries(Registry& registry, const std::string& version, const std::string& commit) {
  double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  registry.AddGauge("korvo_process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes);
  registry.AddCounterFunc("korvo_process_cpu_seconds_total", "User and system CPU time spent in seconds.", cpuSeconds);
  registry.AddGauge("korvo_process_open_fds", "Open file descriptors.", openDescriptors);
  registry.AddGauge("korvo_process_threads", "Threads of the process.", [] { return statField(20); });
  registry.AddGauge("korvo_process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
                    [started] { return started; });
  // Captures copies of both strings, as the closure outlives this call and its reference
  // parameters.
  registry.AddGauges("korvo_build_info", "The running build; always 1.", [version, commit] {
    return Gauges{{{{"version", version}, {"commit", commit}}, 1.0}};
  });
}

}  // namespace korvo::metrics
