// The test host and the test viewer as separate processes over UDP on
// 127.0.0.1: a session, echoed packets, a stream of frames through a lossy,
// duplicating and reordering send path, and rekeys while packets flow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <tesk.h>

#include "e2e/child_process.h"

namespace zz_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// ZZ_E2E_FRAMES sets the number of frames streamed; sanitizer builds stream
// fewer by default so that the run stays within the test timeout.
uint32_t frames_to_stream() {
  if (const char *env = getenv("ZZ_E2E_FRAMES")) {
    const unsigned long v = strtoul(env, nullptr, 10);
    if (v > 0 && v < 100000) return uint32_t(v);
  }
  return kSanitized ? 200 : 600;
}

std::string hex(const uint8_t *data, size_t n) {
  std::string s(2 * n + 1, '\0');
  tesk_hex_encode(s.data(), data, n);
  s.resize(2 * n);
  return s;
}

// A private folder for the viewer's identity file, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zz_e2e_XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    for (const auto &f : files_) unlink(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  std::string write(const std::string &name, const std::string &text) {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), 0600);
    files_.push_back(p);
    return p;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

std::string first_line(const ChildProcess &p, const std::string &word, size_t skip = 0) {
  for (const auto &l : p.lines())
    if (l.rfind(word + " ", 0) == 0 && skip-- == 0) return l;
  return "";
}

size_t count_lines(const ChildProcess &p, const std::string &prefix) {
  size_t n = 0;
  for (const auto &l : p.lines())
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

void dump(const char *who, const ChildProcess &p) {
  for (const auto &l : p.lines()) printf("%s| %s\n", who, l.c_str());
}

TEST(EndToEnd, SessionEchoesLossyStreamAndRekeysOverLoopback) {
  const uint32_t frames = frames_to_stream();
  tesk_keypair viewer_id{};
  ASSERT_EQ(tesk_keypair_generate(&viewer_id), 0);
  TempDir dir;
  const std::string identity_file = dir.write("viewer.key", hex(viewer_id.secret, 32) + "\n");
  tesk_secure_wipe(&viewer_id.secret, 32);

  ChildProcess host({ZZ_TEST_HOST, "--bind", "127.0.0.1", "--port", "0", "--authorize",
                     hex(viewer_id.public_key, 32), "--loss-every", "10", "--duplicate", "0.02", "--reorder",
                     "0.05", "--fault-seed", "20261214", "--fec", "20", "--min-repair", "3", "--max-seconds",
                     "150"});
  ASSERT_TRUE(host.started());
  std::string line;
  ASSERT_TRUE(host.wait_line("host", 10000, &line));
  auto hf = line_fields(line);
  const std::string port = hf["port"];
  ASSERT_FALSE(port.empty());

  ChildProcess viewer({ZZ_TEST_VIEWER, "--host", "127.0.0.1:" + port, "--host-key", hf["key"], "--identity-file",
                       identity_file, "--echoes", "1000", "--frames", std::to_string(frames), "--seed", "4242",
                       "--max-seconds", "100"});
  ASSERT_TRUE(viewer.started());
  const bool finished = viewer.wait_line("done", 110000);
  viewer.wait_exit(5000);
  host.wait_line("stream_sent", 2000);
  host.stop();
  dump("viewer", viewer);
  dump("host", host);
  ASSERT_TRUE(finished);

  // The session came up over the one candidate, and the host saw this viewer.
  ASSERT_FALSE(first_line(viewer, "session").empty());
  auto hc = line_fields(first_line(host, "connected"));
  EXPECT_EQ(hc["key"], hex(viewer_id.public_key, 32));

  // Every echo came back intact, across the rekey in the middle of them.
  auto echo = line_fields(first_line(viewer, "echo"));
  EXPECT_EQ(field_u64(echo, "echoed"), 1000u);
  EXPECT_EQ(field_u64(echo, "bad"), 0u);

  // Both rekeys finished on both sides, and the host's datagrams moved to a
  // new wire id in each phase.
  EXPECT_EQ(count_lines(viewer, "rekeyed phase=echo"), 1u);
  EXPECT_EQ(count_lines(viewer, "rekeyed phase=stream"), 1u);
  EXPECT_EQ(count_lines(host, "rekeyed "), 2u);
  EXPECT_GE(count_lines(viewer, "wire_switch phase=echo"), 1u);
  EXPECT_GE(count_lines(viewer, "wire_switch phase=stream"), 1u);
  for (const auto &l : viewer.lines()) {
    if (l.rfind("wire_switch phase=stream", 0) != 0) continue;
    EXPECT_LT(field_u64(line_fields(l), "gap_us"), 250000u) << l;
  }

  // Every frame arrived whole and in order, bit for bit what the host sent.
  auto vs = line_fields(first_line(viewer, "stream"));
  auto hs = line_fields(first_line(host, "stream_sent"));
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(field_u64(vs, "complete"), frames);
  EXPECT_EQ(field_u64(vs, "bad"), 0u);
  EXPECT_EQ(field_u64(vs, "lost"), 0u);
  EXPECT_EQ(field_u64(vs, "missing"), 0u);
  EXPECT_EQ(vs["hash"], hs["hash"]);

  // The injected loss was one shard in ten, and the erasure code rebuilt
  // what the lost data shards held.
  const uint64_t shards = field_u64(hs, "shards"), dropped = field_u64(hs, "dropped");
  EXPECT_EQ(dropped, shards / 10) << "shards " << shards;
  EXPECT_GT(field_u64(vs, "recovered"), dropped / 2);
  EXPECT_LE(field_u64(vs, "recovered"), dropped);
  EXPECT_GT(field_u64(hs, "duplicated"), 0u);
  EXPECT_GT(field_u64(hs, "reordered"), 0u);

  // The sockets added next to no loss of their own: the injected loss dominates.
  const uint64_t wire = field_u64(hs, "wire_datagrams"), read = field_u64(vs, "read_datagrams");
  const uint64_t socket_loss = wire > read ? wire - read : 0;
  EXPECT_LE(socket_loss * 100, dropped) << "wire " << wire << " read " << read;
  EXPECT_EQ(field_u64(hs, "stalls"), 0u);
  EXPECT_EQ(field_u64(hs, "unsealed"), 0u);
}

}  // namespace
}  // namespace zz_test
