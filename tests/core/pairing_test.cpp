/*
 * Exercises the tesk pairing handshake between a viewer context and a host context, with the
 * Pairing helper carrying each message between them by hand through one shared output buffer. A
 * run goes INIT from the viewer, RESP from the host, CONFIRM from the viewer, then DONE from the
 * host. tesk_pair_handle returns 1 on the message that completes a side, 0 on other accepted
 * messages, and an error code otherwise. The tests check message sizes, end states, key wiping,
 * replays, wrong passwords, attempt limits, and refusals that must leave a context byte-for-byte
 * unchanged.
 */
#include <gtest/gtest.h>
#include <tesk.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills a 32-byte secret with one byte value, so the 0x11 viewer key and the 0x22 host key differ
// from each other but come out the same on every run.
tesk_keypair key_from(uint8_t fill) {
  uint8_t secret[32];
  memset(secret, fill, sizeof secret);
  tesk_keypair k;
  tesk_keypair_from_secret(&k, secret);
  return k;
}

// A viewer and a host context with the messages passed by hand.
struct Pairing {
  // Lives as long as the fixture; StartReportsSmallBuffersAndRandomFailure switches it to failing,
  // after which client start reports TESK_ERR_RANDOM.
  zz_test::FakeRandom random;
  tesk_keypair viewer_key = key_from(0x11);
  tesk_keypair host_key = key_from(0x22);
  tesk_pair_ctx viewer{};
  tesk_pair_ctx host{};
  // Every call writes its reply here and sets out_len, so last() must be read before the next call
  // overwrites it.
  Bytes out = Bytes(256);
  size_t out_len = 0;

  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void and
  // a constructor cannot use them.
  Pairing(const char *host_password = "123456", int limit = 10) {
    EXPECT_EQ(tesk_pair_host_init(&host, &host_key, "host box", host_password, limit), 0);
  }
  // The viewer's password can differ from the host's, which is how the wrong-PIN and lockout tests
  // are set up.
  Bytes start(const char *password = "123456") {
    EXPECT_EQ(tesk_pair_client_start(&viewer, &viewer_key, "my viewer", password, out.data(), out.size(), &out_len),
              0);
    return last();
  }
  Bytes last() const { return Bytes(out.begin(), out.begin() + long(out_len)); }
  int to_host(const Bytes &msg) { return tesk_pair_handle(&host, msg.data(), msg.size(), out.data(), out.size(), &out_len); }
  int to_viewer(const Bytes &msg) {
    return tesk_pair_handle(&viewer, msg.data(), msg.size(), out.data(), out.size(), &out_len);
  }
};

// Expected sizes: INIT is 56 bytes, RESP is 105 plus the host name, CONFIRM is 73 plus the viewer
// name, and DONE is 41; byte 2 carries the packet type.
TEST(Pairing, ViewerAndHostExchangeKeysAndNames) {
  Pairing p;
  Bytes init = p.start();
  ASSERT_EQ(init.size(), 56u);
  EXPECT_EQ(init[2], TESK_PKT_PAIR_INIT);
  ASSERT_EQ(p.to_host(init), 0);
  Bytes resp = p.last();
  EXPECT_EQ(resp.size(), 105u + strlen("host box"));
  ASSERT_EQ(p.to_viewer(resp), 0);
  Bytes confirm = p.last();
  EXPECT_EQ(confirm.size(), 73u + strlen("my viewer"));
  // The host returns 1 here because CONFIRM completes its side, yet it still writes DONE for the
  // viewer.
  ASSERT_EQ(p.to_host(confirm), 1);
  Bytes done = p.last();
  ASSERT_EQ(done.size(), 41u);
  ASSERT_EQ(p.to_viewer(done), 1);

  EXPECT_EQ(p.viewer.state, TESK_PAIR_FINISHED);
  EXPECT_EQ(p.host.state, TESK_PAIR_FINISHED);
  EXPECT_EQ(memcmp(p.viewer.peer_key, p.host_key.public_key, 32), 0);
  EXPECT_EQ(memcmp(p.host.peer_key, p.viewer_key.public_key, 32), 0);
  EXPECT_STREQ(p.viewer.peer_name, "host box");
  EXPECT_STREQ(p.host.peer_name, "my viewer");
  // Keys and ephemeral secrets are gone once both sides are done.
  const uint8_t zero[32] = {};
  for (auto *c : {&p.viewer, &p.host}) {
    EXPECT_EQ(memcmp(c->send_key, zero, 32), 0);
    EXPECT_EQ(memcmp(c->receive_key, zero, 32), 0);
    EXPECT_EQ(memcmp(c->ephemeral_secret, zero, 32), 0);
  }

  // Every repeat gets the same answer and moves nothing.
  EXPECT_EQ(p.to_host(confirm), 0);
  // Once finished, the host answers both a repeated CONFIRM and a repeated INIT with the stored
  // DONE bytes.
  EXPECT_EQ(p.last(), done);
  EXPECT_EQ(p.to_host(init), 0);
  EXPECT_EQ(p.last(), done);
  // A second DONE gives 0, not 1, so only the first one reports completion.
  EXPECT_EQ(p.to_viewer(done), 0);
  EXPECT_EQ(p.host.attempts_used, 1);

  // Wipe clears the whole struct, which is compared against a value-initialised context.
  tesk_pair_wipe(&p.host);
  tesk_pair_ctx zeroed{};
  EXPECT_EQ(memcmp(&p.host, &zeroed, sizeof zeroed), 0);
}

TEST(Pairing, WrongPinFailsOnTheViewer) {
  Pairing p("123456");
  // The host accepts an INIT with the wrong password and replies; the mismatch only shows when the
  // viewer checks RESP.
  ASSERT_EQ(p.to_host(p.start("654321")), 0);
  EXPECT_EQ(p.to_viewer(p.last()), TESK_ERR_AUTH);
  EXPECT_EQ(p.viewer.state, TESK_PAIR_FAILED);
}

TEST(Pairing, PasswordsAreCutTo64Bytes) {
  std::string common(64, 'x');
  // Both passwords share their first 64 bytes and differ after that; since pairing still
  // completes, nothing past byte 64 takes part.
  Pairing p((common + "host tail").c_str());
  ASSERT_EQ(p.to_host(p.start((common + "different viewer tail").c_str())), 0);
  ASSERT_EQ(p.to_viewer(p.last()), 0);
  EXPECT_EQ(p.to_host(p.last()), 1);
}

TEST(Pairing, RepeatedInitGetsTheSameRespAndCountsNoAttempt) {
  Pairing p;
  Bytes init = p.start();
  ASSERT_EQ(p.to_host(init), 0);
  Bytes resp = p.last();
  // The same INIT, with the same sid, gives identical RESP bytes and uses no second attempt.
  ASSERT_EQ(p.to_host(init), 0);
  EXPECT_EQ(p.last(), resp);
  EXPECT_EQ(p.host.attempts_used, 1);
  // The viewer answers a repeated RESP with the stored CONFIRM.
  ASSERT_EQ(p.to_viewer(resp), 0);
  Bytes confirm = p.last();
  ASSERT_EQ(p.to_viewer(resp), 0);
  EXPECT_EQ(p.last(), confirm);
  size_t n = 0;
  const uint8_t *stored = tesk_pair_last_message(&p.viewer, &n);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Bytes(stored, stored + n), confirm);
}

TEST(Pairing, AttemptLimitLocksOut) {
  Pairing p("123456", 3);
  for (int i = 0; i < 3; ++i) {
    // Each wrong-password INIT is accepted with 0 but uses one of the three attempts, so the
    // fourth, correct one is refused.
    ASSERT_EQ(p.to_host(p.start("000000")), 0) << i;  // a new sid each time
  }
  Bytes init = p.start("123456");
  EXPECT_EQ(p.to_host(init), TESK_ERR_ATTEMPTS);
  Bytes fail = p.last();
  // FAIL is 25 bytes, with the reason in its last byte, at offset 24.
  ASSERT_EQ(fail.size(), 25u);
  EXPECT_EQ(fail[2], TESK_PKT_PAIR_FAIL);
  EXPECT_EQ(fail[24], TESK_PAIR_FAIL_TOO_MANY);
  EXPECT_EQ(p.to_viewer(fail), TESK_ERR_ATTEMPTS);
  EXPECT_EQ(p.viewer.state, TESK_PAIR_FAILED);

  // Each of 0, 255 and -1 ends up as attempt_limit 10; a null host name is also accepted.
  for (int limit : {0, 255, -1}) {
    tesk_pair_ctx c;
    tesk_pair_host_init(&c, &p.host_key, nullptr, "1", limit);
    EXPECT_EQ(c.attempt_limit, 10) << limit;
  }
}

TEST(Pairing, FailedConfirmSendsFailAndAcceptsANewInit) {
  Pairing p;
  ASSERT_EQ(p.to_host(p.start()), 0);
  ASSERT_EQ(p.to_viewer(p.last()), 0);
  Bytes confirm = p.last();
  // Flipping one bit at offset 30 corrupts CONFIRM past its 24-byte header.
  confirm[30] ^= 1;
  EXPECT_EQ(p.to_host(confirm), TESK_ERR_AUTH);
  Bytes fail = p.last();
  ASSERT_EQ(fail.size(), 25u);
  EXPECT_EQ(fail[24], TESK_PAIR_FAIL_WRONG_SECRET);
  // After a bad CONFIRM the host goes back to waiting instead of failing, which is why the new run
  // below can pair.
  EXPECT_EQ(p.host.state, TESK_PAIR_HOST_WAITING);
  EXPECT_EQ(p.to_viewer(fail), TESK_ERR_AUTH);

  // A new run pairs.
  ASSERT_EQ(p.to_host(p.start()), 0);
  ASSERT_EQ(p.to_viewer(p.last()), 0);
  ASSERT_EQ(p.to_host(p.last()), 1);
  EXPECT_EQ(p.to_viewer(p.last()), 1);
}

TEST(Pairing, ViewerRefusalsChangeNothing) {
  Pairing p;
  ASSERT_EQ(p.to_host(p.start()), 0);
  Bytes resp = p.last();
  // Snapshot taken after start; each refused RESP must leave the viewer equal to it under memcmp.
  tesk_pair_ctx before = p.viewer;
  auto changed = [&](Bytes b, size_t at, uint8_t x) {
    b[at] ^= x;
    return b;
  };
  // Zeroes the 32-byte share that follows the 24-byte header.
  Bytes low_order = resp;
  memset(low_order.data() + 24, 0, 32);
  struct Case {
    const char *what;
    Bytes msg;
    int rc;
  } cases[] = {
      {"104 bytes", Bytes(resp.begin(), resp.begin() + 104), TESK_ERR_MALFORMED},
      {"169 bytes", [&] { Bytes b = resp; b.resize(169); return b; }(), TESK_ERR_MALFORMED},
      {"other sid", changed(resp, 8, 1), TESK_ERR_MALFORMED},
      {"flags set", changed(resp, 3, 1), TESK_ERR_MALFORMED},
      {"session set", changed(resp, 4, 1), TESK_ERR_MALFORMED},
      {"a host's message type", changed(resp, 2, TESK_PKT_PAIR_RESP ^ TESK_PKT_PAIR_INIT), TESK_ERR_MALFORMED},
      {"low-order share", low_order, TESK_ERR_ZERO_KEY},
      {"DONE before CONFIRM", [&] { Bytes b(41); memcpy(b.data(), resp.data(), 24); b[2] = 83; return b; }(),
       TESK_ERR_STATE},
  };
  // After all these refusals the genuine RESP is still accepted, proving that none of them moved
  // the viewer.
  for (auto &c : cases) {
    EXPECT_EQ(p.to_viewer(c.msg), c.rc) << c.what;
    EXPECT_EQ(memcmp(&before, &p.viewer, sizeof before), 0) << c.what;
  }
  EXPECT_EQ(p.to_viewer(resp), 0);
}

TEST(Pairing, DoneWithAnotherByteIsRefused) {
  Pairing p;
  ASSERT_EQ(p.to_host(p.start()), 0);
  ASSERT_EQ(p.to_viewer(p.last()), 0);
  // A DONE sealed under the right key whose byte is 1.
  tesk_pair_ctx host_copy = p.host;
  ASSERT_EQ(p.to_host(p.last()), 1);
  Bytes done = p.last();
  Bytes forged = done;
  const uint8_t one = 1;
  // Reseals with the same key and counter 1 and the same 24-byte header, but with payload byte 1,
  // so only the payload check can refuse it.
  tesk_aead_encrypt(host_copy.send_key, 1, forged.data(), 24, &one, 1, forged.data() + 24, forged.data() + 25);
  EXPECT_EQ(p.to_viewer(forged), TESK_ERR_AUTH);
  // The viewer stays in CONFIRM_SENT, so the genuine DONE that follows still completes it.
  EXPECT_EQ(p.viewer.state, TESK_PAIR_CONFIRM_SENT);
  EXPECT_EQ(p.to_viewer(done), 1);
}

TEST(Pairing, HostRefusals) {
  Pairing p;
  Bytes init = p.start();
  Bytes low_order = init;
  memset(low_order.data() + 24, 0, 32);
  EXPECT_EQ(p.to_host(low_order), TESK_ERR_ZERO_KEY);
  Bytes short_init(init.begin(), init.begin() + 55);
  EXPECT_EQ(p.to_host(short_init), TESK_ERR_MALFORMED);
  Bytes confirm(80, 0);
  memcpy(confirm.data(), init.data(), 24);
  confirm[2] = TESK_PKT_PAIR_CONFIRM;
  // Although the type is CONFIRM, the host has no RESP for this sid, so it reports a state error
  // rather than an authentication error.
  EXPECT_EQ(p.to_host(confirm), TESK_ERR_STATE);  // no RESP sent for this sid yet
  Bytes resp_type = init;
  resp_type[2] = TESK_PKT_PAIR_RESP;
  EXPECT_EQ(p.to_host(resp_type), TESK_ERR_MALFORMED);
  tesk_pair_ctx blank{};
  size_t n = 0;
  // A never-initialised context is refused with a state error before the null output buffer
  // matters.
  EXPECT_EQ(tesk_pair_handle(&blank, init.data(), init.size(), nullptr, 0, &n), TESK_ERR_STATE);
}

TEST(Pairing, StartReportsSmallBuffersAndRandomFailure) {
  Pairing p;
  uint8_t small[55];
  size_t n = 0;
  // The buffer is one byte short of the 56-byte INIT; start reports TESK_ERR_BUFFER but still
  // builds and stores the message.
  EXPECT_EQ(tesk_pair_client_start(&p.viewer, &p.viewer_key, nullptr, "1", small, sizeof small, &n),
            TESK_ERR_BUFFER);
  const uint8_t *stored = tesk_pair_last_message(&p.viewer, &n);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(n, 56u);
  p.random.set_failing(true);
  uint8_t out[56];
  EXPECT_EQ(tesk_pair_client_start(&p.viewer, &p.viewer_key, nullptr, "1", out, sizeof out, &n), TESK_ERR_RANDOM);
  // When randomness fails, no message is stored.
  EXPECT_EQ(tesk_pair_last_message(&p.viewer, &n), nullptr);
}

}  // namespace
