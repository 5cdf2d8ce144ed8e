// The command line: options, host and port, errors naming the argument, help.
#include <gtest/gtest.h>

#include "app/config/command_line.h"

#include <string>
#include <vector>

namespace {

struct Parsed {
  bool ok;
  AppOptions o;
  std::u16string message;
};

// args holds only the arguments, without a program name.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  p.ok = app_parse_command_line(args, &p.o, &p.message);
  return p;
}

// Codec 1 is HEVC, as the option values below show; port 0 means no port was given.
TEST(CommandLine, NoArgumentsKeepEveryDefault) {
  Parsed p = parse({});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.o.host, u"");
  EXPECT_FALSE(p.o.has_pin);
  EXPECT_EQ(p.o.port, 0);
  EXPECT_EQ(p.o.stream, StreamSettings{});
  EXPECT_FALSE(p.o.resolution_given || p.o.fps_given || p.o.fullscreen || p.o.play);
  EXPECT_EQ(p.o.codec, 1);
  EXPECT_TRUE(p.o.audio);
  EXPECT_EQ(p.o.play_fps, 60);
  EXPECT_EQ(p.o.bitrate_kbps, 0);
}

TEST(CommandLine, FailuresNameTheOffendingArgument) {
  struct Case {
    std::vector<std::string> args;
    std::u16string message;
  };
  // 1921x1080 fails for its odd width and 318x240 for a width under 320.
  const std::u16string kRes = u"--resolution expects match, mac or WxH (even, 320..8192), e.g. 1920x1080";
  // A missing --fps or --port value reports the accepted range rather than "Missing value".
  const std::vector<Case> cases = {
      {{"myhost:"}, u"Bad port in myhost:"},
      {{"myhost:0"}, u"Bad port in myhost:0"},
      {{"myhost:65536"}, u"Bad port in myhost:65536"},
      {{"myhost:12x"}, u"Bad port in myhost:12x"},
      {{"a", "b"}, u"Unexpected argument b"},
      {{"-x"}, u"Unknown option -x"},
      {{"--PIN", "1"}, u"Unknown option --PIN"},
      {{"--pin"}, u"Missing value for --pin"},
      {{"--codec"}, u"Missing value for --codec"},
      {{"--play"}, u"Missing value for --play"},
      {{"--fps"}, u"--fps expects 1..1000 or match"},
      {{"--fps", "0"}, u"--fps expects 1..1000 or match"},
      {{"--fps", "1001"}, u"--fps expects 1..1000 or match"},
      {{"--port"}, u"--port expects 1..65535"},
      {{"--port", "0"}, u"--port expects 1..65535"},
      {{"--port", "5000x"}, u"--port expects 1..65535"},
      {{"--port", ""}, u"--port expects 1..65535"},
      {{"--bitrate-kbps", "99"}, u"--bitrate-kbps expects 100..2000000"},
      {{"--bitrate-kbps", "2000001"}, u"--bitrate-kbps expects 100..2000000"},
      {{"--codec", "vp9"}, u"--codec expects hevc or h264"},
      {{"--codec", " hevc"}, u"--codec expects hevc or h264"},
      {{"--resolution"}, kRes},
      {{"--resolution", "1921x1080"}, kRes},
      {{"--resolution", "318x240"}, kRes},
      // An invalid argument before a help request wins.
      {{"-x", "--help"}, u"Unknown option -x"},
  };
  // Each failure's message must differ from the usage text, so only a help request yields the
  // usage.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, c.message);
    EXPECT_NE(p.message, app_usage());
  }
}

// Help ends parsing before the later -x is seen, yet options already read stay set.
TEST(CommandLine, HelpSynonymsGiveTheUsageEvenAfterValidArguments) {
  for (const char *help : {"--help", "-h", "/?"}) {
    Parsed p = parse({"myhost", "--fullscreen", help, "-x"});
    EXPECT_FALSE(p.ok) << help;
    EXPECT_EQ(p.message, app_usage()) << help;
    EXPECT_TRUE(p.o.fullscreen);
  }
  const std::u16string usage = app_usage();
  EXPECT_EQ(usage.substr(0, 11), u"zavizuviru ");
  EXPECT_NE(usage.find(u"\n          [--fps N|match]"), std::u16string::npos);
  EXPECT_NE(usage.find(u"\nzavizuviru --play <file.hevc> [fps]\n\nHotkeys"), std::u16string::npos);
}

// --port overrides the port in the host argument whichever comes first.
TEST(CommandLine, HostAndPortInEitherOrderTheOptionWins) {
  for (auto args : {std::vector<std::string>{"myhost:5000", "--port", "6000"},
                    std::vector<std::string>{"--port", "6000", "myhost:5000"}}) {
    Parsed p = parse(args);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.o.host, u"myhost");
    EXPECT_EQ(p.o.port, 6000);
  }
  // A bare IPv6 literal is taken whole as the host with no port, and "/x" is a host rather than an
  // option.
  Parsed v6 = parse({"fe80::1"});
  ASSERT_TRUE(v6.ok);
  EXPECT_EQ(v6.o.host, u"fe80::1");
  EXPECT_EQ(v6.o.port, 0);
  Parsed slash = parse({"/x"});
  ASSERT_TRUE(slash.ok);
  EXPECT_EQ(slash.o.host, u"/x");
  // An empty argument leaves room for a later host.
  Parsed empty = parse({"", "h2"});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.o.host, u"h2");
}

TEST(CommandLine, OptionValues) {
  // Values are case-insensitive and trimmed: H265 means HEVC, Auto means match, a resolution may
  // have spaces and a capital X, a PIN may begin with '-', and --windowed after --fullscreen turns
  // full screen off.
  Parsed p = parse({"--codec", "H265", "--pin", "-12 34", "--resolution", " 1920 X 1080 ", "--fps", "Auto",
                    "--bitrate-kbps", "2000000", "--no-audio", "--fullscreen", "--windowed", "ABCD-EFGH"});
  ASSERT_TRUE(p.ok) << std::string(p.message.begin(), p.message.end());
  EXPECT_EQ(p.o.codec, 1);
  EXPECT_TRUE(p.o.has_pin);
  EXPECT_EQ(p.o.pin, u"-12 34");
  EXPECT_EQ(p.o.stream, (StreamSettings{2, 1920, 1080, 0}));
  EXPECT_TRUE(p.o.resolution_given);
  EXPECT_TRUE(p.o.fps_given);
  EXPECT_EQ(p.o.bitrate_kbps, 2000000);
  EXPECT_FALSE(p.o.audio);
  EXPECT_FALSE(p.o.fullscreen);
  EXPECT_EQ(p.o.host, u"ABCD-EFGH");

  struct Value {
    std::vector<std::string> args;
    StreamSettings stream;
    int codec;
  };
  // The multiplication sign and '*' also separate width and height; MAC and physical give the
  // first field 1; a rate fills the last field; AVC and h264 select codec 2.
  for (const Value &v : std::vector<Value>{
           {{"--resolution", "1920\xC3\x97" "1080"}, {2, 1920, 1080, 0}, 1},
           {{"--resolution", "1920*1080"}, {2, 1920, 1080, 0}, 1},
           {{"--resolution", "MAC", "--fps", "144"}, {1, 0, 0, 144}, 1},
           {{"--fps", "30", "--resolution", "physical"}, {1, 0, 0, 30}, 1},
           {{"--codec", "HEVC"}, {}, 1},
           {{"--codec", "AVC"}, {}, 2},
           {{"--codec", "h264"}, {}, 2},
       }) {
    SCOPED_TRACE(testing::PrintToString(v.args));
    Parsed q = parse(v.args);
    ASSERT_TRUE(q.ok);
    EXPECT_EQ(q.o.stream, v.stream);
    EXPECT_EQ(q.o.codec, v.codec);
  }
}

TEST(CommandLine, PlayTakesAnOptionalFrameRateAndKeepsTheFileBytes) {
  Parsed a = parse({"--play", "clip.h264", "30", "myhost"});
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.o.play);
  EXPECT_EQ(a.o.play_file, "clip.h264");
  EXPECT_EQ(a.o.play_fps, 30);
  EXPECT_EQ(a.o.host, u"myhost");

  Parsed b = parse({"--play", "clip.h264", "myhost"});
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.o.play_fps, 60);
  EXPECT_EQ(b.o.host, u"myhost");

  // 1001 is not taken as the rate, so it falls through as the host and the rate stays 60.
  Parsed c = parse({"--play", "clip.h264", "1001"});  // not a rate: taken as the host
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.o.play_fps, 60);
  EXPECT_EQ(c.o.host, u"1001");

  // The file name is kept as the raw bytes given, not converted to text.
  const std::string latin1 = "f\xE9te.hevc";  // not UTF-8
  Parsed d = parse({"--play", latin1});
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.o.play_file, latin1);
}

// Only the value of a real --pin option is overwritten in place, its length kept as six NUL bytes;
// a --pin that is the value of --play or --codec is left alone.
TEST(CommandLine, PinValueIsWipedFromTheArgumentMemory) {
  std::string a0 = "zavizuviru", a1 = "--play", a2 = "--pin", a3 = "host", a4 = "--pin", a5 = "123456",
              a6 = "--codec", a7 = "--pin";
  char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), a6.data(), a7.data(), nullptr};
  app_scrub_pin_arguments(8, argv);
  EXPECT_STREQ(argv[2], "--pin");  // a file name, not the option
  EXPECT_STREQ(argv[3], "host");
  EXPECT_EQ(a5, std::string(6, '\0'));
  EXPECT_STREQ(argv[7], "--pin");  // the codec's value
}

// A bare IPv6 literal is bracketed before the port is added, and one already in brackets is not
// bracketed again.
TEST(CommandLine, HostWithPortBracketsIPv6Literals) {
  EXPECT_EQ(host_with_port(u"myhost", 5000), u"myhost:5000");
  EXPECT_EQ(host_with_port(u"192.168.1.20", 9876), u"192.168.1.20:9876");
  EXPECT_EQ(host_with_port(u"fe80::1", 5000), u"[fe80::1]:5000");
  EXPECT_EQ(host_with_port(u"[fe80::1]", 5000), u"[fe80::1]:5000");
}

}  // namespace
