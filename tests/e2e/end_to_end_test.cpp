// The test host and the test viewer as separate processes over UDP on
// 127.0.0.1: a session, echoed packets, a stream of frames through a lossy,
// duplicating and reordering send path, and rekeys while packets flow.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tesk.h>

#include "e2e/child_process.h"
#include "support/netns.h"

namespace zz_test {
namespace {

// ZZ_E2E_FRAMES sets the number of frames streamed (600 by default).
uint32_t frames_to_stream() {
  if (const char *env = getenv("ZZ_E2E_FRAMES")) {
    const unsigned long v = strtoul(env, nullptr, 10);
    if (v > 0 && v < 100000) return uint32_t(v);
  }
  return 600;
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

// A host on 127.0.0.1 trusting one viewer key, and viewers started against it.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tesk_keypair_generate(&viewer_id), 0);
    identity_file = dir.write("viewer.key", hex(viewer_id.secret, 32) + "\n");
    tesk_secure_wipe(&viewer_id.secret, 32);
  }

  // Starts the host with these extra options, trusting the key given (none
  // when empty), and reads its address line.
  void start_host(const std::vector<std::string> &extra, const std::string &authorize) {
    std::vector<std::string> argv = {ZZ_TEST_HOST, "--bind", "127.0.0.1", "--port", "0", "--max-seconds", "150"};
    if (!authorize.empty()) argv.insert(argv.end(), {"--authorize", authorize});
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = std::make_unique<ChildProcess>(argv);
    ASSERT_TRUE(host->started());
    std::string line;
    ASSERT_TRUE(host->wait_line("host", 10000, &line));
    host_fields = line_fields(line);
    ASSERT_FALSE(host_fields["port"].empty());
  }

  // Runs a viewer against the host until it reports "done": whether it did.
  // Without a PIN the viewer is given the host's key.
  bool run_viewer(const std::vector<std::string> &extra, const std::string &pin = "") {
    std::vector<std::string> argv = {ZZ_TEST_VIEWER, "--host", "127.0.0.1:" + host_fields["port"], "--identity-file",
                                     identity_file, "--max-seconds", "100"};
    if (pin.empty()) argv.insert(argv.end(), {"--host-key", host_fields["key"]});
    else argv.insert(argv.end(), {"--pin", pin});
    argv.insert(argv.end(), extra.begin(), extra.end());
    viewer = std::make_unique<ChildProcess>(argv);
    if (!viewer->started()) return false;
    const bool done = viewer->wait_line("done", 110000);
    viewer->wait_exit(5000);
    return done;
  }

  void TearDown() override {
    if (host) host->stop();
    if (viewer) dump("viewer", *viewer);
    if (host) dump("host", *host);
  }

  TempDir dir;
  tesk_keypair viewer_id{};
  std::string identity_file;
  std::unique_ptr<ChildProcess> host, viewer;
  std::map<std::string, std::string> host_fields;
};

TEST_F(EndToEnd, PinPairingSessionEchoesLossyStreamAndRekeysOverLoopback) {
  const uint32_t frames = frames_to_stream();
  start_host({"--pin-pairing", "120", "--loss-every", "10", "--duplicate", "0.02", "--reorder", "0.05",
              "--fault-seed", "20261214", "--fec", "20", "--min-repair", "3"},
             "");
  std::string pin_line;
  ASSERT_TRUE(host->wait_line("pin", 10000, &pin_line));
  const std::string pin = line_fields(pin_line)["value"];
  ASSERT_EQ(pin.size(), 6u);
  const bool finished =
      run_viewer({"--echoes", "1000", "--frames", std::to_string(frames), "--seed", "4242"}, pin);
  host->wait_line("stream_sent", 2000);
  host->stop();
  ASSERT_TRUE(finished);
  const ChildProcess &v = *viewer, &h = *host;

  // Both sides paired by the PIN and learnt each other's key; the session
  // came up over the one candidate, and the host saw the paired viewer.
  EXPECT_EQ(line_fields(first_line(v, "paired"))["key"], host_fields["key"]);
  EXPECT_EQ(line_fields(first_line(h, "paired"))["key"], hex(viewer_id.public_key, 32));
  ASSERT_FALSE(first_line(v, "session").empty());
  auto hc = line_fields(first_line(h, "connected"));
  EXPECT_EQ(hc["key"], hex(viewer_id.public_key, 32));

  // Every echo came back intact, across the rekey in the middle of them.
  auto echo = line_fields(first_line(v, "echo"));
  EXPECT_EQ(field_u64(echo, "echoed"), 1000u);
  EXPECT_EQ(field_u64(echo, "bad"), 0u);

  // Both rekeys finished on both sides, and the host's datagrams moved to a
  // new wire id in each phase.
  EXPECT_EQ(count_lines(v, "rekeyed phase=echo"), 1u);
  EXPECT_EQ(count_lines(v, "rekeyed phase=stream"), 1u);
  EXPECT_EQ(count_lines(h, "rekeyed "), 2u);
  EXPECT_GE(count_lines(v, "wire_switch phase=echo"), 1u);
  EXPECT_GE(count_lines(v, "wire_switch phase=stream"), 1u);
  for (const auto &l : v.lines()) {
    if (l.rfind("wire_switch phase=stream", 0) != 0) continue;
    EXPECT_LT(field_u64(line_fields(l), "gap_us"), 500000u) << l;
  }

  // Every frame arrived whole and in order, bit for bit what the host sent.
  auto vs = line_fields(first_line(v, "stream"));
  auto hs = line_fields(first_line(h, "stream_sent"));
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
  EXPECT_LE(socket_loss * 100, dropped) << "wire " << wire << " read " << read << " host stalls "
                                        << field_u64(hs, "stalls");
  EXPECT_EQ(field_u64(hs, "unsealed"), 0u);
}


TEST_F(EndToEnd, AuthorizedViewerConnectsWithoutPairingAndHasPacketsEchoed) {
  start_host({}, hex(viewer_id.public_key, 32));
  ASSERT_TRUE(run_viewer({"--echoes", "200", "--frames", "0"}));
  host->stop();
  EXPECT_TRUE(first_line(*viewer, "paired").empty());
  EXPECT_FALSE(first_line(*viewer, "session").empty());
  EXPECT_EQ(field_u64(line_fields(first_line(*viewer, "echo")), "echoed"), 200u);
  EXPECT_EQ(line_fields(first_line(*viewer, "done"))["ok"], "1");
  EXPECT_EQ(line_fields(first_line(*host, "connected"))["key"], hex(viewer_id.public_key, 32));
}

TEST_F(EndToEnd, UnknownViewerIsRejectedAndGetsNoSession) {
  tesk_keypair other{};
  ASSERT_EQ(tesk_keypair_generate(&other), 0);
  start_host({}, hex(other.public_key, 32));
  ASSERT_TRUE(run_viewer({"--connect-seconds", "2"}));
  host->stop();
  EXPECT_TRUE(first_line(*viewer, "session").empty());
  EXPECT_FALSE(first_line(*viewer, "rejected").empty());
  EXPECT_FALSE(first_line(*viewer, "error").empty());
  auto rejected = line_fields(first_line(*host, "rejected"));
  EXPECT_EQ(rejected["key"], hex(viewer_id.public_key, 32));
  EXPECT_TRUE(first_line(*host, "connected").empty());
}

TEST_F(EndToEnd, HostDroppingDirectTrafficLetsNoDirectSessionUp) {
  start_host({"--drop-direct"}, hex(viewer_id.public_key, 32));
  ASSERT_TRUE(run_viewer({"--connect-seconds", "2"}));
  EXPECT_TRUE(first_line(*viewer, "session").empty());
  host->stop();
  EXPECT_TRUE(first_line(*host, "connected").empty());
  auto bye = line_fields(first_line(*host, "bye"));
  EXPECT_GT(field_u64(bye, "direct_dropped"), 0u);
  EXPECT_NE(field_u64(bye, "direct_dropped"), UINT64_MAX);
}

// Host, viewer and relay on three loopback addresses; the host drops whatever
// does not come through the relay, so the session must come up over it. Then
// frames stream through the relay at the host's full rate with no loss of
// the host's own: each must arrive as sent, with nothing lost on the way.
TEST_F(EndToEnd, SessionComesUpThroughTheRelayWhenDirectTrafficIsDroppedAndStreamsFramesIntact) {
  constexpr uint64_t kFrames = 300;
  // The relay program wants a port: take one the system just handed out.
  tesk_rv_endpoint relay_addr{};
  ASSERT_EQ(tesk_addr_parse(&relay_addr, "127.0.0.3", 0), 0);
  const tesk_socket probe = tesk_udp_open(4, &relay_addr, 0);
  ASSERT_NE(probe, TESK_INVALID_SOCKET);
  const std::string relay_port = std::to_string(tesk_udp_local_port(probe));
  tesk_udp_close(probe);
  ChildProcess relay({ZZ_TEST_RELAY, "127.0.0.3:" + relay_port, "--key", "e2e-network-key", "--seconds", "60"});
  ASSERT_TRUE(relay.started());
  std::string relay_line;
  ASSERT_TRUE(relay.wait_line("test_relay", 10000, &relay_line));
  // "test_relay on ADDRESS:PORT public key HEX"
  const size_t at = relay_line.find(" on ") + 4;
  const std::string relay_ep = relay_line.substr(at, relay_line.find(' ', at) - at);
  const std::string link = "zavizuviru-relay://" + relay_ep + "#e2e-network-key";

  std::vector<std::string> argv = {ZZ_TEST_HOST, "--bind", "127.0.0.2", "--port", "0", "--max-seconds", "60",
                                   "--authorize", hex(viewer_id.public_key, 32), "--relay", link, "--drop-direct",
                                   "--loss-every", "0", "--duplicate", "0", "--reorder", "0"};
  host = std::make_unique<ChildProcess>(argv);
  std::string line;
  ASSERT_TRUE(host->wait_line("host", 10000, &line));
  host_fields = line_fields(line);
  // Registration with the relay is reported before the viewer starts looking.
  ASSERT_TRUE(host->wait_line("event type=8", 10000));

  viewer = std::make_unique<ChildProcess>(std::vector<std::string>{
      ZZ_TEST_VIEWER, "--bind", "127.0.0.4", "--host", "127.0.0.2:" + host_fields["port"], "--host-key",
      host_fields["key"], "--identity-file", identity_file, "--relay", link, "--echoes", "300", "--frames",
      std::to_string(kFrames), "--connect-seconds", "15", "--max-seconds", "40"});
  ASSERT_TRUE(viewer->wait_line("done", 50000));
  viewer->wait_exit(5000);
  host->wait_line("stream_sent", 2000);
  host->stop();
  relay.stop();

  auto session = line_fields(first_line(*viewer, "session"));
  EXPECT_EQ(field_u64(session, "path"), uint64_t(TESK_PATH_RELAY));
  EXPECT_EQ(field_u64(line_fields(first_line(*viewer, "echo")), "echoed"), 300u);
  EXPECT_EQ(line_fields(first_line(*viewer, "done"))["ok"], "1");
  auto connected = line_fields(first_line(*host, "connected"));
  EXPECT_EQ(field_u64(connected, "path"), uint64_t(TESK_PATH_RELAY));
  EXPECT_EQ(connected["from"], relay_ep);
  EXPECT_GT(field_u64(line_fields(first_line(*host, "bye")), "direct_dropped"), 0u);

  // Every frame whole, in order and bit for bit; no data shard needed
  // rebuilding, since nothing was lost between the sockets, the relay's included.
  auto vs = line_fields(first_line(*viewer, "stream"));
  auto hs = line_fields(first_line(*host, "stream_sent"));
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(field_u64(vs, "complete"), kFrames);
  EXPECT_EQ(field_u64(vs, "bad"), 0u);
  EXPECT_EQ(field_u64(vs, "lost"), 0u);
  EXPECT_EQ(field_u64(vs, "missing"), 0u);
  EXPECT_EQ(vs["hash"], hs["hash"]);
  EXPECT_EQ(field_u64(hs, "dropped"), 0u);
  EXPECT_EQ(field_u64(vs, "recovered"), 0u);
  // A host that heard no report for 500 ms writes its window off (a stall): on a
  // busy machine the viewer's thread can be off the CPU that long, so no stall is
  // a quiet machine's figure, judged on request (ZZ_REALTIME=1). The window and
  // reports behind it are judged in every run on a fake clock (RelayedStream).
  if (getenv("ZZ_REALTIME")) {
    EXPECT_EQ(field_u64(hs, "stalls"), 0u);
  }
  printf("relayed %llu frames, %llu datagrams in %llu ms, %llu stalls\n", (unsigned long long)kFrames,
         (unsigned long long)field_u64(hs, "wire_datagrams"), (unsigned long long)field_u64(vs, "ms"),
         (unsigned long long)field_u64(hs, "stalls"));
}

// The viewer's path kind as last reported: its session's, then each change.
int current_path(const ChildProcess &v) {
  int kind = 0;
  for (const auto &l : v.lines()) {
    if (l.rfind("session ", 0) == 0 && kind == 0) kind = int(field_u64(line_fields(l), "path"));
    if (l.rfind("path ", 0) == 0) kind = int(field_u64(line_fields(l), "kind"));
  }
  return kind;
}

// Waits until the viewer's path is of one of these kinds.
bool wait_for_path(ChildProcess &v, std::initializer_list<int> kinds, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto reached = [&] {
    for (int k : kinds)
      if (current_path(v) == k) return true;
    return false;
  };
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    v.wait_line("path", 20);
  }
  return true;
}

const char *path_name(int kind) {
  switch (kind) {
    case TESK_PATH_LAN: return "LAN";
    case TESK_PATH_DIRECT: return "Direct";
    case TESK_PATH_P2P: return "P2P";
    case TESK_PATH_RELAY: return "Relay";
    default: return "?";
  }
}

// Relay, host and viewer on three documentation addresses inside a network
// namespace of their own. The viewer knows only the host's key code, finds it
// through the relay and reaches it directly (the host's address comes from the
// lookup, so the path is a punched one or a plain direct one); then the host starts dropping
// direct traffic and the session must move to the relay within two seconds.
// The test program runs itself again inside the namespace for the scenario.
TEST_F(EndToEnd, SessionFoundByKeyCodeFallsBackFromDirectToRelayInNetworkNamespace) {
  ZZ_IN_OWN_NETWORK_NAMESPACE(90000);
  ASSERT_TRUE(zz_test::only_loopback()) << "not in a namespace of this test's own";
  ASSERT_EQ(system("ip link set lo up && ip addr add 198.51.100.1/24 dev lo && "
                   "ip addr add 203.0.113.7/24 dev lo && ip addr add 192.0.2.1/24 dev lo"),
            0);

  ChildProcess relay({ZZ_TEST_RELAY, "198.51.100.1:7000", "--key", "netns-key", "--seconds", "60"});
  ASSERT_TRUE(relay.wait_line("test_relay", 10000));
  const std::string link = "zavizuviru-relay://198.51.100.1:7000#netns-key";

  host = std::make_unique<ChildProcess>(std::vector<std::string>{
      ZZ_TEST_HOST, "--bind", "203.0.113.7", "--port", "0", "--max-seconds", "60", "--authorize",
      hex(viewer_id.public_key, 32), "--relay", link});
  std::string line;
  ASSERT_TRUE(host->wait_line("host", 10000, &line));
  host_fields = line_fields(line);
  ASSERT_EQ(host_fields["code"].size(), 9u);
  ASSERT_TRUE(host->wait_line("event type=8", 10000));

  // No address and no key: only the code a user would type, and the relay.
  viewer = std::make_unique<ChildProcess>(std::vector<std::string>{
      ZZ_TEST_VIEWER, "--bind", "192.0.2.1", "--host-code", host_fields["code"], "--identity-file", identity_file,
      "--relay", link, "--hold-seconds", "8", "--echoes", "300", "--frames", "0", "--connect-seconds", "15",
      "--max-seconds", "40"});
  ASSERT_TRUE(wait_for_path(*viewer, {TESK_PATH_DIRECT, TESK_PATH_P2P}, 15000)) << "last path " << current_path(*viewer);

  const auto dropped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->signal(SIGUSR1));
  ASSERT_TRUE(host->wait_line("drop_direct", 10000));
  const bool fell_back = wait_for_path(*viewer, {TESK_PATH_RELAY}, 5000);
  const auto fallback_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - dropped_at)
                               .count();
  ASSERT_TRUE(fell_back) << "last path " << current_path(*viewer);
  // Two seconds is a quiet machine's figure, judged on request (ZZ_REALTIME=1);
  // the same move from a silent Direct path to the alive relay is judged in
  // every run on a fake clock
  // (ConnPathsRelay.ASilentDirectPathIsLeftForTheAliveRelayWithinTwoSeconds).
  printf("direct to relay: %lld ms\n", static_cast<long long>(fallback_ms));
  if (getenv("ZZ_REALTIME")) {
    EXPECT_LE(fallback_ms, 2000);
  }

  // The session carries on over the relay.
  ASSERT_TRUE(viewer->wait_line("done", 50000));
  viewer->wait_exit(5000);
  host->stop();
  relay.stop();

  std::string kinds;
  for (const auto &l : viewer->lines()) {
    if (l.rfind("session ", 0) == 0) kinds += path_name(int(field_u64(line_fields(l), "path")));
    if (l.rfind("path ", 0) == 0) kinds += std::string(" -> ") + path_name(int(field_u64(line_fields(l), "kind")));
  }
  printf("paths: %s; relay %lld ms after direct traffic stopped\n", kinds.c_str(), (long long)fallback_ms);

  // The key behind the code came from the lookup and is the host's own.
  EXPECT_EQ(line_fields(first_line(*viewer, "paired"))["key"], host_fields["key"]);
  EXPECT_EQ(field_u64(line_fields(first_line(*viewer, "echo")), "echoed"), 300u);
  EXPECT_EQ(line_fields(first_line(*viewer, "done"))["ok"], "1");
  EXPECT_EQ(line_fields(first_line(*host, "connected"))["key"], hex(viewer_id.public_key, 32));
  EXPECT_GT(field_u64(line_fields(first_line(*host, "bye")), "direct_dropped"), 0u);
}

}  // namespace
}  // namespace zz_test
