// Access passes at the connection objects: the viewer's checks at creation
// and the admission of pass holders by a host that takes passes only.
#include <cstring>

#include "core/conn_fixture.h"

namespace zz_test {
namespace {

// Adds a company signing key pair to the connection fixture, together with helpers that build
// signed passes and a host that accepts passes from that company.
class ConnPass : public ConnFixture {
 protected:
  uint8_t company_secret[64];
  uint8_t company_public[32];

  // The seed is fixed, so every test derives the same company key pair; the stranger key in the
  // host test uses a different seed and so differs from it.
  void SetUp() override {
    uint8_t seed[32];
    memset(seed, 7, sizeof seed);
    tesk_pass_keypair_from_seed(company_secret, company_public, seed);
  }

  // Fills a pass for device_key that is valid from not_before to not_after. It signs with signer
  // when one is given and with company_secret otherwise, then trims the TESK_PASS_MAX buffer to
  // the length tesk_pass_sign returns. A returned length of zero leaves an empty vector, which the
  // first test asserts against.
  std::vector<uint8_t> pass_for(const uint8_t device_key[32], uint64_t not_before, uint64_t not_after,
                                const uint8_t *signer = nullptr) {
    tesk_pass p{};
    memcpy(p.device_key, device_key, 32);
    p.not_before = not_before;
    p.not_after = not_after;
    snprintf(p.name, sizeof p.name, "Pat Holder");
    snprintf(p.contact, sizeof p.contact, "pat@example.com");
    std::vector<uint8_t> out(TESK_PASS_MAX);
    out.resize(tesk_pass_sign(&p, signer ? signer : company_secret, out.data(), out.size()));
    return out;
  }

  // The host lists exactly one company key, the public half of the fixture's pair. Passes signed
  // with company_secret are therefore known to it, and those signed by any other key are not.
  void make_enterprise_host() {
    make_host([this](tesk_host_config &c) {
      c.company_key_count = 1;
      memcpy(c.company_keys[0], company_public, 32);
    });
  }
};

TEST_F(ConnPass, TheViewerRefusesAPassItCannotUse) {
  const uint64_t now = tesk_unix_time();
  // The window runs from 60 s before now to an hour after, so the pass is current when the client
  // checks it.
  std::vector<uint8_t> good = pass_for(viewer_id.public_key, now - 60, now + 3600);
  ASSERT_FALSE(good.empty());
  tesk_keypair other = make_keypair();
  std::vector<uint8_t> foreign = pass_for(other.public_key, now - 60, now + 3600);
  std::vector<uint8_t> too_long(381, 0);
  std::vector<uint8_t> garbled = good;
  // Flipping every bit of the first byte makes the pass unreadable while keeping a plausible
  // length.
  garbled[0] ^= 0xFF;
  struct Case {
    const char *name;
    const std::vector<uint8_t> *pass;
    bool host_key;
    const char *line;  // null: created
  } cases[] = {
      {"381 bytes", &too_long, true, "cannot connect: the access pass is malformed"},
      {"not a pass", &garbled, true, "cannot connect: the access pass is malformed"},
      {"another device's pass", &foreign, true, "cannot connect: the access pass was issued for another device"},
      {"no host key", &good, false, "cannot connect: an access pass needs the host's key"},
      {"a usable pass", &good, true, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    tesk_client_config cfg{};
    cfg.identity = viewer_id;
    cfg.send = [](void *, const tesk_rv_endpoint *, const uint8_t *, size_t) {};
    // Each log line is appended to the vector passed as user, so lines holds exactly what
    // tesk_client_create logged.
    cfg.log = [](void *u, const char *l) { static_cast<std::vector<std::string> *>(u)->emplace_back(l); };
    cfg.user = &lines;
    cfg.has_host_key = c.host_key;
    // The host key is copied in every case, so in the "no host key" case only has_host_key
    // differs.
    memcpy(cfg.host_key, host_id.public_key, 32);
    cfg.access_pass = c.pass->data();
    cfg.access_pass_len = c.pass->size();
    // Set in every case, so a usable pass is seen through the single warning line it produces
    // rather than through an empty log.
    cfg.allow_approval = 1;
    tesk_client *client = tesk_client_create(&cfg);
    if (c.line) {
      EXPECT_EQ(client, nullptr);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    } else {
      EXPECT_NE(client, nullptr);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "allow_approval is ignored with an access pass");
    }
    tesk_client_destroy(client);
  }
}

TEST_F(ConnPass, APassesOnlyHostAdmitsOnlyValidPasses) {
  const uint64_t now = tesk_unix_time();
  uint8_t seed[32];
  memset(seed, 9, sizeof seed);
  uint8_t stranger_secret[64], stranger_public[32];
  // Passes signed with this key come from a company the enterprise host does not list, which gives
  // TESK_REJECT_PASS_NOT_HERE.
  tesk_pass_keypair_from_seed(stranger_secret, stranger_public, seed);
  struct Case {
    const char *name;
    std::vector<uint8_t> pass;  // empty: a plain hello
    int reject;                 // 0: answered
  } cases[] = {
      {"plain hello", {}, TESK_REJECT_PASS_REQUIRED},
      {"unknown company", pass_for(viewer_id.public_key, now - 60, now + 3600, stranger_secret),
       TESK_REJECT_PASS_NOT_HERE},
      {"expired", pass_for(viewer_id.public_key, now - 7200, now - 3600), TESK_REJECT_PASS_NOT_NOW},
      {"valid", pass_for(viewer_id.public_key, now - 60, now + 3600), 0},
  };
  make_enterprise_host();
  tesk_host_access_set_available(host->obj, 1);  // the valid pass's request then waits for the user
  int answers = 0;
  net.tap = [&](const Datagram &d) {
    // Counts only handshake responses sent by the host, reading byte 2 as the packet type, as the
    // relay fixture's Seen::type does.
    answers += d.from_node == host->id && d.data[2] == TESK_PKT_HS_RESP;
    return true;
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh viewer, and the host's events are cleared so the counts below belong
    // to this case only.
    viewer.reset();
    host->events.clear();
    answers = 0;
    make_viewer(false, [&](tesk_client_config &cfg) {
      // An empty pass is sent as a null pointer with length 0, which is a plain hello.
      cfg.access_pass = c.pass.empty() ? nullptr : c.pass.data();
      cfg.access_pass_len = c.pass.size();
    });
    tesk_client_connect(viewer->obj);
    net.run_for_ms(600);
    if (c.reject) {
      ASSERT_GE(viewer->count(TESK_EV_REJECTED), 1);
      EXPECT_EQ(viewer->last(TESK_EV_REJECTED)->reason, c.reject);
      // A rejected hello must not get any handshake response from the host.
      EXPECT_EQ(answers, 0);
    } else {
      EXPECT_EQ(viewer->count(TESK_EV_REJECTED), 0);
      EXPECT_GE(answers, 1);
    }
    // A pass holder's session waits for the host's approval before it comes up.
    EXPECT_EQ(viewer->count(TESK_EV_SESSION_UP), 0);
    // Only the unknown-company and expired cases raise an event at the host. A plain hello refused
    // with PASS_REQUIRED and the valid pass do not.
    bool reported = c.reject == TESK_REJECT_PASS_NOT_HERE || c.reject == TESK_REJECT_PASS_NOT_NOW;
    EXPECT_EQ(host->count(TESK_EV_CLIENT_REJECTED) > 0, reported);
  }
}

}  // namespace
}  // namespace zz_test
