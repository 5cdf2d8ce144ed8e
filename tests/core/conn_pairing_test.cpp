// Pairing between a viewer and a host on the in-memory network: PIN and
// password exchanges, the guessed kind, attempt limits and lockouts, the full
// device list, approvals by the host's user and the password record.
#include <cstring>
#include <string>

#include "core/conn_fixture.h"

namespace zz_test {
namespace {

// Used both to build password records and as the secret the viewer sends.
constexpr char kPassword[] = "correct horse";

// A password record with small derivation parameters, so tests stay quick.
std::string small_record(const char *password, uint32_t memory_kib = 64, uint32_t passes = 1) {
  // Fixed salt bytes i*7+1, i.e. 1, 8, 15 … 106, so every record built here is repeatable.
  uint8_t salt[16];
  for (int i = 0; i < 16; ++i) salt[i] = uint8_t(i * 7 + 1);
  uint8_t hash[32];
  // Derives the 32-byte hash from the password, the salt and the given memory (KiB) and pass
  // count.
  EXPECT_EQ(tesk_password_derive(hash, password, salt, memory_kib, passes), 0);
  char salt_hex[33], hash_hex[65];
  tesk_hex_encode(salt_hex, salt, 16);
  tesk_hex_encode(hash_hex, hash, 32);
  // Record layout: label, 32 hex salt digits, memory in KiB, passes and 64 hex hash digits,
  // separated by single spaces. With the defaults the middle reads " 64 1 ".
  return "zavizuviru-pw1 " + std::string(salt_hex) + " " + std::to_string(memory_kib) + " " +
         std::to_string(passes) + " " + hash_hex;
}

// Hosts built with an optional password record and device list, and viewers that must pair before
// they can connect.
class ConnPairing : public ConnFixture {
 protected:
  // A host with no authorized device unless given: its PIN pairing starts open.
  void make_pairing_host(const std::string &record, std::vector<tesk_keypair> authorized = {},
                         const std::function<void(tesk_host_config &)> &adjust = nullptr) {
    // An empty record is passed as nullptr, so the host starts with no password.
    host = std::make_unique<HostNode>(net, host_id, authorized, adjust, record.empty() ? nullptr : record.c_str());
  }

  // A viewer that does not know the host's key yet.
  void make_new_viewer(const std::function<void(tesk_client_config &)> &adjust = nullptr) {
    // Drops any earlier viewer before the new one is made. The link and candidate match
    // make_viewer, but no host key is given.
    viewer.reset();
    viewer = std::make_unique<ClientNode>(net, viewer_id, nullptr, adjust);
    lan_link = net.link(viewer->id, viewer_lan, host->id, host_lan);
    ASSERT_EQ(tesk_client_add_candidate(viewer->obj, &host_lan, 0), 0);
  }

  tesk_pairing_status pairing_status() {
    tesk_pairing_status st;
    tesk_host_pairing_status(host->obj, &st);
    return st;
  }

  // The host's current PIN text. It is empty while PIN pairing is closed, as the random-source
  // test checks.
  std::string pin() { return pairing_status().pin; }

  // Runs one pairing to its end: the PAIRED event, or the failure's reason.
  int pair(const std::string &secret, int kind) {
    // Counts taken first, so events from earlier pairings in the same test are not mistaken for
    // this one's outcome.
    int before_ok = viewer->count(TESK_EV_PAIRED), before_fail = viewer->count(TESK_EV_PAIR_FAILED);
    EXPECT_EQ(tesk_client_pair(viewer->obj, secret.c_str(), kind), 0);
    net.run_until([&] {
      return viewer->count(TESK_EV_PAIRED) > before_ok || viewer->count(TESK_EV_PAIR_FAILED) > before_fail;
    }, 20000);
    // Gives 0 for a new PAIRED event, else the reason of the new PAIR_FAILED event, else -1 if
    // neither arrived within 20 s.
    if (viewer->count(TESK_EV_PAIRED) > before_ok) return 0;
    if (viewer->count(TESK_EV_PAIR_FAILED) > before_fail) return viewer->last(TESK_EV_PAIR_FAILED)->reason;
    return -1;
  }

  // Exports the host's device list and looks for the viewer's public key. A non-negative index
  // means it is listed.
  bool host_lists_viewer() {
    tesk_client_list list;
    tesk_host_export_clients(host->obj, &list);
    return tesk_client_list_find(&list, viewer_id.public_key) >= 0;
  }
};

// A host with no authorized devices opens PIN pairing by itself. Kind 0 leaves the kind for the
// viewer to choose, and it ends as PIN here.
TEST_F(ConnPairing, PinPairingStoresBothSidesAndTheNextSessionUsesThePairedKeys) {
  make_pairing_host("");
  make_new_viewer();
  ASSERT_EQ(pairing_status().pin_open, 1);
  std::string the_pin = pin();
  ASSERT_EQ(the_pin.size(), 6u);

  ASSERT_EQ(pair(the_pin, 0), 0);
  const tesk_event *paired = viewer->last(TESK_EV_PAIRED);
  EXPECT_EQ(paired->kind, TESK_PAIR_PIN);
  EXPECT_EQ(memcmp(paired->key, host_id.public_key, 32), 0);
  EXPECT_STREQ(paired->name, "host");
  ASSERT_EQ(host->count(TESK_EV_CLIENT_PAIRED), 1);
  EXPECT_EQ(memcmp(host->last(TESK_EV_CLIENT_PAIRED)->key, viewer_id.public_key, 32), 0);
  EXPECT_STREQ(host->last(TESK_EV_CLIENT_PAIRED)->name, "viewer");
  EXPECT_TRUE(host_lists_viewer());
  EXPECT_EQ(pairing_status().pin_open, 0);  // a PIN serves one pairing
  EXPECT_EQ(host->count(TESK_EV_PAIRING_CLOSED), 1);

  // The viewer connects at once, with the key it learnt, and the host admits it.
  ASSERT_TRUE(session_up(*viewer));
  // An application datagram of type 20 and 40 bytes. The host's session info for it must carry the
  // viewer's key.
  ASSERT_TRUE(viewer->send_app(first_session(*viewer), 20, 40));
  net.run_for_ms(20);
  ASSERT_EQ(host->received.size(), 1u);
  tesk_session_info info;
  ASSERT_EQ(tesk_host_session_info_get(host->obj, host->received[0].session, &info), 0);
  EXPECT_EQ(memcmp(info.device_key, viewer_id.public_key, 32), 0);
}

// Each case sets whether a PIN is open and a password set, the secret and the kind asked (0 lets
// the viewer choose). It expects the result, the kind the viewer ends with and byte 3 of the last
// PAIR_INIT. That byte is 0 for PIN and 1 for password in these cases, and -1 means none was sent.
// Where NOT_PAIRING comes with -1, the viewer gave up before sending any PAIR_INIT.
TEST_F(ConnPairing, KindsSecretsAndTheirOutcomes) {
  struct Case {
    const char *name;
    bool pin_open;
    bool password;
    const char *secret;  // "PIN" for the host's current PIN
    int kind;
    int result;     // 0 paired, else the failure reason
    int used_kind;  // the kind the viewer ended with
    int init_flags; // of the last PAIR_INIT sent; -1 none
  } cases[] = {
      {"PIN", true, false, "PIN", TESK_PAIR_PIN, 0, TESK_PAIR_PIN, 0},
      {"password", false, true, kPassword, TESK_PAIR_PASSWORD, 0, TESK_PAIR_PASSWORD, 1},
      {"password guessed", true, true, kPassword, 0, 0, TESK_PAIR_PASSWORD, 1},
      {"six digits taken as the password", false, true, "424242", 0, 0, TESK_PAIR_PASSWORD, 1},
      {"six digits as an explicit PIN", false, true, "424242", TESK_PAIR_PIN, TESK_PAIR_FAIL_NOT_PAIRING,
       TESK_PAIR_PIN, -1},
      {"wrong PIN", true, false, "000000", TESK_PAIR_PIN, TESK_PAIR_FAIL_WRONG_SECRET, TESK_PAIR_PIN, 0},
      {"wrong password", false, true, "wrong horse", TESK_PAIR_PASSWORD, TESK_PAIR_FAIL_WRONG_SECRET,
       TESK_PAIR_PASSWORD, 1},
      {"wrong guessed PIN retried as the password", true, true, "000000", 0, TESK_PAIR_FAIL_WRONG_SECRET,
       TESK_PAIR_PASSWORD, 1},
      {"password without one set", true, false, kPassword, 0, TESK_PAIR_FAIL_NOT_PAIRING, TESK_PAIR_PASSWORD, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    viewer.reset();
    host.reset();
    // Each case gets a fresh host that already has another authorized device, so PIN pairing stays
    // closed unless opened below. For the six-digit cases the record is built from "424242", so
    // those digits are the real password.
    make_pairing_host(c.password ? small_record(c.secret == std::string("424242") ? "424242" : kPassword) : "",
                      {make_keypair()});
    if (c.pin_open) tesk_host_pairing_open(host->obj, 0);
    make_new_viewer();
    std::string secret = std::string(c.secret) == "PIN" ? pin() : c.secret;
    // Keeps the "wrong" PIN wrong if the host happened to draw 000000.
    if (secret == "000000" && pin() == "000000") secret = "000001";
    int inits = 0, last_flags = -1;
    // Counts PAIR_INITs from the viewer and keeps byte 3 of the latest one.
    net.tap = [&](const Datagram &d) {
      if (d.from_node == viewer->id && d.data[2] == TESK_PKT_PAIR_INIT) {
        ++inits;
        last_flags = d.data[3];
      }
      return true;
    };
    EXPECT_EQ(pair(secret, c.kind), c.result);
    EXPECT_EQ(last_flags, c.init_flags);
    const tesk_event *ev = c.result ? viewer->last(TESK_EV_PAIR_FAILED) : viewer->last(TESK_EV_PAIRED);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->kind, c.used_kind);
    EXPECT_EQ(host_lists_viewer(), c.result == 0);
    // The tap captures this iteration's locals, so it is cleared before they go out of scope.
    net.tap = nullptr;
  }
}

// With three attempts allowed and a 300 s password lockout, three wrong secrets lock that kind.
// Even the right secret then fails as LOCKED, and the right secret pairs once 300 s have passed.
TEST_F(ConnPairing, AttemptLimitsLockBothKindsUntilTheLockoutEnds) {
  struct Case {
    int kind;
    const char *wrong;
  } cases[] = {{TESK_PAIR_PIN, nullptr}, {TESK_PAIR_PASSWORD, "wrong horse"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    viewer.reset();
    host.reset();
    make_pairing_host(c.kind == TESK_PAIR_PASSWORD ? small_record(kPassword) : "", {make_keypair()},
                      [](tesk_host_config &cfg) {
                        cfg.pin_attempts = 3;
                        cfg.password_attempts = 3;
                        cfg.password_lockout_s = 300;
                      });
    tesk_host_pairing_open(host->obj, 3600);
    make_new_viewer();
    const std::string first_pin = pin();
    // A wrong PIN that cannot equal the one drawn.
    const std::string wrong = c.wrong ? c.wrong : (first_pin == "111111" ? "222222" : "111111");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(pair(wrong, c.kind), TESK_PAIR_FAIL_WRONG_SECRET);
      net.run_for_ms(1100);  // password attempts are taken at most once a second
    }
    // The last allowed attempt is never confirmed: the host locks when it gives up on it.
    net.run_for_ms(10000);
    // For PIN, the lock also draws a new PIN: one NEW_PIN event and a different value.
    tesk_pairing_status st = pairing_status();
    if (c.kind == TESK_PAIR_PIN) {
      EXPECT_EQ(st.pin_locked, 1);
      EXPECT_EQ(host->count(TESK_EV_NEW_PIN), 1);
      EXPECT_NE(pin(), first_pin);
    } else {
      EXPECT_EQ(st.password_locked, 1);
    }
    const std::string right = c.kind == TESK_PAIR_PIN ? pin() : kPassword;
    EXPECT_EQ(pair(right, c.kind), TESK_PAIR_FAIL_LOCKED);

    // After the 300 s wait, both pin_locked and password_locked read 0, whichever kind was locked.
    net.run_for_ms(300 * 1000);
    st = pairing_status();
    EXPECT_EQ(st.pin_locked, 0);
    EXPECT_EQ(st.password_locked, 0);
    EXPECT_EQ(pair(c.kind == TESK_PAIR_PIN ? pin() : kPassword, c.kind), 0);
    EXPECT_TRUE(host_lists_viewer());
  }
}

// A PIN needs the random source: when it fails, PIN pairing stays closed rather
// than offering a PIN anyone could guess (all zeros) or keeping a stale one.
TEST_F(ConnPairing, AFailedRandomSourceLeavesPinPairingClosedInsteadOfOfferingAFixedPin) {
  // Where the random source fails: while a device-less host starts, while the user opens pairing,
  // or while the host draws a new PIN after a lockout.
  enum When { kAtStart, kAtOpen, kAtLockout };
  struct Case {
    const char *name;
    When when;
  } cases[] = {{"host starting without devices", kAtStart},
               {"pairing opened by the user", kAtOpen},
               {"new PIN after a lockout", kAtLockout}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    viewer.reset();
    host.reset();
    std::string old_pin;
    if (c.when == kAtStart) {
      // The failure covers only the host's construction. The viewer is made with a working source.
      random.set_failing(true);
      make_pairing_host("");
      random.set_failing(false);
      make_new_viewer();
    } else {
      // One PIN attempt, and an existing device so pairing opens only on request.
      make_pairing_host("", {make_keypair()}, [](tesk_host_config &cfg) { cfg.pin_attempts = 1; });
      ASSERT_EQ(tesk_host_pairing_open(host->obj, 3600), 0);
      old_pin = pin();
      make_new_viewer();
      if (c.when == kAtOpen) {
        random.set_failing(true);
        // Opening again while the source fails returns -1.
        EXPECT_EQ(tesk_host_pairing_open(host->obj, 3600), -1);
        random.set_failing(false);
      } else {
        // A wrong PIN uses up the one attempt; the host locks when it gives up
        // waiting for its confirmation, and then cannot draw the new PIN.
        EXPECT_EQ(pair(old_pin == "000001" ? "000002" : "000001", TESK_PAIR_PIN), TESK_PAIR_FAIL_WRONG_SECRET);
        // The source fails only during the 11 s in which the host gives up on the unconfirmed
        // attempt and locks. So no NEW_PIN event follows.
        random.set_failing(true);
        net.run_for_ms(11000);
        random.set_failing(false);
        EXPECT_EQ(pairing_status().pin_locked, 1);
        EXPECT_EQ(host->count(TESK_EV_NEW_PIN), 0);
        net.run_for_ms(600 * 1000);  // past the lockout
      }
      // In both later cases, exactly one PAIRING_CLOSED event.
      net.run_for_ms(10);
      EXPECT_EQ(host->count(TESK_EV_PAIRING_CLOSED), 1);
    }
    const tesk_pairing_status st = pairing_status();
    // Closed, with an empty PIN, in every case.
    EXPECT_EQ(st.pin_open, 0);
    EXPECT_STREQ(st.pin, "");
    // Neither all zeros nor the earlier PIN pairs; each gives NOT_PAIRING. old_pin is empty in the
    // start case, so only "000000" is tried there. The 1100 ms gap keeps each attempt about a
    // second apart, as in the lockout test.
    for (const std::string &guess : {std::string("000000"), old_pin}) {
      if (guess.empty()) continue;
      net.run_for_ms(1100);
      EXPECT_EQ(pair(guess, TESK_PAIR_PIN), TESK_PAIR_FAIL_NOT_PAIRING) << guess;
    }
    EXPECT_FALSE(host_lists_viewer());

    // A working source opens it again with a PIN of its own.
    ASSERT_EQ(tesk_host_pairing_open(host->obj, 60), 0);
    EXPECT_EQ(pair(pin(), TESK_PAIR_PIN), 0);
  }
}

// After a second open, the first PIN gives WRONG_SECRET and only the newest one pairs. The test is
// skipped if both draws gave the same PIN.
TEST_F(ConnPairing, TheOldPinNoLongerPairsAfterANewOneWasDrawn) {
  make_pairing_host("", {make_keypair()});
  tesk_host_pairing_open(host->obj, 60);
  const std::string old_pin = pin();
  tesk_host_pairing_open(host->obj, 60);
  make_new_viewer();
  if (pin() == old_pin) GTEST_SKIP() << "the same PIN was drawn twice";
  EXPECT_EQ(pair(old_pin, TESK_PAIR_PIN), TESK_PAIR_FAIL_WRONG_SECRET);
  EXPECT_EQ(pair(pin(), TESK_PAIR_PIN), 0);
}

// With TESK_HOST_MAX_CLIENTS devices stored, both a PIN and a password attempt fail as
// NOT_PAIRING. No PAIR_CONFIRM or PAIR_DONE crosses the network and nothing is added to the list.
TEST_F(ConnPairing, AFullDeviceListRefusesAtTheStartAndStoresNothing) {
  std::vector<tesk_keypair> devices;
  for (int i = 0; i < TESK_HOST_MAX_CLIENTS; ++i) devices.push_back(make_keypair());
  make_pairing_host(small_record(kPassword), devices);
  tesk_host_pairing_open(host->obj, 0);
  make_new_viewer();
  int confirms = 0;
  net.tap = [&](const Datagram &d) {
    confirms += d.data[2] == TESK_PKT_PAIR_CONFIRM || d.data[2] == TESK_PKT_PAIR_DONE;
    return true;
  };
  // The 1100 ms wait after this keeps the password attempt about a second after it.
  EXPECT_EQ(pair(pin(), TESK_PAIR_PIN), TESK_PAIR_FAIL_NOT_PAIRING);
  net.run_for_ms(1100);
  EXPECT_EQ(pair(kPassword, TESK_PAIR_PASSWORD), TESK_PAIR_FAIL_NOT_PAIRING);
  EXPECT_EQ(confirms, 0);
  EXPECT_EQ(host->count(TESK_EV_CLIENT_PAIRED), 0);
  EXPECT_FALSE(host_lists_viewer());

  // Removing one device makes room again.
  ASSERT_EQ(tesk_host_remove_client(host->obj, devices[3].public_key), 0);
  // After one device is removed, the same open PIN pairs.
  EXPECT_EQ(pair(pin(), TESK_PAIR_PIN), 0);
  EXPECT_TRUE(host_lists_viewer());
}

// With the link down the failure is NO_ANSWER and the log says no host answered. With the link up
// but every PAIR_RESP dropped, the reason is the same and the log says the host stopped answering.
TEST_F(ConnPairing, NoAnswerEndsPairingWithItsReason) {
  make_pairing_host("");
  make_new_viewer();
  net.set_up(lan_link, false);
  EXPECT_EQ(pair(pin(), 0), TESK_PAIR_FAIL_NO_ANSWER);
  EXPECT_EQ(viewer->log.back(), "pairing failed: no host answered");

  // The host answers the query but nothing after it.
  net.set_up(lan_link, true);
  net.tap = [&](const Datagram &d) { return d.data[2] != TESK_PKT_PAIR_RESP; };
  EXPECT_EQ(pair(pin(), 0), TESK_PAIR_FAIL_NO_ANSWER);
  EXPECT_EQ(viewer->log.back(), "pairing failed: the host stopped answering");
}

// Only the unchanged record (64 KiB, 15 passes) sets a password; each altered one is refused with
// the unreadable-record log line. The label is 14 characters, so index 13 is its last character
// and index 15 is the first salt digit. The erase leaves 31 salt digits and the insert puts two
// spaces before the salt.
TEST_F(ConnPairing, PasswordRecordsAreReadStrictly) {
  const std::string good = small_record(kPassword, 64, 15);
  std::string seventeen = good;
  // The hex fields hold no spaces, so " 15 " can only match the passes field.
  seventeen.replace(seventeen.find(" 15 "), 4, " 17 ");
  std::string short_salt = good;
  short_salt.erase(15, 1);
  std::string label = good;
  label[13] = '2';
  std::string two_spaces = good;
  two_spaces.insert(15, " ");
  struct Case {
    const char *name;
    std::string record;
    int set;
  } cases[] = {
      {"15 passes", good, 1},
      {"17 passes", seventeen, 0},
      {"31-digit salt", short_salt, 0},
      {"other label", label, 0},
      {"two spaces", two_spaces, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host.reset();
    make_pairing_host(c.record);
    EXPECT_EQ(pairing_status().password_set, c.set);
    bool unreadable = false;
    // Exact match on the whole log line.
    for (const auto &line : host->log) unreadable |= line == "stored password is unreadable; password pairing is off";
    EXPECT_EQ(unreadable, c.set == 0);
  }
}

TEST_F(ConnPairing, ANewPasswordWritesItsRecordAndNeverLogsIt) {
  make_pairing_host("");
  // A buffer of exactly TESK_PASSWORD_RECORD_MIN is enough. One byte less, or an empty password,
  // returns -1.
  char record[TESK_PASSWORD_RECORD_MIN];
  char small[TESK_PASSWORD_RECORD_MIN - 1];
  EXPECT_EQ(tesk_host_set_password(host->obj, kPassword, small, sizeof small), -1);
  EXPECT_EQ(tesk_host_set_password(host->obj, "", record, sizeof record), -1);
  ASSERT_EQ(tesk_host_set_password(host->obj, kPassword, record, sizeof record), 0);
  std::string text = record;
  // 14 label + 32 salt + 5 digits (65536 KiB) + 1 digit (3 passes) + 64 hash + four separating
  // spaces = 120 characters.
  ASSERT_EQ(text.size(), 14u + 1 + 32 + 1 + 5 + 1 + 1 + 1 + 64);
  EXPECT_EQ(text.rfind("zavizuviru-pw1 ", 0), 0u);
  EXPECT_NE(text.find(" 65536 3 "), std::string::npos);
  // The record's last 64 characters are the hash. Neither it nor the password may appear in any
  // log line.
  const std::string hash_hex = text.substr(text.size() - 64);
  for (const auto &line : host->log) {
    EXPECT_EQ(line.find(hash_hex), std::string::npos);
    EXPECT_EQ(line.find(kPassword), std::string::npos);
  }
  // The record loads again and takes the same password.
  host.reset();
  // The written record loads in a new host and accepts the same password.
  make_pairing_host(text);
  make_new_viewer();
  EXPECT_EQ(pairing_status().password_set, 1);
  EXPECT_EQ(pair(kPassword, TESK_PAIR_PASSWORD), 0);
}

// The host has approvals on and waits 20 s. The viewer knows the host's key but is not authorized;
// it may ask for approval and waits 10 s.
class ConnApproval : public ConnPairing {
 protected:
  void make_approval_pair() {
    make_pairing_host("", {make_keypair()}, [](tesk_host_config &cfg) {
      cfg.approval_on = 1;
      cfg.approval_wait_ms = 20000;
    });
    make_viewer(false, [](tesk_client_config &cfg) {
      cfg.allow_approval = 1;
      cfg.approval_wait_ms = 10000;
    });
  }

  // True once the host has raised an approval request and the viewer has reported that it is
  // waiting, each within 3 s.
  bool wait_for_request() {
    return net.run_until([&] { return host->count(TESK_EV_APPROVAL_REQUEST) >= 1; }, 3000) &&
           net.run_until([&] { return viewer->count(TESK_EV_APPROVAL_WAIT) >= 1; }, 3000);
  }
};

TEST_F(ConnApproval, TheHostsUserAllowsTheDeviceWhichThenConnects) {
  make_approval_pair();
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(wait_for_request());
  // The viewer keeps asking for 3 s, yet the host still shows a single request.
  net.run_for_ms(3000);  // the device keeps asking: one request stays pending
  EXPECT_EQ(host->count(TESK_EV_APPROVAL_REQUEST), 1);
  EXPECT_STREQ(host->last(TESK_EV_APPROVAL_REQUEST)->name, "viewer");

  ASSERT_EQ(tesk_host_approve(host->obj, viewer_id.public_key, 1), 0);
  // A second approval for the same key returns -1.
  EXPECT_EQ(tesk_host_approve(host->obj, viewer_id.public_key, 1), -1);
  ASSERT_TRUE(session_up(*viewer));
  const tesk_event *paired = viewer->last(TESK_EV_PAIRED);
  ASSERT_NE(paired, nullptr);
  EXPECT_EQ(paired->kind, TESK_PAIR_APPROVAL);
  EXPECT_EQ(paired->reason, 1);
  EXPECT_TRUE(host_lists_viewer());
  EXPECT_EQ(host->last(TESK_EV_CLIENT_PAIRED)->kind, TESK_PAIR_APPROVAL);
}

// A denial gives DENIED. Asking again within the minute is refused at once with no new request on
// the host. After 61 s a new request appears.
TEST_F(ConnApproval, ADeniedDeviceIsRefusedForAMinute) {
  make_approval_pair();
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(wait_for_request());
  ASSERT_EQ(tesk_host_approve(host->obj, viewer_id.public_key, 0), 0);
  ASSERT_TRUE(net.run_until([&] { return viewer->count(TESK_EV_PAIR_FAILED) >= 1; }, 2000));
  EXPECT_EQ(viewer->last(TESK_EV_PAIR_FAILED)->reason, TESK_PAIR_FAIL_DENIED);

  // Asking again within the minute: refused at once, no new request.
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(net.run_until([&] { return viewer->count(TESK_EV_PAIR_FAILED) >= 2; }, 2000));
  EXPECT_EQ(viewer->last(TESK_EV_PAIR_FAILED)->reason, TESK_PAIR_FAIL_DENIED);
  EXPECT_EQ(host->count(TESK_EV_APPROVAL_REQUEST), 1);

  net.run_for_ms(61000);
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  EXPECT_TRUE(net.run_until([&] { return host->count(TESK_EV_APPROVAL_REQUEST) >= 2; }, 3000));
}

// With no answer, the viewer fails as UNANSWERED after its 10 s wait. The host then ends the
// request within 7 s, and the device is not stored.
TEST_F(ConnApproval, UnansweredAndWithdrawnRequestsEnd) {
  make_approval_pair();
  ASSERT_EQ(tesk_client_connect(viewer->obj), 0);
  ASSERT_TRUE(wait_for_request());
  // Nobody answers: the viewer gives up after its wait, the host ends the request.
  ASSERT_TRUE(net.run_until([&] { return viewer->count(TESK_EV_PAIR_FAILED) >= 1; }, 25000));
  EXPECT_EQ(viewer->last(TESK_EV_PAIR_FAILED)->reason, TESK_PAIR_FAIL_UNANSWERED);
  ASSERT_TRUE(net.run_until([&] { return host->count(TESK_EV_APPROVAL_ENDED) >= 1; }, 7000));
  EXPECT_EQ(host->last(TESK_EV_APPROVAL_ENDED)->reason, 1);  // withdrawn: the device stopped asking
  EXPECT_FALSE(host_lists_viewer());
}

}  // namespace
}  // namespace zz_test
