// known-hosts.txt bookkeeping: loads, saves, put/remove/note under the lock, a
// file that cannot be read is never replaced, a malformed one is kept aside;
// and the paired-host keys of client.ini (addresses, last host, old PINs).
#include <gtest/gtest.h>

#include "app/config/client_ini.h"
#include "app/config/known_hosts.h"
#include "app/config/settings.h"
#include "support/fakes.h"
#include "support/temp_home.h"
#include "system/log/client_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

using zz_test::exists;
using zz_test::read_all;
using zz_test::write_all;

// Every key byte is n, so host(5, "renamed") has the same key as host(5) and a put of it updates
// that entry. The name is the prefix followed by n in decimal, such as "h1".
tesk_known_host host(uint8_t n, const char *name = "h") {
  tesk_known_host h{};
  std::memset(h.key, n, sizeof h.key);
  std::snprintf(h.name, sizeof h.name, "%s%u", name, n);
  h.added = 1700000000;
  return h;
}

// The address bytes are stored in dotted order with family 4.
tesk_rv_endpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  tesk_rv_endpoint e{};
  e.family = 4;
  e.port = port;
  e.addr[0] = a, e.addr[1] = b, e.addr[2] = c, e.addr[3] = d;
  return e;
}

class KnownHosts : public ::testing::Test {
 protected:
  // Clears the client log state so log() sees only lines written by this test.
  void SetUp() override {
    client_log_reset_for_tests();
    client_ini_path();  // makes the folder
  }
  void TearDown() override { client_log_reset_for_tests(); }
  std::string path() { return home.config_dir() + "/known-hosts.txt"; }
  // A missing log reads as "", so a test can expect "" to mean nothing was logged.
  std::string log() { return exists(client_log_path()) ? read_all(client_log_path()) : ""; }
  bool logged_malformed() { return log().find("config: known-hosts.txt is malformed; ignoring it") != std::string::npos; }
  zz_test::TempHome home;
  // set_unix_time moves this clock per case, so last_connected can be checked exactly.
  zz_test::FakeClock clock{1000000, 1750000000};
};

TEST_F(KnownHosts, NoFileIsAnEmptyListAndTheFirstPutCreatesIt) {
  EXPECT_EQ(app_load_known_hosts().count, 0);
  EXPECT_EQ(log(), "");
  // why starts at Full, so seeing None proves a successful put writes it.
  KnownHostsFailure why = KnownHostsFailure::Full;
  ASSERT_TRUE(app_known_hosts_put(host(1), &why));
  EXPECT_EQ(why, KnownHostsFailure::None);
  // The config folder must be 0700, and every file in it 0600, including the log.
  EXPECT_EQ(zz_test::mode_of(home.config_dir()), 0700u);
  for (const auto &entry : std::filesystem::directory_iterator(home.config_dir()))
    EXPECT_EQ(zz_test::mode_of(entry.path().string()), 0600u) << entry.path();
  tesk_host_list list = app_load_known_hosts();
  ASSERT_EQ(list.count, 1);
  EXPECT_STREQ(list.entries[0].name, "h1");
}

TEST_F(KnownHosts, MalformedOrOversizedFilesAreKeptAsBadBeforeTheNextSave) {
  // An empty file and a wrong first line are logged as malformed. A file of kKnownHostsMaxRead
  // bytes also loads as an empty list, but without that log line.
  std::string oversized(kKnownHostsMaxRead, 'x');
  struct Case {
    const char *what;
    std::string bytes;
    bool logged;
  };
  const std::vector<Case> cases{
      {"empty", "", true}, {"wrong first line", "hosts-v0\n", true}, {"exactly 1 MiB", oversized, false}};
  const char *kept_as[] = {".bad", ".bad.1", ".bad.2"};  // a later copy never replaces an earlier one
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    ::unlink(client_log_path().c_str());
    client_log_reset_for_tests();
    write_all(path(), c.bytes);
    EXPECT_EQ(app_load_known_hosts().count, 0);
    EXPECT_EQ(logged_malformed(), c.logged);
    EXPECT_EQ(read_all(path()), c.bytes);  // a load changes nothing
    // The next put moves the unusable file aside, logs the name it got and writes a fresh list.
    // The list then loads with one host.
    ASSERT_TRUE(app_known_hosts_put(host(2)));
    EXPECT_NE(read_all(client_log_path()).find(std::string("the unusable known-hosts.txt kept as known-hosts.txt") +
                                               kept_as[i]),
              std::string::npos);
    EXPECT_EQ(app_load_known_hosts().count, 1);
  }
  // Checked after all three rounds: each kept copy still holds its case's bytes.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(read_all(path() + kept_as[i]), cases[i].bytes) << i;
}

// A symbolic link, FIFO or folder at the list's path makes put and remove fail with NotSaved.
// Noting a connection writes nothing, no .bad copy appears, and the link's target is never written
// through.
TEST_F(KnownHosts, AFileThatCannotBeReadIsNeverReplaced) {
  const std::string elsewhere = home.root() + "/elsewhere";
  ASSERT_TRUE(app_known_hosts_put(host(1)));
  const std::string good = read_all(path());
  write_all(elsewhere, good);
  struct Setup {
    const char *what;
    std::function<void()> make;
  };
  for (const Setup &s : std::vector<Setup>{
           {"symbolic link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), path().c_str()), 0); }},
           {"FIFO", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }},
           {"folder", [&] { ASSERT_EQ(::mkdir(path().c_str(), 0700), 0); }},
       }) {
    SCOPED_TRACE(s.what);
    // Clears what the previous case left at the path, the folder included, before making the next
    // one.
    zz_test::remove_tree(path());
    s.make();
    KnownHostsFailure why = KnownHostsFailure::None;
    EXPECT_FALSE(app_known_hosts_put(host(2), &why));
    EXPECT_EQ(why, KnownHostsFailure::NotSaved);
    uint8_t key[32];
    // The key of host(1), which was stored before the path was replaced.
    std::memset(key, 1, sizeof key);
    EXPECT_FALSE(app_known_hosts_remove(key, &why));
    EXPECT_EQ(why, KnownHostsFailure::NotSaved);
    app_note_host_connected(key, TESK_PATH_LAN, v4(192, 168, 1, 5, 9876), 7);
    EXPECT_FALSE(exists(path() + ".bad"));
    EXPECT_EQ(read_all(elsewhere), good);
  }
  // The last setup, the folder, is still in place afterwards, so no save replaced it with a
  // regular file.
  struct stat st{};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// After TESK_MAX_PAIRED puts, a new key fails with Full and leaves the file byte for byte as it
// was. That failure is kept apart from a failed save.
TEST_F(KnownHosts, AFullListIsToldApartFromAFailedSave) {
  for (uint8_t i = 1; i <= TESK_MAX_PAIRED; ++i) ASSERT_TRUE(app_known_hosts_put(host(i)));
  const std::string full = read_all(path());
  KnownHostsFailure why = KnownHostsFailure::None;
  EXPECT_FALSE(app_known_hosts_put(host(33), &why));
  EXPECT_EQ(why, KnownHostsFailure::Full);
  EXPECT_EQ(read_all(path()), full);
  // An update of a stored key still fits.
  tesk_known_host again = host(5, "renamed");
  EXPECT_TRUE(app_known_hosts_put(again, &why));
  uint8_t missing[32];
  std::memset(missing, 99, sizeof missing);
  // A key that is not stored gives NotStored. Removing a stored key then lowers the count by one.
  EXPECT_FALSE(app_known_hosts_remove(missing, &why));
  EXPECT_EQ(why, KnownHostsFailure::NotStored);
  EXPECT_TRUE(app_known_hosts_remove(again.key, &why));
  EXPECT_EQ(app_load_known_hosts().count, TESK_MAX_PAIRED - 1);
}

TEST_F(KnownHosts, NotesRecordHowAHostWasReached) {
  tesk_known_host h = host(1);
  h.lan = v4(192, 168, 1, 4, 9876);
  h.lan_id = 3;
  ASSERT_TRUE(app_known_hosts_put(h));
  const tesk_rv_endpoint none{};
  struct Case {
    const char *what;
    int kind;
    tesk_rv_endpoint peer;
    uint32_t lan_id;
    tesk_rv_endpoint lan, direct;
    uint32_t want_lan_id;
  };
  const tesk_rv_endpoint lan2 = v4(192, 168, 1, 9, 9000), pub = v4(203, 0, 113, 7, 5000);
  // The cases run in order on one stored entry, so each starts from the previous case's result. A
  // LAN note with a family-0 endpoint and id 0, or a relay note of kind 3, only updates the time.
  // A LAN note with endpoint and id replaces lan and lan_id. A Direct note sets direct and keeps
  // the lan and lan_id of the case before.
  const std::vector<Case> cases = {
      {"LAN without family or id: time only", TESK_PATH_LAN, none, 0, h.lan, none, 3},
      {"relay: time only", 3, lan2, 9, h.lan, none, 3},
      {"LAN with endpoint and id", TESK_PATH_LAN, lan2, 9, lan2, none, 9},
      {"Direct", TESK_PATH_DIRECT, pub, 11, lan2, pub, 9},
  };
  uint64_t t = 1750000000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case moves one second later, so last_connected proves this note was written.
    clock.set_unix_time(++t);
    app_note_host_connected(h.key, c.kind, c.peer, c.lan_id);
    tesk_host_list list = app_load_known_hosts();
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.entries[0].last_connected, t);
    EXPECT_TRUE(tesk_rv_endpoint_equal(&list.entries[0].lan, &c.lan));
    // direct is checked only where the case expects a non-empty endpoint.
    EXPECT_TRUE(tesk_rv_endpoint_equal(&list.entries[0].direct, &c.direct) || c.direct.family == 0);
    EXPECT_EQ(list.entries[0].lan_id, c.want_lan_id);
  }
  const std::string before = read_all(path());
  uint8_t other[32];
  std::memset(other, 7, sizeof other);
  // A note for a key that is not stored adds nothing and leaves the file byte-identical.
  app_note_host_connected(other, TESK_PATH_LAN, lan2, 1);
  EXPECT_EQ(read_all(path()), before);
}

TEST_F(KnownHosts, AddressesAndTheLastHost) {
  app_save_host_address("ABCD-EFGH", u"myhost:5000");
  // An empty key code is ignored on save and loads as "". Saving an empty address clears the
  // stored one.
  app_save_host_address("", u"ignored");
  EXPECT_EQ(app_load_host_address("ABCD-EFGH"), u"myhost:5000");
  EXPECT_EQ(app_load_host_address(""), u"");
  app_save_host_address("ABCD-EFGH", u"");
  EXPECT_EQ(app_load_host_address("ABCD-EFGH"), u"");
  app_save_last_host("ABCD-EFGH");
  EXPECT_EQ(app_load_settings().last, u"ABCD-EFGH");
  app_save_last_host("");
  EXPECT_EQ(app_load_settings().last, u"");
  // pin_key formats the id as eight lower-case hex digits after "host_".
  EXPECT_EQ(pin_key(0xAB), "host_000000ab");
}

TEST_F(KnownHosts, OldPinsGoOnceAPairingMakesThemObsolete) {
  struct Case {
    const char *what;
    std::string ini;
    uint32_t host_id;
    std::u16string address;
    std::string ini_after;
    const char *log;  // nullptr: nothing logged
  };
  // Pairing removes the paired host's [pins] entry, unless the host id is 0. The legacy pin= key
  // goes when no per-host PINs remain or when the [connection] host, taken before its port, equals
  // the address. The log line counts the PINs actually removed, and nothing is logged when none
  // were.
  const std::vector<Case> cases = {
      {"nothing to drop", "[connection]\nhost=x\n", 0, u"x", "[connection]\nhost=x\n", nullptr},
      {"no per-host PINs and a legacy PIN", "[connection]\nhost=x\npin=1111\n", 0, u"y", "[connection]\nhost=x\n",
       "config: dropped 1 old PIN(s)"},
      {"the paired host's entry and the legacy PIN",
       "[pins]\nhost_0000000a=2222\nhost_0000000b=3333\n[connection]\nhost=myhost:9876\npin=1111\n", 10, u"myhost",
       "[pins]\nhost_0000000b=3333\n[connection]\nhost=myhost:9876\n", "config: dropped 2 old PIN(s)"},
      {"host id 0 keeps the entry; legacy only by address",
       "[pins]\nhost_0000000a=2222\n[connection]\nhost=other\npin=1111\n", 0, u"myhost",
       "[pins]\nhost_0000000a=2222\n[connection]\nhost=other\npin=1111\n", nullptr},
      {"host id 0 and a matching address", "[pins]\nhost_0000000a=2222\n[connection]\nhost=myhost\npin=1111\n", 0,
       u"myhost", "[pins]\nhost_0000000a=2222\n[connection]\nhost=myhost\n", "config: dropped 1 old PIN(s)"},
  };
  const std::string ini = home.config_dir() + "/client.ini";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(client_log_path().c_str());
    client_log_reset_for_tests();
    write_all(ini, c.ini);
    app_forget_old_pins(c.host_id, c.address);
    EXPECT_EQ(read_all(ini), c.ini_after);
    if (c.log) EXPECT_NE(log().find(c.log), std::string::npos);
    else EXPECT_EQ(log().find("old PIN"), std::string::npos);
  }
  // A PIN is never written.
  app_save_host_pin(12, u"9999");
  EXPECT_EQ(read_all(ini).find("9999"), std::string::npos);
}

TEST(PinsAfterPairing, WhichPinsAPairingDrops) {
  const std::map<uint32_t, std::u16string> two{{10, u"a"}, {11, u"b"}}, one{{10, u"a"}}, none;
  struct Case {
    const std::map<uint32_t, std::u16string> *pins;
    uint32_t host_id;
    std::u16string legacy, address;
    std::vector<uint32_t> ids;
    bool drop_legacy;
  };
  // ids lists the entries to remove, and drop_legacy tells whether pin= goes. A legacy value with
  // two colons is compared whole, so "myhost:1:2" does not match "myhost". An empty address
  // matches nothing, as in the last case, where entry 10 also remains.
  for (const Case &c : std::vector<Case>{
           {&none, 0, u"", u"", {}, true},
           {&two, 10, u"myhost:9876", u"myhost", {10}, true},
           {&two, 10, u"other", u"myhost", {10}, false},
           {&one, 10, u"other", u"", {10}, true},
           {&one, 0, u"fe80::1", u"fe80::1", {}, true},  // two colons: used whole
           {&one, 0, u"myhost:1:2", u"myhost", {}, false},
           {&one, 12, u"", u"", {}, false},
       }) {
    PinCleanup r = pins_after_pairing(*c.pins, c.host_id, c.legacy, c.address);
    EXPECT_EQ(r.ids, c.ids);
    EXPECT_EQ(r.drop_legacy, c.drop_legacy);
  }
}

}  // namespace
