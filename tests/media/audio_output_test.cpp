// Device sample layouts and channel mapping, and the audio log's minute budget.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "media/audio/audio_log.h"
#include "media/audio/sample_convert.h"
#include "support/fakes.h"
#include "support/temp_home.h"
#include "system/log/client_log.h"

namespace {

using platform::SampleKind;

// Returns one device sample as int64_t so that the 16-, 24- and 32-bit layouts compare against one
// expected value; the 24-bit case puts p[0] in the lowest byte, and any other kind reads as 0.
int64_t read_sample(const uint8_t *p, SampleKind kind) {
  switch (kind) {
    case SampleKind::kInt16: {
      int16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    case SampleKind::kInt24Packed:
      // The three bytes go into the top 24 bits and are shifted right by 8, which sign-extends, so
      // a set top bit in p[2] gives a negative sample.
      return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
    case SampleKind::kInt32: {
      int32_t v;
      memcpy(&v, p, 4);
      return v;
    }
    default:
      return 0;
  }
}

TEST(SampleConvert, IntegerLayoutsClampAndRound) {
  struct Case {
    SampleKind kind;
    int bytes;
    int64_t full;  // value of 1.0
  } cases[] = {{SampleKind::kInt16, 2, 32767}, {SampleKind::kInt24Packed, 3, 8388607}, {SampleKind::kInt32, 4, INT32_MAX}};
  // Three stereo frames: two values beyond full scale to test clamping, exact ±1.0, 0.5 to test
  // rounding, and 0.
  const float in[] = {1.5f, -1.5f, 1.0f, -1.0f, 0.5f, 0.0f};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> out(3 * 2 * size_t(c.bytes));
    // The last two numbers are the device channel count and bytes per device frame; the 1.0 is the
    // gain.
    audio_out::write_device_frames(in, 3, 1.0f, c.kind, 2, 2 * c.bytes, out.data());
    // Half scale rounds up; for 16-bit, 0.5 × 32767 = 16383.5 is expected as (32767 + 1) / 2 =
    // 16384.
    const int64_t want[] = {c.full, -c.full, c.full, -c.full, (c.full + 1) / 2, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(read_sample(out.data() + i * c.bytes, c.kind), want[i]) << i;
  }
}

TEST(SampleConvert, FloatIsClampedAndMutingGivesZeros) {
  const float in[] = {1.5f, -0.25f};
  float out[2];
  audio_out::write_device_frames(in, 1, 1.0f, SampleKind::kFloat32, 2, 8, reinterpret_cast<uint8_t *>(out));
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -0.25f);
  // Gain 0 mutes: both outputs are 0, even for the out-of-range 1.5.
  audio_out::write_device_frames(in, 1, 0.0f, SampleKind::kFloat32, 2, 8, reinterpret_cast<uint8_t *>(out));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
}

TEST(SampleConvert, SixChannelsGetLeftRightAndSilenceMonoGetsTheMean) {
  const float in[] = {0.5f, -0.25f, 0.75f, 0.25f};
  float six[12];
  // The 0x7F fill is nonzero, so the expected zeros prove that silence was written to every
  // channel.
  memset(six, 0x7F, sizeof six);
  audio_out::write_device_frames(in, 2, 1.0f, SampleKind::kFloat32, 6, 24, reinterpret_cast<uint8_t *>(six));
  EXPECT_EQ(std::vector<float>(six, six + 12), (std::vector<float>{0.5f, -0.25f, 0, 0, 0, 0, 0.75f, 0.25f, 0, 0, 0, 0}));
  float mono[2];
  audio_out::write_device_frames(in, 2, 1.0f, SampleKind::kFloat32, 1, 4, reinterpret_cast<uint8_t *>(mono));
  // Each mono sample is the mean of left and right: (0.5 − 0.25) / 2 = 0.125 and (0.75 + 0.25) / 2
  // = 0.5.
  EXPECT_EQ(mono[0], 0.125f);
  EXPECT_EQ(mono[1], 0.5f);
}

// Collects, in file order, the text after " [audio] " on each log line; 9 is that tag's length.
std::vector<std::string> audio_texts(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream in(zz_test::read_all(path));
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find(" [audio] ");
    if (at != std::string::npos) out.push_back(line.substr(at + 9));
  }
  return out;
}

TEST(AudioLog, TheThirtyFirstLineOfAMinuteIsDroppedAndCountedBeforeTheNextMinute) {
  zz_test::TempHome home;
  client_log_reset_for_tests();
  // Both logs are reset before and after, so that lines and counts from other tests do not reach
  // this one.
  alog_reset_for_tests();
  zz_test::FakeClock clock;
  for (int i = 0; i < 31; ++i) alog("line %d", i);
  // The true flag lets this line through past the budget without counting it, so it lands at index
  // 30.
  alog_line("health: important", true);  // passes and does not count
  // 59999 ms is still inside the minute, so this line is the second one suppressed.
  clock.advance_ms(59999);
  alog("still the same minute");
  // Reaching 60000 ms starts a new minute: the count of 2 is written before the line that began
  // it.
  clock.advance_ms(1);
  alog("next minute");
  auto lines = audio_texts(home.state_dir() + "/client.log");
  // Thirty kept lines, the health line, the summary and "next minute" make 33.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "line 0");
  EXPECT_EQ(lines[29], "line 29");
  EXPECT_EQ(lines[30], "health: important");
  EXPECT_EQ(lines[31], "(2 audio log lines suppressed in the previous minute)");
  EXPECT_EQ(lines[32], "next minute");
  client_log_reset_for_tests();
  alog_reset_for_tests();
}

}  // namespace
