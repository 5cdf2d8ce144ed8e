// Web signalling through the test relay: offers in fragments reach the host's
// owner, answers and candidates go back, and malformed texts are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/conn_relay_fixture.h"

namespace zz_test {
namespace {

// Tests the host's web signalling through the relay fixture. The relay sends browser offers and
// candidates to the host in fragments, the host reassembles and queues them for its owner, and the
// owner's answers, candidates and closes go back through the relay. SetUp makes and registers the
// host first. inject builds relay-style fragments by hand, so tests can use wrong keys, key ids or
// texts. next pulls one queued message, and send fills the shared signal struct and sends it as
// the owner, with each helper running the network 20 ms afterwards.
class ConnWeb : public RelayFixture {
 protected:
  const tesk_rv_endpoint browser = endpoint("0.0.0.9:1");
  std::unique_ptr<tesk_web_signal> sig = std::make_unique<tesk_web_signal>();

  void SetUp() override {
    RelayFixture::SetUp();
    make_host();
    ASSERT_TRUE(registered());
  }

  // Fragments sent to the host as the relay would, with the relay's key unless told.
  void inject(uint8_t type, uint32_t session, const std::string &text, const uint8_t *to_key_id = nullptr,
              const char *key = nullptr) {
    // The network key is derived from the key text, so a different text yields fragments the host
    // refuses.
    uint8_t net_key[32];
    std::string k = key ? key : network_key;
    tesk_rv_net_key(net_key, k.data(), k.size());
    // One message per fragment, each with the same type and session. Only offers carry the target
    // key id and the browser endpoint.
    int count = tesk_rv_web_frag_count(text.size());
    for (int i = 0; i < count; ++i) {
      tesk_rv_web_msg m{};
      m.type = type;
      m.id = session;
      if (type == TESK_PKT_WEB_OFFER) {
        memcpy(m.key_id, to_key_id ? to_key_id : key_id(), 16);
        m.endpoint = browser;
      }
      ASSERT_EQ(tesk_rv_web_set_frag(&m, text.data(), text.size(), i), 0);
      // Encodes into a 1100-byte buffer, then shrinks to the encoded length; an encode result of 0
      // leaves the vector empty and fails the assertion.
      std::vector<uint8_t> d(1100);
      d.resize(tesk_rv_web_encode(d.data(), d.size(), net_key, &m));
      ASSERT_FALSE(d.empty());
      net.inject(host->id, relay_ep, d);
    }
    net.run_for_ms(20);
  }

  bool next(tesk_web_signal *out) { return tesk_host_web_signal_get(host->obj, out) == 1; }

  // Zeroes the struct and copies at most its text capacity, but sets length to the full requested
  // size so over-long texts reach the host's length check.
  int send(int kind, uint32_t session, const std::string &text, const char *label = "") {
    memset(sig.get(), 0, sizeof *sig);
    sig->kind = kind;
    sig->session = session;
    snprintf(sig->label, sizeof sig->label, "%s", label);
    memcpy(sig->text, text.data(), std::min(text.size(), sizeof sig->text));
    sig->length = uint32_t(text.size());
    int rc = tesk_host_web_signal_send(host->obj, 0, sig.get());
    net.run_for_ms(20);
    return rc;
  }
};

// Builds n characters cycling through 23 values from base, so long texts are not uniform and
// misjoined fragments would change them.
std::string pattern(size_t n, char base) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = char(base + i % 23);
  return s;
}

TEST_F(ConnWeb, OfferInFragmentsReachesTheOwnerAndAnswersAndCandidatesGoBack) {
  // At 2504 bytes the offer spans several fragments. The owner must receive it whole,
  // NUL-terminated and only once.
  const std::string offer = "v=0\n" + pattern(2500, 'a');
  ASSERT_TRUE(relay->relay.web_offer(key_id(), browser, 77, offer));
  net.run_for_ms(20);
  const tesk_event *ev = host->last(TESK_EV_WEB_SIGNAL);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->reason, TESK_WEB_OFFER);
  EXPECT_EQ(ev->session_id, 77u);
  EXPECT_EQ(ev->server_index, 0);
  tesk_web_signal got;
  ASSERT_TRUE(next(&got));
  EXPECT_EQ(got.kind, TESK_WEB_OFFER);
  EXPECT_TRUE(tesk_rv_endpoint_equal(&got.endpoint, &browser));
  ASSERT_EQ(got.length, offer.size());
  EXPECT_EQ(std::string(got.text, got.length), offer);
  EXPECT_EQ(got.text[got.length], '\0');
  EXPECT_FALSE(next(&got));

  const std::string answer = pattern(1500, 'A');
  ASSERT_EQ(send(TESK_WEB_ANSWER, 77, answer), 0);
  // An outgoing candidate travels as label, newline, text, as back[1] shows. Incoming candidates
  // are split at the first newline the same way.
  ASSERT_EQ(send(TESK_WEB_CANDIDATE, 77, "candidate:1 1 udp 1 0.0.0.9 1 typ host", "0"), 0);
  auto back = relay->relay.take_web();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].type, TESK_PKT_WEB_ANSWER);
  EXPECT_EQ(back[0].text, answer);
  EXPECT_EQ(back[1].type, TESK_PKT_WEB_CANDIDATE);
  EXPECT_EQ(back[1].text, "0\ncandidate:1 1 udp 1 0.0.0.9 1 typ host");

  ASSERT_TRUE(relay->relay.web_send(TESK_PKT_WEB_CANDIDATE, 77, "audio\ncandidate:2"));
  net.run_for_ms(20);
  ASSERT_TRUE(next(&got));
  EXPECT_EQ(got.kind, TESK_WEB_CANDIDATE);
  EXPECT_STREQ(got.label, "audio");
  EXPECT_EQ(std::string(got.text, got.length), "candidate:2");

  // A repeated offer after the answer gets the answer again, not a second offer.
  inject(TESK_PKT_WEB_OFFER, 77, offer);
  EXPECT_FALSE(next(&got));
  back = relay->relay.take_web();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text, answer);

  // The owner's close with an over-long reason goes out empty and ends the session.
  ASSERT_EQ(send(TESK_WEB_CLOSE, 77, std::string(1001, 'r')), 0);
  back = relay->relay.take_web();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].type, TESK_PKT_WEB_CLOSE);
  EXPECT_EQ(back[0].text, "");
  // The close ended session 77, so further sends for it fail.
  EXPECT_EQ(send(TESK_WEB_CANDIDATE, 77, "x", "0"), -1);
}

TEST_F(ConnWeb, MalformedOrMisaddressedFragmentsQueueNothing) {
  uint8_t other[16];
  memset(other, 0x5a, sizeof other);
  inject(TESK_PKT_WEB_OFFER, 1, "v=0", other);                          // another host's key id
  inject(TESK_PKT_WEB_CANDIDATE, 2, "0\ncandidate");                   // before any offer
  inject(TESK_PKT_WEB_OFFER, 3, "v=0", nullptr, "another-network-key");  // wrong key
  inject(TESK_PKT_WEB_OFFER, 4, std::string("v=0\xff\xfe", 5));        // not UTF-8
  inject(TESK_PKT_WEB_OFFER, 5, std::string("v=0\x01", 4));            // control character
  inject(TESK_PKT_WEB_OFFER, 0, "v=0");                                 // session 0
  EXPECT_EQ(host->count(TESK_EV_WEB_SIGNAL), 0);
  tesk_web_signal got;
  EXPECT_FALSE(next(&got));
  EXPECT_TRUE(std::any_of(host->log.begin(), host->log.end(),
                          [](const std::string &l) { return l.find("not text") != std::string::npos; }));

  // With an offer open, malformed candidates are still refused.
  inject(TESK_PKT_WEB_OFFER, 9, "v=0");
  ASSERT_TRUE(next(&got));
  const struct {
    const char *what;
    std::string text;
  } candidates[] = {
      {"no newline", "candidate"},
      {"64-byte label", std::string(64, 'l') + "\ncandidate"},
      {"control in label", std::string("a\x02\ncandidate")},
      {"bad UTF-8 data", std::string("a\n\xc3\x28")},
  };
  for (const auto &c : candidates) {
    SCOPED_TRACE(c.what);
    inject(TESK_PKT_WEB_CANDIDATE, 9, c.text);
    EXPECT_FALSE(next(&got));
  }
  // A 63-byte label is accepted where 64 was refused.
  inject(TESK_PKT_WEB_CANDIDATE, 9, std::string(63, 'l') + "\nok");
  ASSERT_TRUE(next(&got));
  EXPECT_EQ(strlen(got.label), 63u);
}

TEST_F(ConnWeb, OwnerMessagesAreCheckedBeforeTheyLeave) {
  ASSERT_TRUE(relay->relay.web_offer(key_id(), browser, 5, "v=0"));
  net.run_for_ms(20);
  tesk_web_signal got;
  ASSERT_TRUE(next(&got));
  EXPECT_EQ(send(TESK_WEB_ANSWER, 6, "v=0"), -1);                       // unknown session
  EXPECT_EQ(send(TESK_WEB_ANSWER, 5, std::string("v\x01", 2)), -1);     // not text
  EXPECT_EQ(send(TESK_WEB_CANDIDATE, 5, "c", "a\nb"), -1);              // newline in the label
  EXPECT_EQ(send(TESK_WEB_CANDIDATE, 5, std::string(16000, 'c'), "0"), -1);  // too long joined
  EXPECT_EQ(send(9, 5, "v=0"), -1);
  EXPECT_EQ(send(TESK_WEB_ANSWER, 5, std::string(16001, 'a')), -1);
  memset(sig.get(), 0, sizeof *sig);
  sig->kind = TESK_WEB_CANDIDATE;
  sig->session = 5;
  memset(sig->label, 'x', sizeof sig->label);  // no NUL within 64 bytes
  EXPECT_EQ(tesk_host_web_signal_send(host->obj, 0, sig.get()), -1);
  EXPECT_TRUE(relay->relay.take_web().empty());
  // A length of 0 means up to the NUL.
  memset(sig.get(), 0, sizeof *sig);
  sig->kind = TESK_WEB_ANSWER;
  sig->session = 5;
  strcpy(sig->text, "v=0 answer");
  ASSERT_EQ(tesk_host_web_signal_send(host->obj, 0, sig.get()), 0);
  net.run_for_ms(20);
  auto back = relay->relay.take_web();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text, "v=0 answer");
}

TEST_F(ConnWeb, FullQueueDropsTheNinthAndSessionsExpire) {
  // One offer and eight candidates make nine messages while the owner reads none. Eight events are
  // raised, and the ninth message is dropped with a log line.
  inject(TESK_PKT_WEB_OFFER, 5, "v=0");
  for (int i = 0; i < 8; ++i) inject(TESK_PKT_WEB_CANDIDATE, 5, "0\ncandidate " + std::to_string(i));
  EXPECT_EQ(host->count(TESK_EV_WEB_SIGNAL), 8);
  EXPECT_TRUE(std::any_of(host->log.begin(), host->log.end(),
                          [](const std::string &l) { return l.find("signal queue full") != std::string::npos; }));
  tesk_web_signal got;
  int n = 0;
  while (next(&got)) ++n;
  EXPECT_EQ(n, 8);

  // Unanswered for 30 s: the session is gone.
  net.run_for_ms(31000);
  EXPECT_EQ(send(TESK_WEB_ANSWER, 5, "v=0"), -1);

  // A new relay list drops web sessions and queued messages.
  inject(TESK_PKT_WEB_OFFER, 6, "v=0");
  // Setting an identical relay configuration still clears the offer injected just above.
  tesk_relay_config same = relays(network_key);
  tesk_host_set_relay(host->obj, &same);
  EXPECT_FALSE(next(&got));
  EXPECT_EQ(send(TESK_WEB_ANSWER, 6, "v=0"), -1);
}

}  // namespace
}  // namespace zz_test
