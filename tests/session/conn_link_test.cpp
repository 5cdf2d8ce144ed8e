// ConnLink over loopback against the test host: sessions per screen, packets
// routed to the screen that holds their session, sessions nobody holds closed,
// resolvers, rejection hints; and the status label.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <thread>

// Before any Qt header: Qt defines emit as a macro.
#include "support/fixtures/fixture_common.h"

#include "session/link/conn_link.h"
#include "session/link/display_text.h"
#include "session/link_harness.h"
#include "support/temp_home.h"

namespace {

using namespace zz_session_test;

class ConnLinkThreads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tesk_keypair_generate(&me), 0); }

  LinkOptions options_for(const HostProcess &h) {
    LinkOptions o;
    o.identity = me;
    o.own_name = "link test";
    memcpy(o.host_key, h.key().data(), 32);
    o.candidates.push_back(Candidate{endpoint_of("127.0.0.1", h.port()), 0});
    o.relay_allowed = false;
    return o;
  }

  // An echo packet of this session whose body names the user.
  static std::vector<uint8_t> echo(uint32_t session, char tag, uint32_t n) {
    uint8_t body[8] = {uint8_t(tag)};
    zz_fixture::put_u32(body + 4, n);
    return zz_fixture::packet(zz_fixture::kEcho, session, body, sizeof body);
  }

  static bool all_tagged(RecordingUser &u, char tag, size_t want) {
    std::lock_guard<std::mutex> lock(u.mutex);
    if (u.packets.size() != want) return false;
    for (const auto &p : u.packets)
      if (p.size() != TESK_HEADER_SIZE + 8 || p[2] != zz_fixture::kEcho || p[TESK_HEADER_SIZE] != uint8_t(tag))
        return false;
    return true;
  }

  zz_test::TempHome home;
  tesk_keypair me{};
};

TEST_F(ConnLinkThreads, TwoScreensEachGetTheirOwnSessionAndOnlyTheirOwnPackets) {
  HostProcess host = start_test_host({"--authorize", hex_of(me.public_key, 32), "--screens", "2"});
  ASSERT_FALSE(host.fields.empty());
  ConnLink link;
  std::u16string err;
  ASSERT_TRUE(link.open(options_for(host), &err));
  EXPECT_NE(link.socket(), TESK_INVALID_SOCKET);
  RecordingUser main_screen, added;
  link.want_session(&main_screen, true);
  link.want_session(&added, false);
  Pump pump(link, main_screen);
  ASSERT_TRUE(main_screen.wait_for([&] { return main_screen.session != 0; }, 5000));
  ASSERT_TRUE(added.wait_for([&] { return added.session != 0; }, 5000));
  EXPECT_NE(main_screen.session, added.session);
  EXPECT_TRUE(link.session_seen());

  const int kEach = 20;
  for (int i = 0; i < kEach; ++i) {
    const auto a = echo(main_screen.session, 'M', uint32_t(i));
    const auto b = echo(added.session, 'A', uint32_t(i));
    EXPECT_TRUE(link.send(main_screen.session, a.data(), a.size()));
    EXPECT_TRUE(link.send(added.session, b.data(), b.size()));
  }
  EXPECT_TRUE(main_screen.wait_for([&] { return main_screen.packets.size() >= size_t(kEach); }, 5000));
  EXPECT_TRUE(added.wait_for([&] { return added.packets.size() >= size_t(kEach); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(all_tagged(main_screen, 'M', kEach));
  EXPECT_TRUE(all_tagged(added, 'A', kEach));

  const LinkStatus st = link.status();
  EXPECT_TRUE(st.connected);
  EXPECT_NE(st.path_kind, 0);
  EXPECT_NE(st.label, u"-");
  EXPECT_EQ(st.label.rfind(path_label(st.path_kind, nullptr), 0), 0u);
  int current = 0;
  for (const LinkPath &p : link.paths()) current += p.current;
  EXPECT_EQ(current, 1);

  // What send refuses.
  std::vector<uint8_t> big(kLinkSealBytes - kLinkSealOverhead + 1, 0);
  EXPECT_FALSE(link.send(main_screen.session, big.data(), big.size()));
  EXPECT_FALSE(link.send(0, big.data(), 16));
  EXPECT_FALSE(link.send(main_screen.session, big.data(), 0));
  EXPECT_FALSE(link.send(0x7777, big.data(), 16));  // no such session

  link.drop_session(&added, added.session);
  pump.stop();
  link.close();
  EXPECT_FALSE(link.send(main_screen.session, big.data(), 16));
  EXPECT_EQ(link.status().label, u"-");
  EXPECT_TRUE(link.paths().empty());
  link.close();  // twice is harmless
}

// Sessions that come up for a screen that already left, or that the link
// handed to a screen that stopped before taking it over, are closed: the
// library has only four, so a leak would leave later screens without one.
TEST_F(ConnLinkThreads, SessionsOfScreensThatLeftAreClosedSoNoSlotLeaks) {
  HostProcess host = start_test_host({"--authorize", hex_of(me.public_key, 32), "--screens", "4"});
  ASSERT_FALSE(host.fields.empty());
  ConnLink link;
  ASSERT_TRUE(link.open(options_for(host), nullptr));
  RecordingUser main_screen;
  link.want_session(&main_screen, true);
  Pump pump(link, main_screen);
  ASSERT_TRUE(main_screen.wait_for([&] { return main_screen.session != 0; }, 5000));

  // A session nobody waits for any more.
  {
    RecordingUser gone;
    link.want_session(&gone, false);
    link.drop_session(&gone, 0);
  }
  // An added screen started and stopped right after the link handed it a
  // session, before its thread took it over.
  for (int i = 0; i < 20; ++i) {
    RecordingUser screen;
    link.want_session(&screen, false);
    ASSERT_TRUE(screen.wait_for([&] { return screen.sessions_given > 0; }, 5000)) << "round " << i;
    link.drop_session(&screen, 0);
  }
  // Every slot but the main screen's is free again.
  RecordingUser extra[3];
  for (auto &u : extra) link.want_session(&u, false);
  for (auto &u : extra) EXPECT_TRUE(u.wait_for([&] { return u.session != 0; }, 5000));
  for (auto &u : extra) link.drop_session(&u, u.current_session());
  pump.stop();
  link.close();
}

TEST_F(ConnLinkThreads, AViewerTheHostDoesNotKnowGetsNotPairedAndItsHint) {
  tesk_keypair other{};
  ASSERT_EQ(tesk_keypair_generate(&other), 0);
  HostProcess host = start_test_host({"--authorize", hex_of(other.public_key, 32)});
  ASSERT_FALSE(host.fields.empty());
  ConnLink link;
  ASSERT_TRUE(link.open(options_for(host), nullptr));
  RecordingUser main_screen;
  link.want_session(&main_screen, true);
  Pump pump(link, main_screen);
  ASSERT_TRUE(main_screen.wait_for([&] { return main_screen.notes > 0; }, 5000));
  EXPECT_TRUE(link.not_paired());
  EXPECT_EQ(link.hint(), kHintNotPaired);
  EXPECT_FALSE(link.session_seen());
  EXPECT_EQ(main_screen.current_session(), 0u);
  pump.stop();
  link.close();
}

TEST_F(ConnLinkThreads, HostNamesResolveOffThreadAndOneFinishingAfterCloseAddsNothing) {
  HostProcess host = start_test_host({"--authorize", hex_of(me.public_key, 32)});
  ASSERT_FALSE(host.fields.empty());
  TestResolver resolver;
  resolver.add("host.test", endpoint_of("127.0.0.1"));
  {
    // Only a name to go by: the resolver thread adds the address.
    LinkOptions o = options_for(host);
    o.candidates.clear();
    o.host_names = {"host.test:" + host.fields["port"], "nowhere.test"};
    ConnLink link;
    ASSERT_TRUE(link.open(o, nullptr));
    RecordingUser main_screen;
    link.want_session(&main_screen, true);
    Pump pump(link, main_screen);
    EXPECT_TRUE(main_screen.wait_for([&] { return main_screen.session != 0; }, 5000));
    pump.stop();
    link.close();
  }
  {
    // A resolution still blocking when the link closes; it ends afterwards.
    resolver.block("slow.test", endpoint_of("127.0.0.1"));
    LinkOptions o = options_for(host);
    o.candidates.clear();
    o.host_names = {"slow.test:" + host.fields["port"]};
    // Counted by name: the first block's names may still be resolving.
    auto link = std::make_unique<ConnLink>();
    ASSERT_TRUE(link->open(o, nullptr));
    link->close();
    link.reset();  // the client is gone: adding to it now would be a use after free
    resolver.release();
    EXPECT_TRUE(resolver.wait_finished("slow.test", 10000));
    EXPECT_EQ(resolver.finished("slow.test"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread's last steps
  }
}

TEST(ConnLink, StatusLabelAndAClosedLink) {
  const tesk_rv_endpoint relay = endpoint_of("203.0.113.5", 9877);
  struct Case {
    int kind;
    const tesk_rv_endpoint *relay;
    uint32_t rtt;
    const char16_t *label;
  } cases[] = {
      {TESK_PATH_DIRECT, nullptr, 10000, u"Direct \u00b7 10 ms"},
      {TESK_PATH_DIRECT, nullptr, 9999, u"Direct \u00b7 10.0 ms"},
      {TESK_PATH_LAN, nullptr, 1234, u"LAN \u00b7 1.2 ms"},
      {TESK_PATH_LAN, nullptr, 0, u"LAN"},
      {TESK_PATH_RELAY, &relay, 45600, u"Relay via 203.0.113.5 \u00b7 46 ms"},
      {TESK_PATH_RELAY, nullptr, 0, u"Relay"},
  };
  for (const Case &c : cases) EXPECT_EQ(status_label(c.kind, c.relay, c.rtt), c.label) << c.rtt;

  ConnLink never_opened;
  const LinkStatus st = never_opened.status();
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.label, u"-");
  EXPECT_TRUE(never_opened.paths().empty());
  EXPECT_EQ(never_opened.service(1000), 1000u + 250000u);
  never_opened.close();
  never_opened.close();
}

// Makes one system call fail with EACCES in the calling thread (and threads it
// starts) only; the rest of the process is untouched. False when refused.
bool refuse_in_this_thread(long syscall_nr) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(syscall_nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{uint16_t(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(ConnLink, ASocketThatCannotBeMadeOrBoundSaysWhich) {
  ASSERT_EQ(tesk_net_init(), 0);  // its one-time probe runs outside the filtered thread
  const struct {
    long refused;
    const char16_t *error;
  } cases[] = {
      {SYS_socket, u"Cannot create the UDP socket."},
      {SYS_bind, u"Cannot bind the UDP socket."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.refused);
    bool filtered = false, opened = true;
    std::u16string err;
    std::thread([&] {
      filtered = refuse_in_this_thread(c.refused);
      if (!filtered) return;
      ConnLink link;
      opened = link.open(LinkOptions{}, &err);
    }).join();
    ASSERT_TRUE(filtered);
    EXPECT_FALSE(opened);
    EXPECT_EQ(err, c.error);
  }
}

}  // namespace
