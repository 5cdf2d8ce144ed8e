// Naming a paired host on the command line: key code forms, names, addresses and list order.
#include "app/hosts/host_lookup.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Key byte i is seed*7+i, wrapped to 8 bits, so different seeds give different key codes. h starts
// zeroed and strncpy gets one byte less than the buffer, so the name stays NUL-terminated even
// when cut.
tesk_known_host host(const char *name, uint8_t seed, const char *lan = nullptr) {
  tesk_known_host h{};
  for (int i = 0; i < 32; ++i) h.key[i] = static_cast<uint8_t>(seed * 7 + i);
  std::strncpy(h.name, name, sizeof h.name - 1);
  if (lan) {
    EXPECT_EQ(tesk_addr_parse(&h.lan, lan, 9876), 0);
  }
  return h;
}

// Ten bytes hold the nine-character dashed code plus its terminator.
std::string code_of(const tesk_known_host &h) {
  char c[10];
  tesk_key_code(c, h.key);
  return c;
}

// normalize_key_code returns the dashed code as tesk_key_code writes it. It accepts the dashed
// form, the dashless form in lower case, and a single space in place of the dash. A short code, an
// underscore, dot or tab separator, one character too many, or empty text all give "".
TEST(HostLookup, KeyCodesNormaliseOrAreRefused) {
  tesk_known_host h = host("x", 1);
  std::string code = code_of(h);  // ABCD-EFGH form
  // The dash sits at index 4, so this splices the two halves together without it.
  std::string plain = code.substr(0, 4) + code.substr(5);
  std::string lower = plain;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(normalize_key_code(code), code);
  EXPECT_EQ(normalize_key_code(lower), code);
  EXPECT_EQ(normalize_key_code(code.substr(0, 4) + " " + code.substr(5)), code);
  for (const std::string &bad : {code.substr(0, 8), code.substr(0, 4) + "_" + code.substr(5), std::string("ABCD.EFGH"),
                                code.substr(0, 4) + "\t" + code.substr(5), plain + "A", std::string("")})
    EXPECT_EQ(normalize_key_code(bad), "") << bad;
}

TEST(HostLookup, FindsByNameKeyCodeOrAddressInListOrder) {
  tesk_host_list list{};
  list.entries[0] = host("Office", 1, "192.168.1.20:9876");
  list.entries[1] = host("Lab", 2, "192.168.1.30:5000");
  list.entries[2] = host("192.168.1.30", 3);  // a later name never beats an earlier address
  list.count = 3;
  std::string code1 = code_of(list.entries[1]);
  struct Case {
    std::string text;
    int index;
  } cases[] = {
      {"office", 0},           {"  Office\r\n", 0},      {code1, 1},
      {code1.substr(0, 4) + code1.substr(5), 1},         {"192.168.1.20:9876", 0},
      {"192.168.1.20", 0},     {"192.168.1.30", 1},      {"192.168.1.30:5000", 1},
      {"192.168.1.20:1", -1},  {"   ", -1},              {"nobody", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(find_known_host(list, c.text), c.index) << c.text;
}

}  // namespace
