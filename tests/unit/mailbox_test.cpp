/*
 * Checks which texts count as a mail address, by running one list that must be accepted and one
 * that must be refused through the same predicate. Many entries come in pairs around a limit, so
 * an address at the limit stands in the first list and one octet more in the second. When a rule
 * changes, both lists need a look.
 */
#include "utils/mailbox/mailbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvo::mailbox {
namespace {

// An address of n octets in all: a local part of local octets and a domain
// of 63-octet labels filling the rest.
std::string addressOf(std::size_t n, std::size_t local = 64) {
  // Counts octets and includes the dots. For n = 254 and local = 64 the domain has 189 octets, in
  // labels of 63, 63 and 61 with two dots. n must be greater than local + 1, since the subtraction
  // is unsigned.
  std::string domain;
  while (domain.size() < n - local - 1) {
    if (!domain.empty()) domain += '.';
    domain += std::string(std::min<std::size_t>(63, n - local - 1 - domain.size()), 'd');
  }
  return std::string(local, 'l') + "@" + domain;
}

TEST(Mailbox, TakesWhatRFC5321Allows) {
  // The last three entries sit exactly at the limits: 64 octets in the local part, 63 in a label
  // and 254 in all. Quoting lets a local part hold spaces, commas and even an @, and letters
  // beyond ASCII are allowed on both sides.
  const std::string good[] = {
      "ann@example.com",
      "a@b",
      "ann.marie+tag@mail.example.com",
      "!#$%&'*+-/=?^_`{|}~@example.com",
      "x@a-b.c0.example",
      "x@0.example",
      "\"ann x\"@example.com",
      "\"a@b\"@example.com",
      "\"(ann);<x>,[y]:\"@example.com",
      "\"a\\\"b\\\\c\"@example.com",
      "\"\"@example.com",
      "ann@[192.0.2.1]",
      "ann@[IPv6:2001:db8::1]",
      "ann@[IPv6:::ffff:192.0.2.1]",
      "zoë@korvo.test",
      "ann@żółw.example",
      std::string(64, 'l') + "@example.com",
      "x@" + std::string(63, 'd') + ".example",
      addressOf(254),
  };
  for (const std::string& address : good) EXPECT_TRUE(IsMailbox(address)) << address;
}

TEST(Mailbox, RefusesWhatNoMailServerTakes) {
  // addressOf(255, 40) keeps the local part well below its own limit, so only the total length can
  // refuse it. The last entry gives its length of 15 because the zero byte would otherwise end the
  // string after "a".
  const std::string bad[] = {
      // the repros
      "ann(x)@example.com",
      "a@b@example.com",
      "ann@",
      "@example.com",
      "ann:x@example.com",
      // shapes
      "",
      "ann",
      "ann@@example.com",
      "ann example@example.com",
      " ann@example.com",
      "ann@example.com ",
      "ann@example.com\n",
      "ann\t@example.com",
      "<ann@example.com>",
      "Ann <ann@example.com>",
      "ann@example.com, bob@example.com",
      "ann;bob@example.com",
      "ann\\x@example.com",
      "ann\"@example.com",
      // dots
      ".ann@example.com",
      "ann.@example.com",
      "an..n@example.com",
      "ann@example.com.",
      "ann@.example.com",
      "ann@example..com",
      // domain labels
      "ann@-example.com",
      "ann@example-.com",
      "ann@exa_mple.com",
      "ann@exa mple.com",
      "ann@example.com:25",
      "x@" + std::string(64, 'd') + ".example",
      // quoted local parts
      "\"ann@example.com",
      "\"ann\"x@example.com",
      "x\"ann\"@example.com",
      "\"a\\\"@example.com",
      "\"a\nb\"@example.com",
      "\"a\x7f\"@example.com",
      "\"ann\".x@example.com",
      // address literals
      "ann@[192.0.2]",
      "ann@[192.0.2.256]",
      "ann@[2001:db8::1]",
      "ann@[IPv6:2001:db8::g]",
      "ann@[IPv6:fe80::1%eth0]",
      "ann@[x:y]",
      "ann@[192.0.2.1",
      "ann@192.0.2.1]",
      // lengths
      std::string(65, 'l') + "@example.com",
      addressOf(255),
      addressOf(255, 40),
      // beyond ASCII: white space, controls, bytes that are not UTF-8
      "ann\u00a0x@example.com",
      "ann\u2003@example.com",
      "ann\u3000@example.com",
      "ann\u0085@example.com",
      "ann@exa\u2028mple.com",
      "\"a\u00a0b\"@example.com",
      "caf\xe9@example.com",
      "a\xff@example.com",
      "a\xed\xa0\x80@example.com",
      "a\xc0\xaf@example.com",
      std::string("a\0b@example.com", 15),
  };
  for (const std::string& address : bad) EXPECT_FALSE(IsMailbox(address)) << address;
}

}  // namespace
}  // namespace korvo::mailbox
