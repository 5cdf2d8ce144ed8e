// The shared pieces of the connection objects: events, token buckets, hello
// timestamps, secrets and the small plain packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/conn/base.h"
#include "support/fakes.h"

namespace zz_test {
namespace {

// The event queue holds 64 entries; a 65th push discards the oldest, so pops return reasons 2 to
// 65 and then 0 for empty.
TEST(ConnEvents, TheSixtyFifthEventDropsTheOldest) {
  auto b = std::make_unique<conn_base>();
  for (int i = 1; i <= 65; ++i) {
    tesk_event *ev = conn_ev_push(b.get(), TESK_EV_PATH);
    // A pushed event's server_index starts at -1, not 0.
    EXPECT_EQ(ev->server_index, -1);
    ev->reason = i;
  }
  tesk_event out;
  for (int i = 2; i <= 65; ++i) {
    ASSERT_EQ(conn_ev_pop(b.get(), &out), 1);
    EXPECT_EQ(out.reason, i);
  }
  EXPECT_EQ(conn_ev_pop(b.get(), &out), 0);
  // A pushed event starts zeroed even where an old one lay.
  tesk_event *ev = conn_ev_push(b.get(), TESK_EV_REKEYED);
  EXPECT_EQ(ev->reason, 0);
  EXPECT_EQ(ev->session_id, 0u);
}

TEST(ConnBucket, StartsFullAndRefillsAtItsRate) {
  conn_bucket bucket;
  const uint64_t t0 = 5000000;
  conn_bucket_init(&bucket, 10, t0);
  int passed = 0;
  // With a rate of 5 per second and a burst of 10, a bucket started full lets exactly 10 of 20
  // takes pass at the same instant.
  for (int i = 0; i < 20; ++i) passed += conn_bucket_take(&bucket, 5, 10, t0);
  EXPECT_EQ(passed, 10);
  EXPECT_FALSE(conn_bucket_take(&bucket, 5, 10, t0 + 199999));  // 0.999 tokens
  // At 5 tokens per second, 200000 us refills exactly one token.
  EXPECT_TRUE(conn_bucket_take(&bucket, 5, 10, t0 + 200000));
  // A long pause refills to the burst and no further.
  passed = 0;
  // An hour's pause refills only to the burst of 10, so again 10 of 20 pass.
  for (int i = 0; i < 20; ++i) passed += conn_bucket_take(&bucket, 5, 10, t0 + 3600000000ull);
  EXPECT_EQ(passed, 10);
}

TEST(ConnHelloTimestamps, StrictlyIncreaseWithinATickAndAcrossAClockStepBack) {
  // The second argument is Unix time in seconds, as the check on a below shows.
  FakeClock clock(1000000, 1800000000);
  uint64_t a = conn_hs_timestamp();
  uint64_t b = conn_hs_timestamp();
  // Two calls within one tick differ by exactly one.
  EXPECT_EQ(b, a + 1);
  EXPECT_GE(a, 1800000000ull * 1000000);
  clock.set_unix_time(1700000000);  // the system clock steps back
  uint64_t c = conn_hs_timestamp();
  uint64_t d = conn_hs_timestamp();
  // After the clock steps back, timestamps continue from the last one plus one rather than
  // following the clock down.
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(d, c + 1);
  clock.set_unix_time(1900000000);  // and catches up again
  // Once the clock is past the last timestamp, values follow the clock again.
  EXPECT_GE(conn_hs_timestamp(), 1900000000ull * 1000000);
}

TEST(ConnSecrets, SixDigitsGuessAPin) {
  struct Case {
    const char *text;
    int kind;
  } cases[] = {
      {"123456", TESK_PAIR_PIN},     {"000000", TESK_PAIR_PIN},      {"12345", TESK_PAIR_PASSWORD},
      {"1234567", TESK_PAIR_PASSWORD}, {"12a456", TESK_PAIR_PASSWORD}, {"", TESK_PAIR_PASSWORD},
      {nullptr, TESK_PAIR_PASSWORD},   {" 12345", TESK_PAIR_PASSWORD},
  };
  // Only exactly six ASCII digits count as a PIN; shorter, longer, with a letter, with a leading
  // space, empty or null all count as a password.
  for (const auto &c : cases) EXPECT_EQ(tesk_secret_guess_kind(c.text), c.kind) << (c.text ? c.text : "null");
}

TEST(ConnSecrets, PasswordDerivationChecksItsParameters) {
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t a[32], b[32], c[32];
  // Values of 7 and 1048577 for the fourth argument, 0 and 17 for the fifth, and a null password
  // each give -1.
  EXPECT_EQ(tesk_password_derive(a, "pw", salt, 7, 1), -1);
  EXPECT_EQ(tesk_password_derive(a, "pw", salt, 1048577, 1), -1);
  EXPECT_EQ(tesk_password_derive(a, "pw", salt, 8, 0), -1);
  EXPECT_EQ(tesk_password_derive(a, "pw", salt, 8, 17), -1);
  EXPECT_EQ(tesk_password_derive(a, nullptr, salt, 8, 1), -1);
  ASSERT_EQ(tesk_password_derive(a, "correct horse", salt, 64, 2), 0);
  ASSERT_EQ(tesk_password_derive(b, "correct horse", salt, 64, 2), 0);
  ASSERT_EQ(tesk_password_derive(c, "correct horsf", salt, 64, 2), 0);
  // The same inputs give the same key, and a one-letter change in the password gives a different
  // one.
  EXPECT_EQ(memcmp(a, b, 32), 0);
  EXPECT_NE(memcmp(a, c, 32), 0);
}

// Builds a pair-info packet of 70 fixed bytes, with the name length at byte 69, then name_len zero
// bytes and extra trailing bytes.
std::vector<uint8_t> pair_info(size_t name_len, size_t extra) {
  std::vector<uint8_t> p(70 + name_len + extra, 0);
  p[0] = 0x50;
  p[1] = 1;
  p[2] = TESK_PKT_PAIR_INFO;
  p[8] = 0x78;  // nonce 0x12345678
  p[9] = 0x56;
  p[10] = 0x34;
  p[11] = 0x12;
  p[12] = TESK_PAIR_INFO_PIN_OPEN | TESK_PAIR_INFO_PASSWORD_SET;
  p[13] = 0x00;  // memory 65536 KiB
  p[14] = 0x00;
  p[15] = 0x01;
  p[17] = 3;
  // Salt at bytes 21 to 36 and host key at 37 to 68 get patterns that the checks on salt[15] and
  // host_key[31] can recognise.
  for (int i = 0; i < 16; ++i) p[size_t(21 + i)] = uint8_t(0xA0 + i);
  for (int i = 0; i < 32; ++i) p[size_t(37 + i)] = uint8_t(i);
  p[69] = uint8_t(name_len);
  return p;
}

TEST(ConnPackets, PairInfoIsReadOnlyWithItsExactLength) {
  tesk_pair_info info;
  std::vector<uint8_t> good = pair_info(4, 0);
  ASSERT_EQ(tesk_pair_info_parse(good.data(), good.size(), &info), 0);
  EXPECT_EQ(info.nonce, 0x12345678u);
  EXPECT_EQ(info.flags, TESK_PAIR_INFO_PIN_OPEN | TESK_PAIR_INFO_PASSWORD_SET);
  EXPECT_EQ(info.memory_kib, 65536u);
  EXPECT_EQ(info.passes, 3u);
  EXPECT_EQ(info.salt[15], 0xAF);
  EXPECT_EQ(info.host_key[31], 31);

  // Refused packets: one byte short of the declared length, a 64-byte name, one byte beyond the
  // name, and a second byte of 2.
  std::vector<uint8_t> short_one = pair_info(0, 0);
  short_one.pop_back();
  std::vector<uint8_t> name64 = pair_info(64, 0);
  std::vector<uint8_t> longer = pair_info(4, 1);
  std::vector<uint8_t> sealed = pair_info(0, 0);
  sealed[1] = 2;
  for (const auto *bad : {&short_one, &name64, &longer, &sealed})
    EXPECT_EQ(tesk_pair_info_parse(bad->data(), bad->size(), &info), -1);

  uint8_t query[64];
  // Prefilling with 0xEE lets the check see that tesk_pair_query_make zeroes every byte after its
  // 12-byte head.
  memset(query, 0xEE, sizeof query);
  tesk_pair_query_make(query, 0xAABBCCDD);
  // The nonce lands little-endian at bytes 8 to 11.
  const uint8_t head[12] = {0x50, 1, TESK_PKT_PAIR_QUERY, 0, 0, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA};
  EXPECT_EQ(memcmp(query, head, 12), 0);
  for (int i = 12; i < 64; ++i) EXPECT_EQ(query[i], 0) << i;
}

TEST(ConnPackets, ProbeAndRekeyLayouts) {
  uint8_t probe[20];
  // Both builders return the bytes written, 20 for a probe and 12 for a rekey packet, and each
  // result is compared whole with a fixed layout.
  ASSERT_EQ(conn_make_probe(probe, TESK_PKT_PROBE, 1, 0x01020304, 0x1122334455667788ull), 20u);
  const uint8_t want[20] = {0x50, 1, 91, 1, 0, 0, 0, 0, 4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(memcmp(probe, want, 20), 0);
  uint8_t rekey[12];
  ASSERT_EQ(conn_make_rekey(rekey, TESK_PKT_REKEY_DONE, 0xCAFEBABE), 12u);
  const uint8_t want2[12] = {0x50, 1, 94, 0, 0, 0, 0, 0, 0xBE, 0xBA, 0xFE, 0xCA};
  EXPECT_EQ(memcmp(rekey, want2, 12), 0);
}

TEST(ConnServers, ResolverReportsAreLoggedOncePerChange) {
  auto b = std::make_unique<conn_base>();
  std::vector<std::string> lines;
  b->log = [](void *user, const char *line) { static_cast<std::vector<std::string> *>(user)->emplace_back(line); };
  b->user = &lines;
  tesk_relay_config cfg{};
  const uint8_t key[] = "network-key";
  ASSERT_EQ(tesk_relay_server_set(&cfg.servers[0], "relay.example.net", 9877, key, 11), 0);
  ASSERT_EQ(tesk_relay_server_set(&cfg.servers[1], "192.0.2.9", 9000, key, 11), 0);
  cfg.count = 2;
  // conn_servers_load returns the count loaded; a name gets family 0 until resolved, while a
  // literal IPv4 address gets family 4 and its port.
  b->server_count = conn_servers_load(b->servers, &cfg);
  ASSERT_EQ(b->server_count, 2);
  EXPECT_EQ(b->servers[0].ep.family, 0);
  EXPECT_EQ(b->servers[1].ep.family, 4);
  EXPECT_EQ(b->servers[1].ep.port, 9000);

  tesk_rv_endpoint at{};
  ASSERT_EQ(tesk_addr_parse(&at, "198.51.100.4", 1), 0);
  // The name matches regardless of case, and 1 is returned only when the address changes; the same
  // address again returns 0 and logs nothing.
  EXPECT_EQ(conn_server_resolved(b.get(), "RELAY.example.net", 9877, &at), 1u);
  EXPECT_EQ(conn_server_resolved(b.get(), "relay.example.net", 9877, &at), 0u);
  EXPECT_EQ(b->servers[0].ep.port, 9877);
  EXPECT_EQ(conn_server_index(b.get(), &b->servers[0].ep), 0);
  // A failed resolution logs once and its repeat logs nothing, leaving two lines in all.
  EXPECT_EQ(conn_server_resolved(b.get(), "relay.example.net", 9877, nullptr), 0u);
  EXPECT_EQ(conn_server_resolved(b.get(), "relay.example.net", 9877, nullptr), 0u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "server relay.example.net:9877 is at 198.51.100.4:9877");
  EXPECT_EQ(lines[1], "server relay.example.net:9877: name did not resolve");
  char buf[64];
  // Formats server 1 as address:port into buf and returns buf.
  EXPECT_STREQ(conn_server_str(b.get(), 1, buf, sizeof buf), "192.0.2.9:9000");
}

}  // namespace
}  // namespace zz_test
