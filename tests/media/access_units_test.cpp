// Access units of real encoder output (counted against ffprobe), the codec
// from names and bytes, reading files, and the playback schedule rules.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media/playback/access_units.h"
#include "media/playback/playback_plan.h"
#include "support/sanitizers.h"
#include "support/temp_home.h"
#include "support/video_fixture.h"

namespace {

using zz_test::make_video;

// Small encodes: testsrc2 at 192x108, 30 frames, no B-frames, explicit range
// and matrix (x264 leaves the range unspecified otherwise).
std::vector<std::string> encode_args(const std::string &codec, const std::vector<std::string> &extra) {
  std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=30", "-frames:v", "30",
                                "-c:v", codec, "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p",
                                "-color_range", "tv", "-colorspace", "bt709"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

struct SplitCase {
  const char *name;
  const char *codec;
  std::vector<std::string> extra;
};

const SplitCase kSplitCases[] = {
    {"default.h264", "libx264", {}},
    {"slices.h264", "libx264", {"-x264-params", "slices=8"}},
    {"aud.h264", "libx264", {"-x264-params", "aud=1"}},
    {"repeat.hevc", "libx265", {"-x265-params", "repeat-headers=1:log-level=error"}},
    {"slices.hevc", "libx265", {"-x265-params", "slices=4:log-level=error"}},
};

TEST(AccessUnits, CountsAndKeysEqualFfprobeOnEncoderOutput) {
  for (const SplitCase &c : kSplitCases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_video(c.name, encode_args(c.codec, c.extra));
    ASSERT_FALSE(path.empty());
    PlaybackPlan plan;
    std::string error;
    ASSERT_TRUE(plan_file_playback(path, 30, &plan, &error)) << error;
    const zz_test::ProbeCounts probe = zz_test::probe_packets(path);
    EXPECT_EQ(plan.units.size(), static_cast<size_t>(probe.packets));
    EXPECT_EQ(plan.key_units, static_cast<size_t>(probe.keys));
    EXPECT_EQ(plan.units.size(), 30u);
    // Units tile the file from the first start code to the end.
    ASSERT_FALSE(plan.units.empty());
    const std::vector<NalPos> nals = find_nal_units(plan.bytes.data(), plan.bytes.size());
    EXPECT_EQ(plan.nal_count, nals.size());
    EXPECT_EQ(plan.units[0].offset, nals[0].start);
    EXPECT_TRUE(plan.units[0].key);  // parameter sets, SEI and the first key picture together
    for (size_t i = 1; i < plan.units.size(); ++i)
      EXPECT_EQ(plan.units[i].offset, plan.units[i - 1].offset + plan.units[i - 1].size);
    EXPECT_EQ(plan.units.back().offset + plan.units.back().size, plan.bytes.size());
    // The index made straight from the bytes is the split of the listed start codes.
    const std::vector<AccessUnit> listed = split_access_units(plan.bytes.data(), plan.bytes.size(), nals, plan.codec);
    ASSERT_EQ(listed.size(), plan.units.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].offset, plan.units[i].offset);
      EXPECT_EQ(listed[i].size, plan.units[i].size);
      EXPECT_EQ(listed[i].key, plan.units[i].key);
    }
  }
}

// Five bytes per picture (a start code and an IDR slice header): the most
// units a file can hold, so the largest index one can need.
std::string start_codes(size_t pictures) {
  std::string bytes;
  for (size_t i = 0; i < pictures; ++i) bytes.append("\0\0\1\x65\x88", 5);
  return bytes;
}

TEST(FilePlaybackPlan, AFileFullOfStartCodesKeepsItsIndexSmallerThanFourTimesItself) {
  zz_test::TempHome home;
  const std::string path = home.root() + "/dense.h264";
  const size_t pictures = 200000;
  zz_test::write_all(path, start_codes(pictures));
  PlaybackPlan plan;
  std::string error;
  ASSERT_TRUE(plan_file_playback(path, 30, &plan, &error)) << error;
  EXPECT_EQ(plan.units.size(), pictures);
  EXPECT_EQ(plan.nal_count, pictures);
  EXPECT_EQ(plan.units.capacity(), plan.units.size()) << "no room left over from growing";
  EXPECT_LE(plan.units.capacity() * sizeof(AccessUnit), 4 * plan.bytes.size());
  EXPECT_EQ(plan.units[pictures - 1].offset, 5 * (pictures - 1));
  EXPECT_EQ(plan.units[pictures - 1].size, 5u);
  EXPECT_TRUE(plan.units[pictures - 1].key);
}

TEST(FilePlaybackPlan, AFileWhoseIndexCannotBeHeldIsRefusedAsUnreadable) {
  if (zz_test::kSanitized) GTEST_SKIP() << "an address-space limit does not fit the sanitizers' shadow memory";
  zz_test::TempHome home;
  const std::string path = home.root() + "/dense.h264";
  zz_test::write_all(path, start_codes(4000000));  // 20 MB: an index of 64 MB
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the file and a little more, not for its index.
    long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (40u << 20);
    const rlimit r{limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &r) != 0) _exit(3);
    PlaybackPlan plan;
    std::string error;
    const bool ok = plan_file_playback(path, 30, &plan, &error);
    _exit(!ok && error == "Cannot read " + path ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (an uncaught bad_alloc aborts)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AccessUnits, CodecFromTheExtensionOrTheFirstNalUnits) {
  struct Ext {
    const char *path;
    int codec;
  } exts[] = {{"a.h264", kCodecH264}, {"a.H264", kCodecH264}, {"x/a.264", kCodecH264}, {"a.AVC", kCodecH264},
              {"a.hevc", kCodecHevc}, {"a.h265", kCodecHevc}, {"a.265", kCodecHevc},  {"a.mp4", 0},
              {"noext", 0},           {"dir.h264/file", 0}};
  for (const Ext &e : exts) EXPECT_EQ(codec_from_extension(e.path), e.codec) << e.path;

  // The same bytes sniffed without a telling name.
  struct Sniff {
    const char *fixture;
    int codec;
  } sniffs[] = {{"default.h264", kCodecH264}, {"aud.h264", kCodecH264}, {"repeat.hevc", kCodecHevc}};
  for (const Sniff &s : sniffs) {
    const SplitCase *c = nullptr;
    for (const SplitCase &k : kSplitCases)
      if (std::string(k.name) == s.fixture) c = &k;
    const std::string path = make_video(s.fixture, encode_args(c->codec, c->extra));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_file(path, bytes));
    const auto nals = find_nal_units(bytes.data(), bytes.size());
    EXPECT_EQ(sniff_codec(bytes.data(), bytes.size(), nals), s.codec) << s.fixture;
  }
  // Nothing recognisable, and a tie, count as HEVC.
  const uint8_t none[] = {1, 2, 3, 4};
  EXPECT_EQ(sniff_codec(none, sizeof none, find_nal_units(none, sizeof none)), kCodecHevc);
}

TEST(AccessUnits, FourByteStartCodesBeginAtTheirZeroAndHeadersFollow) {
  const uint8_t data[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88, 0x80};
  const auto nals = find_nal_units(data, sizeof data);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(nals[0].start, 0u);
  EXPECT_EQ(nals[0].header, 4u);
  EXPECT_EQ(nals[1].start, 6u);
  EXPECT_EQ(nals[2].header, 14u);
  // SPS, PPS and an IDR slice first: one key unit holding all three.
  const auto units = split_access_units(data, sizeof data, nals, kCodecH264);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_TRUE(units[0].key);
  EXPECT_EQ(units[0].offset, 0u);
  EXPECT_EQ(units[0].size, sizeof data);
}

TEST(FilePlaybackPlan, RefusesWhatCannotBePlayed) {
  zz_test::TempHome home;
  const std::string headers = home.root() + "/headers.h264";
  // SPS and PPS only: no slice, so no access unit.
  zz_test::write_all(headers, std::string("\0\0\0\1\x67\x42\0\x1e\0\0\1\x68\xce\x3c\x80", 15));
  const std::string empty = home.root() + "/empty.h264";
  zz_test::write_all(empty, "");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "No input file given."},
      {home.root() + "/missing.h264", "Cannot read " + home.root() + "/missing.h264"},
      {empty, "Cannot read " + empty},
      {"/dev/zero", "Cannot read /dev/zero"},  // not a regular file: never read forever
      {home.root(), "Cannot read " + home.root()},
      {headers, "No access units found (expected a raw Annex B HEVC/H.264 stream)."},
  };
  for (const Case &c : cases) {
    PlaybackPlan plan;
    std::string error;
    EXPECT_FALSE(plan_file_playback(c.path, 30, &plan, &error)) << c.path;
    EXPECT_EQ(error, c.error);
  }
}

TEST(FilePlaybackPlan, FrameRatesOutsideOneToAThousandPlayAtSixty) {
  const std::string path = make_video("default.h264", encode_args("libx264", {}));
  struct Case {
    int given, used;
  } cases[] = {{0, 60}, {5000, 60}, {-3, 60}, {1001, 60}, {1, 1}, {1000, 1000}, {24, 24}};
  for (const Case &c : cases) {
    PlaybackPlan plan;
    std::string error;
    ASSERT_TRUE(plan_file_playback(path, c.given, &plan, &error)) << error;
    EXPECT_EQ(plan.fps, c.used) << c.given;
    PlaybackPacer pacer;
    pacer.start(c.given, 0);
    EXPECT_EQ(pacer.interval_us, 1000000u / c.used);
  }
}

TEST(PlaybackPacer, RestartsTheScheduleInsteadOfCatchingUp) {
  PlaybackPacer p;
  p.start(100, 1000000);  // 10 ms interval
  EXPECT_TRUE(p.due(1000000));
  p.advance(1000000);
  EXPECT_EQ(p.next_us, 1010000u);
  EXPECT_FALSE(p.due(1009999));
  // 40 ms late after the step still catches up...
  p.advance(1060000);
  EXPECT_EQ(p.next_us, 1020000u);
  // ...but more than four intervals behind restarts one interval from now.
  p.advance(1080001);
  EXPECT_EQ(p.next_us, 1090001u);
}

TEST(PlaybackCursor, AFailedUnitSkipsToTheNextKeyUnitAndLoops) {
  std::vector<AccessUnit> units(8);
  units[0].key = true;
  units[5].key = true;
  std::vector<size_t> submitted;
  auto submit = [&](const AccessUnit &u) {
    const size_t i = static_cast<size_t>(&u - units.data());
    submitted.push_back(i);
    return i != 2;  // unit 2 is corrupt
  };
  PlaybackCursor c;
  for (int i = 0; i < 10; ++i) c.step(units, submit);
  EXPECT_EQ(submitted, (std::vector<size_t>{0, 1, 2, 5, 6, 7, 0, 1}));
  EXPECT_EQ(c.submit_failures, 1);
  EXPECT_EQ(c.loops, 1);
  EXPECT_EQ(c.next, 2u);
}

}  // namespace
