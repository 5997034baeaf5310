/*
 * Fills a buffer with random bytes from the kernel and encodes it as hexadecimal.
 */
#include "utils/random/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "utils/text/text.hpp"

namespace korvo::random {

errors::Result<std::string> Hex(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t got = 0; got < n;) {
    // A call may return fewer bytes than asked, so got marks where the next one continues.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errors::Fail(errors::Error(std::string("crypto/rand: ") + errors::SystemMessage(errno)));
    got += static_cast<std::size_t>(r);
  }
  return text::HexLower(bytes);
}

}  // namespace korvo::random
