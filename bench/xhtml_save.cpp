// The CPU time the XHTML check of one product save takes: isValidXHTML on
// each of the given texts, the markup fields of the save's body, one after
// the other on one thread. Linked with the server's library
// (build/libkorvo_core.a), so it times the code korvo runs.
//
//   xhtml_save FILE...
//
// Checks saves in batches of 100 for about a second after one warm-up batch
// and prints the median batch's microseconds per save. A text that is not
// well-formed is named on stderr and ends the run with status 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/productDescriptionService/xhtmlTokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 100;
constexpr std::chrono::seconds kLength{1};

// The microseconds per save of one batch. The texts have passed once
// already; only the time counts here.
double batch(const std::vector<std::string>& texts) {
  const auto start = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    for (const std::string& text : texts) static_cast<void>(korvo::productDescriptionService::isValidXHTML(text));
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBatch;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> texts;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "xhtml_save: cannot read %s\n", argv[i]);
      return 1;
    }
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!korvo::productDescriptionService::isValidXHTML(texts.back())) {
      std::fprintf(stderr, "xhtml_save: %s is not well-formed XHTML\n", argv[i]);
      return 1;
    }
  }
  batch(texts);
  std::vector<double> times;
  for (const auto end = Clock::now() + kLength; Clock::now() < end;) times.push_back(batch(texts));
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  std::printf("%.1f\n", times[times.size() / 2]);
  return 0;
}
