// The add-host dialog driven from inside its own modal loop: the checks and
// where they put the focus, the key code field, the busy state and its
// messages, pairing with the test host by PIN, a full paired list, Cancel
// racing a pairing, and password lockouts counted on the dialog's clock.
#include "app/dialogs/add_host_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/config/known_hosts.h"
#include "app/hosts/host_rows.h"
#include "app_gui/dialog_driver.h"
#include "e2e/child_process.h"
#include "support/display/qt_app.h"
#include "support/temp_home.h"
#include "system/combined.h"
#include "system/text.h"

namespace {

using zz_test::tree_contains;

using namespace zz_dialog_test;

// The dialog's window title, which when_shown matches so a test body runs once the dialog appears.
const QString kTitle = QStringLiteral("Add a host");
// Expected texts for the key code, own-code, missing-name and missing-PIN checks.
const QString kKeyText = QStringLiteral("A key code looks like ABCD-EFGH (8 letters and digits).");
const QString kOwnText =
    QStringLiteral("That is this PC's own key code. Enter the key code of the computer to connect to.");
const QString kNameText =
    QStringLiteral("Enter the host's key code (shown by \u201cPair a New Device\u2026\u201d on it) or its address.");
const QString kPinText = QStringLiteral("Enter the PIN shown by the host, or its password.");
constexpr const char *kSilent = "127.0.0.1:9";  // nothing answers there
// Upper bound in milliseconds for one pairing attempt to end, used by finished_pairing and by the
// cancel test.
constexpr int kPairMs = 20000;

QString qs(const std::u16string &s) { return QString::fromStdU16String(s); }
QString qs(const std::string &s) { return QString::fromStdString(s); }

// The clock handed to the dialog through add_dialog_set_clock_for_tests. It counts seconds, so
// moving it from 1000 to 1300 takes 300 off a 600-second lockout.
std::atomic<uint64_t> g_clock{0};
uint64_t fake_now() { return g_clock.load(); }

// The dialog's controls, found in creation order.
struct View {
  QDialog *d = nullptr;
  QLabel *message = nullptr, *host_line = nullptr;
  QLineEdit *key = nullptr, *address = nullptr, *secret = nullptr;
  QPushButton *pair = nullptr, *cancel = nullptr;
  QCheckBox *both_ways = nullptr;

  // Controls are picked by their position among direct children, so the counts are checked first.
  // Three line edits mean the key code form; one means a found host, whose name is on the third
  // label. On a wrong count the pointers stay null, complete() is false and run skips the body.
  explicit View(QDialog *dialog) : d(dialog) {
    const auto direct = Qt::FindDirectChildrenOnly;
    const auto labels = d->findChildren<QLabel *>(QString(), direct);
    const auto edits = d->findChildren<QLineEdit *>(QString(), direct);
    const auto buttons = d->findChildren<QPushButton *>(QString(), direct);
    EXPECT_EQ(labels.size(), 5);
    EXPECT_TRUE(edits.size() == 1 || edits.size() == 3) << edits.size();
    EXPECT_EQ(buttons.size(), 2);
    if (labels.size() != 5 || buttons.size() != 2 || (edits.size() != 1 && edits.size() != 3)) return;
    message = labels.back();
    if (edits.size() == 3) {
      key = edits[0];
      address = edits[1];
      secret = edits[2];
    } else {
      host_line = labels[2];
      secret = edits[0];
    }
    pair = buttons[0];
    cancel = buttons[1];
    both_ways = d->findChild<QCheckBox *>(QString(), direct);
  }
  bool complete() const { return secret && pair && message; }
  // The dialog disables Pair while a pairing runs, so a disabled Pair stands for busy.
  bool busy() const { return !pair->isEnabled(); }
  bool red() const { return reddest(message) > 100; }
  void fill(const QString &k, const QString &a, const QString &s) const {
    key->setText(k);
    address->setText(a);
    secret->setText(s);
  }
  // The field takes the focus before the old guess is cleared, so the typed keys reach it through
  // the dialog's own key handling.
  void type_secret(const std::string &text) const {
    secret->setFocus();
    secret->clear();
    QTest::keyClicks(secret, qs(text));
  }
  // The one-second tick, made quicker.
  void speed_up(int ms) const {
    // Only direct-child timers with a 1000 ms interval are changed, so other timers keep their
    // pace.
    for (QTimer *t : d->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly))
      if (t->interval() == 1000) t->setInterval(ms);
  }
  // Pairing has ended once Pair is enabled again; this returns false if that takes longer than
  // kPairMs.
  bool finished_pairing() const { return wait_until([this] { return !busy(); }, kPairMs); }
};

// The test host as a program of its own on loopback.
struct TestHost {
  zz_test::ChildProcess process;
  std::string pin, address, code;
  // The host prints a pin line only with --pin-pairing, so that line is awaited only then. The
  // host line that follows gives the port chosen for --port 0 and the host's key code.
  explicit TestHost(const std::vector<std::string> &args) : process(argv(args)) {
    std::string line;
    if (std::find(args.begin(), args.end(), "--pin-pairing") != args.end()) {
      EXPECT_TRUE(process.wait_line("pin", 60000, &line));  // a bound for a host that never starts
      pin = zz_test::line_fields(line)["value"];
    }
    EXPECT_TRUE(process.wait_line("host", 60000, &line));
    address = "127.0.0.1:" + zz_test::line_fields(line)["port"];
    code = zz_test::line_fields(line)["code"];
  }
  ~TestHost() { process.stop(); }
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), {ZZ_TEST_HOST, "--port", "0", "--max-seconds", "60"});
    return args;
  }
};

class AddHostDialogTest : public ::testing::Test {
 protected:
  // Each test makes a fresh identity and sets it as this PC's. The context points at the fixture's
  // list and settings, so the dialog's reloads of the paired list show up in known_.
  void SetUp() override {
    ASSERT_EQ(tesk_keypair_generate(&identity_), 0);
    combined::init(identity_, 0, 0);
    context_.identity = &identity_;
    context_.computer_name = "this pc";
    context_.known = &known_;
    context_.settings = &settings_;
    known_ = app_load_known_hosts();
  }
  // Restores the dialog's own clock, so the fake one from the lockout test does not reach later
  // tests.
  void TearDown() override { add_dialog_set_clock_for_tests(nullptr); }

  // The body runs inside the dialog's modal loop when a window titled kTitle shows. The returned
  // value is run_add_dialog's: -1 when nothing was added, otherwise an index into known_.
  int run(std::function<void(const View &)> body, const std::u16string &address = u"",
          const DiscoveredHost *found = nullptr) {
    when_shown(kTitle, [body](QDialog *d) {
      View v(d);
      if (v.complete()) body(v);
    });
    return run_add_dialog(nullptr, &context_, found, address);
  }
  std::string known_hosts_path() const { return home_.config_dir() + "/known-hosts.txt"; }

  zz_test::TempHome home_;
  tesk_keypair identity_{};
  tesk_host_list known_{};
  SavedSettings settings_;
  ConnectContext context_;
};

// This PC's own key code is lower-cased to check that the own-code test ignores case.
TEST_F(AddHostDialogTest, ChecksRunInOrderAndPutTheFocusOnTheFieldToFix) {
  std::string own = combined::own_key_code();
  for (char &ch : own) ch = char(tolower(ch));
  struct Case {
    const char *what;
    QString key, address, secret, text;
    bool focus_key;
  } cases[] = {
      {"seven characters", "ABCD-EFG", "10.0.0.2", "123456", kKeyText, true},
      {"a dot, and no PIN either", "AB.CD-EFGH", "", "", kKeyText, true},
      {"an inner tab", "ABCD\tEFGH", "10.0.0.2", "123456", kKeyText, true},
      {"a non-ASCII letter", QStringLiteral("ABCD-EFG\u00c9"), "", "123456", kKeyText, true},
      {"this PC's own code, in lower case", qs(own), "", "123456", kOwnText, true},
      {"neither key code nor address", "", "", "123456", kNameText, true},
      {"an address of blanks only, and no PIN either", "", " \t ", "", kNameText, true},
      {"a key code without a PIN", "ABCD-EFGH", "", "", kPinText, false},
      {"an address without a PIN", "", "10.0.0.2", "", kPinText, false},
  };
  // Each case fills all three fields and clicks Pair. Key code checks come before the name check,
  // and the name check before the PIN one, so a bad key code with no PIN still reports the key
  // code. Key code and name problems move the focus to the key field; a missing PIN moves it to
  // the secret.
  EXPECT_EQ(run([&](const View &v) {
              EXPECT_EQ(focus_of(v.d), v.key) << "the key code comes first";
              EXPECT_FALSE(v.both_ways->isVisible()) << "this viewer does not host";
              for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                v.fill(c.key, c.address, c.secret);
                QTest::mouseClick(v.pair, Qt::LeftButton);
                EXPECT_EQ(v.message->text(), c.text);
                // The error colour is exactly RGB 196, 43, 28.
                EXPECT_EQ(v.message->palette().color(QPalette::WindowText), QColor(196, 43, 28));
                EXPECT_TRUE(v.red());
                EXPECT_EQ(focus_of(v.d), c.focus_key ? v.key : v.secret);
                EXPECT_FALSE(v.busy()) << "nothing started";
              }
            }),
            -1);

  // With a found host only the secret field exists. The host's name is shown as plain text, so the
  // tags stay literal, and 0x0A000009 is shown as 10.0.0.9.
  DiscoveredHost found;
  found.lan_id = 5;
  found.ipv4 = 0x0A000009;
  found.port = 9000;
  found.name = "<b>x</b>";
  EXPECT_EQ(run(
                [&](const View &v) {
                  EXPECT_EQ(v.host_line->textFormat(), Qt::PlainText);
                  EXPECT_EQ(v.host_line->text(), QStringLiteral("<b>x</b>  (10.0.0.9:9000)"));
                  EXPECT_EQ(focus_of(v.d), v.secret);
                  QTest::mouseClick(v.pair, Qt::LeftButton);
                  EXPECT_EQ(v.message->text(), kPinText) << "the only check with a found host";
                  EXPECT_TRUE(v.red());
                  EXPECT_EQ(focus_of(v.d), v.secret);
                },
                u"ignored with a found host", &found),
            -1);
}

// The key code's cue is cleared while the field has the focus and set again once the focus moves
// to the address field.
TEST_F(AddHostDialogTest, TheKeyCodeFieldUpperCasesKeepsOneLineAndShowsItsCueOnlyUnfocused) {
  run([&](const View &v) {
    EXPECT_EQ(v.key->placeholderText(), QString()) << "no cue while focused";
    EXPECT_EQ(v.address->placeholderText(), QStringLiteral("optional: IP, name:port or Tailscale address"));
    v.address->setFocus();
    EXPECT_EQ(v.key->placeholderText(), QStringLiteral("ABCD-EFGH"));
    EXPECT_EQ(v.secret->echoMode(), QLineEdit::Password);
    EXPECT_EQ(v.secret->maxLength(), 200);
    EXPECT_EQ(v.address->maxLength(), 255);

    v.key->setFocus();
    // Thirteen lower-case characters come out as the first twelve, in upper case.
    QTest::keyClicks(v.key, QStringLiteral("abcd-efgh1234"));
    EXPECT_EQ(v.key->text(), QStringLiteral("ABCD-EFGH123")) << "upper case, 12 characters at most";
    v.key->clear();
    // The paste goes through the clipboard, so only its first line reaches the field, upper-cased.
    QGuiApplication::clipboard()->setText(QStringLiteral("wxyz-2345\nsecond line"));
    press(v.d, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(v.key->text(), QStringLiteral("WXYZ-2345")) << "a pasted text keeps its first line";
  });
}

// All four spellings are normalised to ABCD-EFGH, and an empty key code with an address shows
// plain "Pairing…". Nothing answers at kSilent, so the pairing stays running until Cancel.
TEST_F(AddHostDialogTest, AValidEntryStartsPairingAndKeepsTheDialogBusyUntilCancelled) {
  ZZ_IN_OWN_NETWORK(false);
  struct Case {
    QString key;
    QString message;
  } cases[] = {
      {"abcd-efgh", "Looking for ABCD-EFGH and pairing\u2026"},
      {"ABCD EFGH", "Looking for ABCD-EFGH and pairing\u2026"},
      {" ABCDEFGH\t", "Looking for ABCD-EFGH and pairing\u2026"},
      {"", "Pairing\u2026"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key.toStdString());
    EXPECT_EQ(run([&](const View &v) {
                v.fill(c.key, qs(std::string(kSilent)), QStringLiteral("123456"));
                v.secret->setFocus();
                press(v.d, Qt::Key_Return);
                EXPECT_EQ(v.message->text(), c.message);
                EXPECT_FALSE(v.red()) << "progress is no error";
                // While busy, every entry field and Pair are disabled; only Cancel stays enabled.
                for (QWidget *w : std::initializer_list<QWidget *>{v.pair, v.key, v.address, v.secret})
                  EXPECT_FALSE(w->isEnabled());
                EXPECT_TRUE(v.cancel->isEnabled());
                press(v.d, Qt::Key_Return);  // ignored while busy
                EXPECT_TRUE(v.d->isVisible());
                QTest::mouseClick(v.cancel, Qt::LeftButton);
                EXPECT_FALSE(v.d->isVisible());
              }),
              -1);
  }
  // Cancelling before any answer writes no paired-host file.
  EXPECT_FALSE(zz_test::exists(known_hosts_path()));
}

// With the tick at 5 ms, fifteen ticks take about 75 ms. The "still trying" text appears then, and
// the thirty further ticks in 150 ms leave it unchanged.
TEST_F(AddHostDialogTest, APairingStillRunningAfterFifteenTicksSaysSoOnce) {
  ZZ_IN_OWN_NETWORK(false);
  run([&](const View &v) {
    v.fill("", qs(std::string(kSilent)), QStringLiteral("123456"));
    QTest::mouseClick(v.pair, Qt::LeftButton);
    // The tick is sped up right after the click, so the ticks counted are this pairing's.
    v.speed_up(5);
    const QString once = QStringLiteral("Pairing\u2026 (still trying)");
    ASSERT_TRUE(wait_until([&] { return v.message->text() != QStringLiteral("Pairing\u2026"); }, 10000));
    EXPECT_EQ(v.message->text(), once);
    QTest::qWait(150);  // thirty ticks more
    EXPECT_EQ(v.message->text(), once);
    EXPECT_FALSE(v.red());
    EXPECT_TRUE(v.busy());
  });
}

TEST_F(AddHostDialogTest, PairsWithTheTestHostByPinAfterAWrongOne) {
  ZZ_IN_OWN_NETWORK(false);
  TestHost host({"--pin-pairing", "60"});
  ASSERT_EQ(host.pin.size(), 6u);
  char wrong[8];
  // Adding one modulo a million keeps six digits yet always differs from the real PIN: 999999
  // becomes 000000.
  snprintf(wrong, sizeof wrong, "%06d", (std::stoi(host.pin) + 1) % 1000000);
  const int index = run([&](const View &v) {
    v.fill("", qs(host.address), QString());
    v.type_secret(wrong);
    press(v.d, Qt::Key_Return);
    // The wrong PIN ends the attempt with the PIN failure text. It also clears the secret for the
    // next try and enables the fields again.
    ASSERT_TRUE(v.finished_pairing());
    EXPECT_EQ(v.message->text(), qs(pair_fail_text(1, TESK_PAIR_PIN, 0)));
    EXPECT_TRUE(v.red());
    EXPECT_EQ(v.secret->text(), QString()) << "a wrong PIN is cleared";
    EXPECT_EQ(focus_of(v.d), v.secret);
    EXPECT_TRUE(v.address->isEnabled());

    // The correct PIN is typed into the emptied, focused secret, and the dialog closes once the
    // pairing succeeds.
    QTest::keyClicks(v.secret, qs(host.pin));
    press(v.d, Qt::Key_Return);
    wait_until([&] { return !v.d->isVisible(); }, kPairMs);
    EXPECT_FALSE(v.d->isVisible()) << v.message->text().toStdString();
  });
  // The returned index points into known_, which the dialog reloaded, and names the new host. Its
  // address is saved, and no file under the home holds the PIN.
  ASSERT_GE(index, 0);
  ASSERT_LT(index, known_.count);
  EXPECT_EQ(key_code_of(known_.entries[index].key), host.code) << "the caller's list is reloaded";
  EXPECT_EQ(app_load_known_hosts().count, 1);
  EXPECT_EQ(app_load_host_address(host.code), to_wide(host.address));
  EXPECT_FALSE(tree_contains(home_.root(), host.pin)) << "the PIN was written to a file";
  EXPECT_TRUE(host.process.wait_line("paired", 5000));
}

TEST_F(AddHostDialogTest, AThirtyThirdHostIsRefusedAndTheStoredListStaysAsItWas) {
  ZZ_IN_OWN_NETWORK(false);
  // The list is filled to TESK_MAX_PAIRED entries, asserted to be 32, and saved. Its bytes are
  // kept to show later that the refused pairing rewrote nothing.
  tesk_host_list full{};
  for (int i = 0; i < TESK_MAX_PAIRED; ++i) full.entries[full.count++] = make_host("host " + std::to_string(i));
  ASSERT_TRUE(app_save_known_hosts(full));
  const std::string before = zz_test::read_all(known_hosts_path());
  known_ = app_load_known_hosts();
  ASSERT_EQ(known_.count, 32);

  TestHost host({"--pin-pairing", "60"});
  EXPECT_EQ(run([&](const View &v) {
              v.fill("", qs(host.address), qs(host.pin));
              press(v.d, Qt::Key_Return);
              // The host itself accepts the PIN, so the refusal comes after pairing, and the
              // dialog stays open for another try.
              ASSERT_TRUE(v.finished_pairing());
              EXPECT_EQ(v.message->text(), QStringLiteral("Paired, but 32 hosts are already paired with this PC. "
                                                          "Remove one and try again."));
              EXPECT_TRUE(v.red());
              EXPECT_TRUE(v.d->isVisible()) << "the user may remove one and try again";
            }),
            -1);
  // The stored file, the caller's count and the saved address all stay as they were.
  EXPECT_EQ(zz_test::read_all(known_hosts_path()), before);
  EXPECT_EQ(known_.count, 32);
  EXPECT_EQ(app_load_host_address(host.code), u"");
}

TEST_F(AddHostDialogTest, CancelWhilePairingStoresNothingEvenWithTheResultAlreadyWaiting) {
  ZZ_IN_OWN_NETWORK(false);
  // Each round uses a fresh home and its own host, so nothing left from the first round can mask a
  // write in the second.
  for (bool result_waiting : {false, true}) {
    SCOPED_TRACE(result_waiting ? "the host has paired, its answer not yet handled" : "cancelled at once");
    zz_test::TempHome home;
    known_ = app_load_known_hosts();
    TestHost host({"--pin-pairing", "60"});
    EXPECT_EQ(run([&](const View &v) {
                v.fill("", qs(host.address), qs(host.pin));
                v.pair->click();
                ASSERT_TRUE(v.busy());
                if (result_waiting) {
                  // No events are handled meanwhile, so the job's message stays queued.
                  EXPECT_TRUE(host.process.wait_line("paired", kPairMs));
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                v.cancel->click();
              }),
              -1);
    // Lets any queued pairing result be handled after the dialog has closed, so a late result that
    // stored the host would show in the checks below.
    QTest::qWait(200);
    EXPECT_EQ(known_.count, 0);
    EXPECT_FALSE(zz_test::exists(home.config_dir() + "/known-hosts.txt"));
    EXPECT_FALSE(tree_contains(home.config_dir(), host.code)) << "a file holds the host";
    EXPECT_FALSE(tree_contains(home.root(), host.pin)) << "the PIN was written to a file";
  }
}

TEST_F(AddHostDialogTest, PasswordLockoutsCountDownOnTheDialogsClockPerTargetAndOutliveTheDialog) {
  ZZ_IN_OWN_NETWORK(false);
  // The host allows one wrong password before it locks.
  TestHost host({"--password", "correct horse", "--password-attempts", "1"});
  add_dialog_set_clock_for_tests(fake_now);
  g_clock = 1000;
  // Lockout texts carry the seconds left. The numbers expected below are 600 minus the clock time
  // since the lockout began at 1000.
  auto locked_text = [](uint32_t seconds) { return qs(pair_fail_text(2, TESK_PAIR_PASSWORD, seconds)); };
  auto attempt = [&](const View &v, const QString &key) {
    v.fill(key, qs(host.address), QString());
    v.type_secret("wrong guess");
    press(v.d, Qt::Key_Return);
    return v.finished_pairing();
  };

  // The first wrong password gives the plain failure text. The second locks the host for 600
  // seconds. At 1300 a third attempt reports the 300 left, not a fresh 600.
  run([&](const View &v) {
    ASSERT_TRUE(attempt(v, QString()));
    EXPECT_EQ(v.message->text(), qs(pair_fail_text(1, TESK_PAIR_PASSWORD, 0)));
    ASSERT_TRUE(attempt(v, QString()));
    EXPECT_EQ(v.message->text(), locked_text(600)) << "the host is locked now: ten minutes";
    EXPECT_TRUE(v.red());
    g_clock = 1300;
    ASSERT_TRUE(attempt(v, QString()));
    EXPECT_EQ(v.message->text(), locked_text(300)) << "a repeated failure does not extend the lockout";
  });
  // A second dialog at 1400 still knows the lockout and reports 1000 + 600 - 1400 = 200. With the
  // tick sped up, moving the clock to 1555 counts the text down to 45. At 1600 the lockout is over
  // and the text is no longer red.
  run([&](const View &v) {
    g_clock = 1400;
    ASSERT_TRUE(attempt(v, QString()));
    EXPECT_EQ(v.message->text(), locked_text(200)) << "the lockout outlives the dialog";
    v.speed_up(5);
    g_clock = 1555;
    EXPECT_TRUE(wait_until([&] { return v.message->text() == locked_text(45); }, 10000)) << "counted down";
    EXPECT_TRUE(v.red());
    g_clock = 1600;
    EXPECT_TRUE(wait_until(
        [&] { return v.message->text() == QStringLiteral("The password lockout should be over: try again."); },
        10000));
    EXPECT_FALSE(v.red()) << "no longer an error";
  });
  // At 1610 the host is named by its key code. The dialog counts lockouts per target, so this
  // failure starts a new 600-second count.
  run([&](const View &v) {
    g_clock = 1610;
    ASSERT_TRUE(attempt(v, qs(host.code)));
    EXPECT_EQ(v.message->text(), locked_text(600)) << "the same host named by key code is another target";
  });
}

// Starting from the key field, Tab walks through address, secret, Pair and Cancel, then wraps back
// to the key field.
TEST_F(AddHostDialogTest, TabVisitsTheFieldsInTheOrderTheyWereMade) {
  run([&](const View &v) {
    for (QWidget *want : std::initializer_list<QWidget *>{v.address, v.secret, v.pair, v.cancel, v.key}) {
      press(v.d, Qt::Key_Tab);
      EXPECT_EQ(focus_of(v.d), want);
    }
  });
  DiscoveredHost found;
  found.lan_id = 5;
  found.ipv4 = 0x0A000009;
  found.port = 9876;
  found.name = "den";
  // With a found host the focus starts on the secret, so Tab goes to Pair, then Cancel, then back
  // to the secret.
  run(
      [&](const View &v) {
        for (QWidget *want : std::initializer_list<QWidget *>{v.pair, v.cancel, v.secret}) {
          press(v.d, Qt::Key_Tab);
          EXPECT_EQ(focus_of(v.d), want);
        }
      },
      u"", &found);
}

}  // namespace
