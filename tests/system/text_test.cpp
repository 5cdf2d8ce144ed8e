/*
 * Tests UTF-16 and UTF-8 conversion in both directions, including how ill-formed input is turned
 * into U+FFFD, and checks that random_u32 still varies when the system random source fails.
 */
#include <gtest/gtest.h>

#include "support/fakes.h"
#include "system/text.h"

#include <string>

namespace {

TEST(TextConversion, RoundTripsAndLengths) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e9", "\xc3\xa9"},
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},               // a surrogate pair: four bytes
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},  // an embedded NUL stays
  };
  for (const Case &c : cases) {
    EXPECT_EQ(to_utf8(c.wide), c.utf8);
    EXPECT_EQ(to_wide(c.utf8), c.wide);
  }
  // é is one UTF-16 unit but two UTF-8 bytes.
  EXPECT_EQ(to_wide("\xc3\xa9").size(), 1u);
}

// A truncated sequence becomes a single replacement, while overlong, surrogate and out-of-range
// sequences give one replacement per byte.
TEST(TextConversion, IllFormedInputBecomesReplacementCharacters) {
  const std::u16string lone_high(1, char16_t(0xD800)), lone_low(1, char16_t(0xDC00));
  EXPECT_EQ(to_utf8(lone_high), "\xef\xbf\xbd");
  EXPECT_EQ(to_utf8(u"a" + lone_low + u"b"), "a\xef\xbf\xbd" "b");
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"\xff", u"\uFFFD"},
      {"a\x80" "b", u"a\uFFFDb"},
      {"\xc0\x80", u"\uFFFD\uFFFD"},           // overlong NUL
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xe2\x82", u"\uFFFD"},                  // cut short: one replacement
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case &c : cases) EXPECT_EQ(to_wide(c.utf8), c.wide) << c.utf8.size();
}

// FakeRandom makes the system source fail. Up to 1000 more draws look for a value different from
// the first.
TEST(RandomU32, FallsBackWhenTheSystemSourceFails) {
  zz_test::FakeRandom random;
  random.set_failing(true);
  const uint32_t a = random_u32();
  uint32_t b = a;
  for (int i = 0; i < 1000 && b == a; ++i) b = random_u32();
  EXPECT_NE(a, b);
}

}  // namespace
