// The shared log front end: where texts are cut, and that a failed format reaches no sink.
#include "system/log/log_printf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every delivered tag and text, in delivery order.
struct Seen {
  std::vector<std::string> tags, texts;
};

// Sink that records each call; a null tag is stored as "(none)" so the test can tell untagged
// output apart.
void record(void *context, const char *tag, const char *text) {
  Seen *seen = static_cast<Seen *>(context);
  seen->tags.push_back(tag ? tag : "(none)");
  seen->texts.push_back(text);
}

// The format attribute lets the compiler check the variadic arguments, which start at position 3,
// against fmt at position 2.
bool print(const LogFront &front, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool print(const LogFront &front, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool ok = log_vprintf(front, fmt, ap);
  va_end(ap);
  return ok;
}

// The kept length is the smaller of text_max and kLogTextCap, minus one. For example, a bound of
// 16 keeps 15 of 16 characters, a bound of 1 keeps none, and a bound of four times the cap still
// keeps kLogTextCap - 1.
TEST(LogPrintf, CutsTheTextAtItsBoundOrAtTheCapWhicheverIsSmaller) {
  struct Case {
    size_t text_max, text_len, kept;
  } cases[] = {
      {16, 15, 15},
      {16, 16, 15},
      {1, 5, 0},
      {kLogTextCap, 5000, kLogTextCap - 1},
      {kLogTextCap * 4, 5000, kLogTextCap - 1},
  };
  for (const auto &c : cases) {
    Seen seen;
    const std::string text(c.text_len, 'x');
    // The braces build a LogFront from a tag, a bound, a sink and its context.
    ASSERT_TRUE(print({"t", c.text_max, record, &seen}, "%s", text.c_str())) << c.text_max;
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], std::string(c.kept, 'x')) << c.text_max << " / " << c.text_len;
    EXPECT_EQ(seen.tags[0], "t");
  }
}

TEST(LogPrintf, AFailedFormatOrAZeroBoundReachesNoSink) {
  Seen seen;
  // In the C locale a wide character above 0x7f cannot be converted: vsnprintf fails.
  const wchar_t bad[] = {0x20ac, 0};
  EXPECT_FALSE(print({"t", 64, record, &seen}, "euro %ls", bad));
  // A bound of zero also returns false without calling the sink.
  EXPECT_FALSE(print({"t", 0, record, &seen}, "fits nowhere"));
  EXPECT_TRUE(seen.texts.empty());
  // A null tag still reaches the sink, which records it as "(none)".
  EXPECT_TRUE(print({nullptr, 64, record, &seen}, "untagged %d", 7));
  EXPECT_EQ(seen.tags, std::vector<std::string>{"(none)"});
  EXPECT_EQ(seen.texts, std::vector<std::string>{"untagged 7"});
}

}  // namespace
