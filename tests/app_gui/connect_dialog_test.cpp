// The connect dialog driven from inside its own modal loop: preselection and
// focus, the LAN search's status line and Search again, hosts found on a
// network of the test's own, the stream combos, Enter, Esc, Cancel and
// closing, the error colour, the Tab chain, plain-text names and removal.
#include "app/dialogs/connect_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/client/client_role.h"
#include "app/config/known_hosts.h"
#include "app/dialogs/dialog_toolkit.h"
#include "app_gui/dialog_driver.h"
#include "e2e/child_process.h"
#include "support/display/qt_app.h"
#include "support/temp_home.h"
#include "system/combined.h"
#include "system/log/client_log.h"
#include "system/text.h"

namespace {

using namespace zz_dialog_test;

// The title that when_shown waits for. kAddTitle is the title of the add-host dialog, which this
// dialog opens.
const QString kTitle = QStringLiteral("ZaviZuviru \u2014 Connect");
const QString kAddTitle = QStringLiteral("Add a host");
constexpr int kSearchEndMs = 5000;  // a search lasts a second

// The dialog's controls, found in creation order.
struct View {
  QDialog *d = nullptr;
  QLabel *title = nullptr, *status = nullptr, *message = nullptr;
  QListWidget *list = nullptr;
  QLineEdit *address = nullptr;
  QComboBox *res = nullptr, *fps = nullptr;
  QPushButton *search_again = nullptr, *settings = nullptr, *add = nullptr, *remove = nullptr, *ok = nullptr,
              *cancel = nullptr;

  // Controls are picked by their position among the direct children. The first label is the title,
  // the second the status line and the last the message. The buttons run Search again, Settings,
  // Add host, Remove, OK, Cancel. A wrong count leaves the pointers null, so run skips the body.
  explicit View(QDialog *dialog) : d(dialog) {
    const auto direct = Qt::FindDirectChildrenOnly;
    const auto labels = d->findChildren<QLabel *>(QString(), direct);
    const auto buttons = d->findChildren<QPushButton *>(QString(), direct);
    const auto combos = d->findChildren<QComboBox *>(QString(), direct);
    EXPECT_EQ(labels.size(), 6);
    EXPECT_EQ(buttons.size(), 6);
    EXPECT_EQ(combos.size(), 2);
    if (labels.size() != 6 || buttons.size() != 6 || combos.size() != 2) return;
    title = labels[0];
    status = labels[1];
    message = labels[5];
    list = d->findChild<QListWidget *>(QString(), direct);
    address = d->findChild<QLineEdit *>(QString(), direct);
    res = combos[0];
    fps = combos[1];
    search_again = buttons[0];
    settings = buttons[1];
    add = buttons[2];
    remove = buttons[3];
    ok = buttons[4];
    cancel = buttons[5];
  }
  bool complete() const { return list && address && ok; }
  // The chosen row; the list's current row alone (its focus frame) is no choice.
  QString selected() const {
    const auto items = list->selectedItems();
    return items.isEmpty() ? QString() : items.first()->text();
  }
  // The dialog disables Search again while a search runs, so an enabled button marks that the
  // search has ended.
  bool search_ended() const { return search_again->isEnabled(); }
  void click(QWidget *w) const { QTest::mouseClick(w, Qt::LeftButton); }
  // Clicks the centre of the row with that exact name, so the selection goes through the list's
  // mouse handling, as a user's would. Exactly one such row must exist.
  void select(const QString &name) const {
    const auto items = list->findItems(name, Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1) << name.toStdString();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(items[0]).center());
  }
};

class ConnectDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tesk_keypair_generate(&identity_), 0);
    combined::init(identity_, 0, 0);
    context_.identity = &identity_;
    context_.computer_name = "this pc";
    context_.known = &known_;
    context_.settings = &settings_;
    known_ = app_load_known_hosts();
  }
  // Stores the hosts as paired and reloads the context's list.
  std::vector<tesk_known_host> pair(const std::vector<std::string> &names, const std::vector<uint32_t> &lan_ids = {}) {
    std::vector<tesk_known_host> out;
    for (size_t i = 0; i < names.size(); ++i) {
      // A host with no lan id given gets 0.
      out.push_back(make_host(names[i], i < lan_ids.size() ? lan_ids[i] : 0));
      EXPECT_TRUE(app_known_hosts_put(out.back()));
    }
    known_ = app_load_known_hosts();
    return out;
  }
  // at_show, when given, runs as soon as the dialog shows, before body.
  bool run(std::function<void(const View &)> body, ConnectChoice *choice, const std::u16string &message = u"",
           std::function<void(const View &)> at_show = nullptr) {
    // A View is built for each handler, and a handler runs only when every control was found.
    when_shown(
        kTitle,
        [body](QDialog *d) {
          View v(d);
          if (v.complete()) body(v);
        },
        [at_show](QDialog *d) {
          View v(d);
          if (at_show && v.complete()) at_show(v);
        });
    // Returns app_connect_dialog's result: true once a host is chosen to connect to, false when
    // the dialog is left.
    return app_connect_dialog(context_, message, choice);
  }

  zz_test::TempHome home_;
  tesk_keypair identity_{};
  tesk_host_list known_{};
  SavedSettings settings_;
  ConnectContext context_;
};

// Each case uses a fresh home. When there are two or more hosts, Bravo's address is saved, and it
// shows only when Bravo ends up selected. An asked value of -2 names the key code of a freshly
// made host that was never paired, and the dialog passes over it as if no key code were given.
TEST_F(ConnectDialogTest, PreselectsTheNamedOrOnlyHostAndFocusesWhereTheUserGoesNext) {
  ZZ_IN_OWN_NETWORK(false);
  enum Focus { kOk, kList, kAdd };
  struct Case {
    const char *what;
    std::vector<std::string> paired;
    int asked;  // index into paired, -1 none, -2 a key code of no paired host
    int last;   // index into paired, -1 none
    QString selected;
    Focus focus;
    QString address;
  } cases[] = {
      {"the key code asked for beats the last host", {"Alpha", "Bravo", "Charlie"}, 1, 2, "Bravo", kOk, "bravo.lan:9000"},
      {"else the last host", {"Alpha", "Bravo", "Charlie"}, -1, 2, "Charlie", kOk, ""},
      {"else the only paired host", {"Alpha"}, -2, -1, "Alpha", kOk, ""},
      {"several and none named: the list", {"Alpha", "Bravo"}, -2, -1, "", kList, ""},
      {"none paired: Add host", {}, -1, -1, "", kAdd, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zz_test::TempHome home;
    const auto hosts = pair(c.paired);
    if (hosts.size() > 1) app_save_host_address(key_code_of(hosts[1].key), u"bravo.lan:9000");
    ConnectChoice choice;
    if (c.asked >= 0) choice.key_code = key_code_of(hosts[size_t(c.asked)].key);
    if (c.asked == -2) choice.key_code = key_code_of(make_host("nobody").key);
    // The settings' last host is held as a key code; an empty one means no last host.
    settings_.last = c.last >= 0 ? to_wide(key_code_of(hosts[size_t(c.last)].key)) : u"";
    bool ran = false;
    EXPECT_FALSE(run(
        [&](const View &v) {
          ran = true;
          EXPECT_EQ(v.selected(), c.selected);
          EXPECT_EQ(v.address->text(), c.address);
          // The focus goes to Connect when a host is selected, to the list when the user must
          // pick, and to Add host when nothing is paired.
          QWidget *want = c.focus == kOk ? v.ok : c.focus == kList ? static_cast<QWidget *>(v.list) : v.add;
          EXPECT_EQ(focus_of(v.d), want);
          EXPECT_EQ(v.remove->isEnabled(), !c.selected.isEmpty()) << "Remove goes with a selected paired host";
          EXPECT_EQ(v.ok->text(), QStringLiteral("Connect"));
          EXPECT_FALSE(v.settings->isVisible()) << "this viewer has no settings window";
          // Escape ends the dialog, so run returns false.
          press(v.d, Qt::Key_Escape);
        },
        &choice));
    EXPECT_TRUE(ran);
  }
}

TEST_F(ConnectDialogTest, SearchAgainIsOffWhileASearchRunsAndTheStatusLineFollowsIt) {
  ZZ_IN_OWN_NETWORK(false);
  for (bool with_paired : {false, true}) {
    SCOPED_TRACE(with_paired ? "two paired hosts, none online" : "nothing paired");
    zz_test::TempHome home;
    if (with_paired) pair({"Alpha", "Bravo"});
    // With hosts paired, the end text counts those online; with none, it points to Add host.
    const QString ended =
        with_paired ? QStringLiteral("0 of your hosts online here. Offline hosts are reached over the internet.")
                    : QStringLiteral("No host found on this network. Use Add host\u2026 with its key code or address.");
    ConnectChoice choice;
    // The search started with the dialog lasts a second: seen as it opens,
    // not after the wait for the window manager.
    bool searching_at_show = false;
    QString status_at_show;
    run(
        [&](const View &v) {
          EXPECT_TRUE(searching_at_show) << "Search again is on while the first search runs";
          EXPECT_EQ(status_at_show, QStringLiteral("Searching the network\u2026"));
          ASSERT_TRUE(wait_until([&] { return v.search_ended(); }, kSearchEndMs));
          EXPECT_EQ(v.status->toolTip(), ended);
          // A reddest value under 40 marks the grey status line, against over 100 for the red
          // message.
          EXPECT_LT(reddest(v.status), 40) << "the status line is grey";

          v.click(v.search_again);
          EXPECT_FALSE(v.search_again->isEnabled());
          EXPECT_EQ(v.status->toolTip(), QStringLiteral("Searching the network\u2026"));
          // Search again loses the focus when it is disabled, and the list takes it.
          EXPECT_EQ(focus_of(v.d), v.list) << "the focus leaves the button it disabled";
          ASSERT_TRUE(wait_until([&] { return v.search_ended(); }, kSearchEndMs));
          EXPECT_EQ(v.status->toolTip(), ended);
          // The paired hosts stay listed whatever the search finds.
          EXPECT_EQ(v.list->count(), with_paired ? 2 : 0);
        },
        &choice, u"",
        [&](const View &v) {
          searching_at_show = !v.search_again->isEnabled();
          status_at_show = v.status->toolTip();
        });
  }
}

// Desk is paired with lan id 11 and answers; Attic answers unpaired. The status then reads one
// online and one other, which is too wide for the line.
TEST_F(ConnectDialogTest, ALongStatusLineEndsInAnEllipsisAndTheRowsNeedNoSidewaysScrolling) {
  ZZ_IN_OWN_NETWORK(true);
  LanResponder lan({{11, "Desk"}, {12, "Attic"}});
  ASSERT_TRUE(lan.ok());
  pair({"Desk"}, {11});
  ConnectChoice choice;
  run(
      [&](const View &v) {
        ASSERT_TRUE(wait_until([&] { return v.search_ended(); }, kSearchEndMs));
        const QString full = QStringLiteral(
            "1 of your hosts online here \u00b7 1 other found. Offline hosts are reached over the internet.");
        EXPECT_EQ(v.status->toolTip(), full) << "the whole line";
        const QString shown = v.status->text();
        const QFontMetrics fm(v.status->font());
        // This is a precondition: the full text must not fit, or the elision would not be
        // exercised.
        ASSERT_GT(fm.horizontalAdvance(full), v.status->width()) << "this line fits: nothing to cut";
        EXPECT_LE(fm.horizontalAdvance(shown), v.status->width());
        // The shown text is a prefix of the full one, ending in the ellipsis character instead of
        // the rest.
        ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        EXPECT_TRUE(full.startsWith(shown.chopped(1))) << shown.toStdString();

        ASSERT_EQ(v.list->count(), 2);
        EXPECT_FALSE(v.list->horizontalScrollBar()->isVisible());
        // The row, and so its status word at the right end, lies within what the list shows.
        const QRect row = v.list->visualItemRect(v.list->item(0));
        EXPECT_GE(row.left(), 0);
        EXPECT_LE(row.right(), v.list->viewport()->width() - 1);
        press(v.d, Qt::Key_Escape);
      },
      &choice);
}

// Desk answers with its paired lan id 11, while Laptop is paired with 99, which nobody answers.
// Attic and Basement answer unpaired, Basement on port 9000. So the status counts one paired host
// online and two others.
TEST_F(ConnectDialogTest, HostsFoundOnTheNetworkMergeWithThePairedOnes) {
  ZZ_IN_OWN_NETWORK(true);
  LanResponder lan({{11, "Desk"}, {12, "Attic"}, {13, "Basement", 9000, true}});
  ASSERT_TRUE(lan.ok());
  pair({"Desk", "Laptop"}, {11, 99});
  app_save_host_address(key_code_of(known_.entries[1].key), u"laptop.example:9876");
  ConnectChoice choice;
  run(
      [&](const View &v) {
        ASSERT_TRUE(wait_until([&] { return v.search_ended(); }, kSearchEndMs));
        EXPECT_EQ(v.status->toolTip(), QStringLiteral("1 of your hosts online here \u00b7 2 others found. Offline hosts "
                                                   "are reached over the internet."));
        ASSERT_EQ(v.list->count(), 4);
        // Paired rows come first, then found ones by name, so Attic precedes Basement.
        const QStringList order = {"Desk", "Laptop", "Attic", "Basement"};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(v.list->item(i)->text(), order[i]) << "paired first, then by name";
        // Two hosts are paired and no key code is named, so nothing is preselected.
        EXPECT_EQ(v.selected(), QString()) << "two paired hosts and none named";

        // A paired row offers Connect and Remove and fills in its saved address. A found, unpaired
        // row offers Pair… with an empty address and no Remove.
        v.select("Laptop");
        EXPECT_EQ(v.ok->text(), QStringLiteral("Connect"));
        EXPECT_TRUE(v.remove->isEnabled());
        EXPECT_EQ(v.address->text(), QStringLiteral("laptop.example:9876"));
        v.select("Basement");
        EXPECT_EQ(v.ok->text(), QStringLiteral("Pair\u2026"));
        EXPECT_FALSE(v.remove->isEnabled());
        EXPECT_EQ(v.address->text(), QString()) << "a host not paired has no saved address";

        // Pairing it goes to the add-host dialog with that host; cancelling it changes nothing.
        bool saw_add = false;
        // Enter on the unpaired row opens the add-host dialog, whose third label shows the found
        // host's name, address and port. Escape closes it, and the connect dialog stays open with
        // the row still selected.
        when_shown(kAddTitle, [&](QDialog *add) {
          saw_add = true;
          const auto labels = add->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
          ASSERT_GE(labels.size(), 3);
          EXPECT_EQ(labels[2]->text(), QStringLiteral("Basement  (10.77.0.1:9000)"));
          press(add, Qt::Key_Escape);
        });
        press(v.d, Qt::Key_Return);
        EXPECT_TRUE(saw_add);
        EXPECT_TRUE(v.d->isVisible());
        EXPECT_EQ(v.selected(), QStringLiteral("Basement"));
      },
      &choice);
}

// The one found host is preselected only if the user typed nothing during the first search. The
// status text is the same either way, and two found hosts are never preselected.
TEST_F(ConnectDialogTest, TheOneHostFoundIsSelectedForPairingOnlyWhenTheUserHasNotStarted) {
  ZZ_IN_OWN_NETWORK(true);
  struct Case {
    const char *what;
    std::vector<LanAnswer> found;
    bool type_first;
    QString selected, status;
  } cases[] = {
      {"one found, untouched", {{21, "Den"}}, false, "Den", "Found 1 host. Select it and press Pair\u2026"},
      {"one found, the user typed", {{21, "Den"}}, true, "", "Found 1 host. Select it and press Pair\u2026"},
      {"two found", {{21, "Den"}, {22, "Hall"}}, false, "", "Found 2 hosts. Select one and press Pair\u2026"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LanResponder lan(c.found);
    ASSERT_TRUE(lan.ok());
    ConnectChoice choice;
    run(
        [&](const View &v) {
          ASSERT_TRUE(wait_until([&] { return v.search_ended(); }, kSearchEndMs));
          EXPECT_EQ(v.list->count(), int(c.found.size()));
          EXPECT_EQ(v.status->toolTip(), c.status);
          EXPECT_EQ(v.selected(), c.selected);
          if (!c.selected.isEmpty()) {
            EXPECT_EQ(v.ok->text(), QStringLiteral("Pair\u2026"));
            EXPECT_EQ(focus_of(v.d), v.ok);
          } else {
            EXPECT_EQ(v.ok->text(), QStringLiteral("Connect"));
          }
          // The typed text survives the search rebuilding the list.
          if (c.type_first) {
            EXPECT_EQ(v.address->text(), QStringLiteral("10.0.0.")) << "typing is kept";
          }
        },
        &choice, u"",
        [&](const View &v) {
          // Typed while the first search runs, which lasts a second.
          if (c.type_first) QTest::keyClicks(v.address, QStringLiteral("10.0.0."));
        });
  }
}

// Den is selected and an address is typed. The second search answers only with Hall, so Den's row
// goes and the selection with it, and the button turns back to Connect. The typed address is kept.
TEST_F(ConnectDialogTest, AChosenHostGoneAfterANewSearchLeavesNothingChosenAndTheTypedAddress) {
  ZZ_IN_OWN_NETWORK(true);
  auto lan = std::make_unique<LanResponder>(std::vector<LanAnswer>{{31, "Den"}, {32, "Hall"}});
  ASSERT_TRUE(lan->ok());
  ConnectChoice choice;
  run(
      [&](const View &v) {
        ASSERT_TRUE(wait_until([&] { return v.search_ended() && v.list->count() == 2; }, kSearchEndMs));
        v.select("Den");
        EXPECT_EQ(v.ok->text(), QStringLiteral("Pair\u2026"));
        v.address->setFocus();
        QTest::keyClicks(v.address, QStringLiteral("10.1.1.1"));
        // Replacing the responder changes the answers the next search gets.
        lan = std::make_unique<LanResponder>(std::vector<LanAnswer>{{32, "Hall"}});
        v.click(v.search_again);
        ASSERT_TRUE(wait_until([&] { return v.search_ended(); }, kSearchEndMs));
        ASSERT_EQ(v.list->count(), 1);
        EXPECT_EQ(v.selected(), QString());
        EXPECT_EQ(v.ok->text(), QStringLiteral("Connect"));
        EXPECT_EQ(v.address->text(), QStringLiteral("10.1.1.1")) << "the typed address stays";
        // Nothing chosen and an address typed: Connect pairs with that address.
        bool saw_add = false;
        // With nothing selected and an address typed, Connect opens the add-host dialog with that
        // address in its second line edit, the address field.
        when_shown(kAddTitle, [&](QDialog *add) {
          saw_add = true;
          const auto edits = add->findChildren<QLineEdit *>(QString(), Qt::FindDirectChildrenOnly);
          ASSERT_EQ(edits.size(), 3);
          EXPECT_EQ(edits[1]->text(), QStringLiteral("10.1.1.1"));
          press(add, Qt::Key_Escape);
        });
        v.click(v.ok);
        EXPECT_TRUE(saw_add);
        EXPECT_TRUE(v.d->isVisible());
      },
      &choice);
}

// Laptop is paired, and Den and Hall are found. Dropping the responder makes the new search find
// nothing.
TEST_F(ConnectDialogTest, SearchAgainEmptiesTheFoundRowsAtOnce) {
  ZZ_IN_OWN_NETWORK(true);
  auto lan = std::make_unique<LanResponder>(std::vector<LanAnswer>{{41, "Den"}, {42, "Hall"}});
  ASSERT_TRUE(lan->ok());
  pair({"Laptop"});
  ConnectChoice choice;
  run(
      [&](const View &v) {
        ASSERT_TRUE(wait_until([&] { return v.search_ended() && v.list->count() == 3; }, kSearchEndMs));
        v.select("Den");
        lan.reset();  // the new search finds nothing
        v.search_again->click();
        // Before any answer of the new search: only the paired host is left,
        // and painting, Pair and Connect read only what is listed.
        ASSERT_EQ(v.list->count(), 1);
        EXPECT_EQ(v.list->item(0)->text(), QStringLiteral("Laptop"));
        EXPECT_EQ(v.selected(), QString());
        EXPECT_EQ(v.ok->text(), QStringLiteral("Connect"));
        // Painting and pressing Connect now have to work from the one remaining row, not from the
        // removed found rows.
        v.list->viewport()->repaint();
        v.ok->click();
        EXPECT_TRUE(v.d->isVisible());
        EXPECT_EQ(v.message->text(), QStringLiteral("Pick a host from the list."));
      },
      &choice);
}

// Bravo's key code preselects it. The stream has mode 2 at 1600 × 900 and 75 fps, values the
// combos have no preset for.
TEST_F(ConnectDialogTest, EnterConnectsToTheSelectedHostWithTheCombosChoiceAndItsAddress) {
  ZZ_IN_OWN_NETWORK(false);
  const auto hosts = pair({"Alpha", "Bravo"});
  ConnectChoice choice;
  choice.key_code = key_code_of(hosts[1].key);
  choice.stream = {2, 1600, 900, 75};
  int first_fps = -1;
  ASSERT_TRUE(run(
      [&](const View &v) {
        // A size and a rate no preset has are offered as extra last items, selected.
        EXPECT_EQ(v.res->currentIndex(), v.res->count() - 1);
        EXPECT_EQ(v.res->currentText(), QStringLiteral("1600 \u00d7 900"));
        EXPECT_EQ(v.fps->currentIndex(), v.fps->count() - 1);
        EXPECT_EQ(v.fps->currentText(), QStringLiteral("75 fps"));
        // The user picks the first rate and types an address for the host.
        v.fps->setFocus();
        // Home on the focused rate combo picks its first item.
        press(v.d, Qt::Key_Home);
        EXPECT_EQ(v.fps->currentIndex(), 0);
        first_fps = v.fps->currentIndex();
        v.address->setFocus();
        // The surrounding spaces are trimmed from the address stored in the choice and saved for
        // the host.
        QTest::keyClicks(v.address, QStringLiteral(" 10.0.0.5:9000 "));
        EXPECT_EQ(v.selected(), QStringLiteral("Bravo")) << "typing keeps the selection";
        press(v.d, Qt::Key_Return);
        EXPECT_FALSE(v.d->isVisible());
      },
      &choice));
  EXPECT_EQ(first_fps, 0);
  EXPECT_EQ(choice.key_code, key_code_of(hosts[1].key));
  ASSERT_GE(choice.known_index, 0);
  EXPECT_EQ(key_code_of(known_.entries[choice.known_index].key), choice.key_code);
  EXPECT_EQ(choice.display_name, u"Bravo");
  EXPECT_EQ(choice.address, u"10.0.0.5:9000");
  // A paired host chosen from the list sets no found host, and found.port keeps kDiscoveryPort.
  EXPECT_FALSE(choice.has_found);
  EXPECT_EQ(choice.found.port, kDiscoveryPort);
  EXPECT_EQ(choice.stream.mode, 2);
  EXPECT_EQ(choice.stream.width, 1600);
  EXPECT_EQ(choice.stream.height, 900);
  // The size is kept because the size combo was not touched, while the first rate item stores 0.
  EXPECT_EQ(choice.stream.fps, 0) << "the first rate is this monitor's";
  EXPECT_EQ(app_load_host_address(choice.key_code), u"10.0.0.5:9000") << "kept for the next time";
}

// Each way out is tried after changing the size combo and typing a new address. None of those
// edits reaches the choice or the saved address.
TEST_F(ConnectDialogTest, EscCancelAndClosingReturnFalseAndLeaveTheChoiceAsItWas) {
  ZZ_IN_OWN_NETWORK(false);
  client_log_reset_for_tests();  // the log of this test's home
  const auto hosts = pair({"Alpha", "Bravo"});
  const std::string code = key_code_of(hosts[0].key);
  app_save_host_address(code, u"alpha.lan");
  enum How { kEsc, kCancel, kClose };
  for (How how : {kEsc, kCancel, kClose}) {
    SCOPED_TRACE(how == kEsc ? "Esc" : how == kCancel ? "Cancel" : "closing the window");
    ConnectChoice choice;
    choice.key_code = code;
    // Index 7 matches no row of the two paired hosts, so an overwrite would show.
    choice.known_index = 7;
    choice.address = u"as given";
    choice.display_name = u"as given";
    choice.stream = {1, 0, 0, 30};
    // A copy taken before the dialog opens, for comparing each field once it ends.
    const ConnectChoice before = choice;
    EXPECT_FALSE(run(
        [&](const View &v) {
          EXPECT_EQ(v.selected(), QStringLiteral("Alpha"));
          v.res->setCurrentIndex(0);
          v.address->setFocus();
          v.address->selectAll();
          QTest::keyClicks(v.address, QStringLiteral("typed.lan"));
          if (how == kEsc) press(v.d, Qt::Key_Escape);
          if (how == kCancel) v.click(v.cancel);
          if (how == kClose) v.d->close();
          EXPECT_FALSE(v.d->isVisible());
        },
        &choice));
    EXPECT_EQ(choice.key_code, before.key_code);
    EXPECT_EQ(choice.known_index, before.known_index);
    EXPECT_EQ(choice.address, before.address);
    EXPECT_EQ(choice.display_name, before.display_name);
    EXPECT_EQ(choice.stream, before.stream);
    EXPECT_FALSE(choice.has_found);
    EXPECT_EQ(app_load_host_address(code), u"alpha.lan") << "nothing is saved";
  }
}

// Enter with no row chosen, pressed from the address field, keeps the dialog open and shows a red
// message. The focus goes to Add host when the list is empty and to the list otherwise.
TEST_F(ConnectDialogTest, MissingChoicesAndGivenMessagesShowInTheErrorColour) {
  ZZ_IN_OWN_NETWORK(false);
  struct Case {
    const char *what;
    std::vector<std::string> paired;
    QString text;
    bool focus_list;
  } cases[] = {
      {"no rows", {}, "Add a host first: Add host\u2026 with its key code or address.", false},
      {"rows but none chosen", {"Alpha", "Bravo"}, "Pick a host from the list.", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zz_test::TempHome home;
    pair(c.paired);
    ConnectChoice choice;
    run(
        [&](const View &v) {
          EXPECT_EQ(v.message->text(), QString());
          v.address->setFocus();
          press(v.d, Qt::Key_Return);
          EXPECT_TRUE(v.d->isVisible());
          EXPECT_EQ(v.message->text(), c.text);
          EXPECT_EQ(v.message->palette().color(QPalette::WindowText), QColor(196, 43, 28));
          EXPECT_GT(reddest(v.message), 100) << "the message is drawn in the error colour";
          EXPECT_EQ(focus_of(v.d), c.focus_list ? static_cast<QWidget *>(v.list) : v.add);
        },
        &choice);
  }
  {
    // A message passed in is shown at once in red, while the title keeps its normal colour.
    SCOPED_TRACE("a message given to the dialog");
    ConnectChoice choice;
    run(
        [&](const View &v) {
          EXPECT_EQ(v.message->text(), QStringLiteral("The host ended the connection."));
          EXPECT_GT(reddest(v.message), 100);
          EXPECT_LT(reddest(v.title), 40) << "only the message line is red";
        },
        &choice, u"The host ended the connection.");
  }
}

// The search has to end first, because Tab skips Search again while it is disabled during a
// search.
TEST_F(ConnectDialogTest, TabVisitsTheControlsInTheOrderTheyWereMade) {
  ZZ_IN_OWN_NETWORK(false);
  pair({"Alpha"});
  ConnectChoice choice;
  run(
      [&](const View &v) {
        ASSERT_TRUE(wait_until([&] { return v.search_ended(); }, kSearchEndMs));
        v.list->setFocus();
        // Settings… is hidden in this viewer; the labels take no focus.
        const std::vector<QWidget *> chain = {v.search_again, v.address, v.res, v.fps, v.add,
                                              v.remove,       v.ok,      v.cancel, v.list};
        for (QWidget *want : chain) {
          press(v.d, Qt::Key_Tab);
          EXPECT_EQ(focus_of(v.d), want) << want->metaObject()->className() << " "
                                         << (qobject_cast<QPushButton *>(want)
                                                 ? qobject_cast<QPushButton *>(want)->text().toStdString()
                                                 : std::string());
        }
        // Backtab from the list goes back to Cancel.
        press(v.d, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(focus_of(v.d), v.cancel);
      },
      &choice);
}

// The first host's name contains tags. Selected by key code, it must be drawn and asked about as
// literal text.
TEST_F(ConnectDialogTest, HostNamesAreShownAsPlainTextAndRemovalAsksFirst) {
  ZZ_IN_OWN_NETWORK(false);
  const auto hosts = pair({"<b>x</b>", "Zulu"});
  const std::string code = key_code_of(hosts[0].key);
  app_save_host_address(code, u"x.lan");
  ConnectChoice choice;
  choice.key_code = code;
  run(
      [&](const View &v) {
        ASSERT_EQ(v.selected(), QStringLiteral("<b>x</b>"));
        for (QLabel *l : v.d->findChildren<QLabel *>())
          EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();

        // The row's name is drawn as its eight characters, not as a bold "x".
        const QRect row = v.list->visualItemRect(v.list->item(0));
        // The scan covers the name's part of the row: from 26 scaled pixels past the row's left
        // edge to 110 before its right, over rows 5 to 24. It finds the rightmost pixel that
        // differs from the background sampled just left of that area. Drawn literally, the ink
        // spans wider than "<b>x" in DemiBold; taken as markup, only a bold x would be drawn.
        const QImage img = v.list->viewport()->grab().toImage();
        const unsigned dpi = dialog_kit::dpi_of(v.d);
        const int left = row.left() + dialog_kit::scale(26, dpi);
        const int right = row.right() - dialog_kit::scale(110, dpi);
        const QRgb base = img.pixel(left - 2, row.top() + 2);
        int ink_right = left;
        for (int y = row.top() + dialog_kit::scale(5, dpi); y < row.top() + dialog_kit::scale(24, dpi); ++y)
          for (int x = left; x < right; ++x)
            if (img.pixel(x, y) != base) ink_right = std::max(ink_right, x);
        QFont bold = v.list->font();
        bold.setWeight(QFont::DemiBold);
        const QFontMetrics fm(bold);
        EXPECT_GT(ink_right - left, fm.horizontalAdvance(QStringLiteral("<b>x")))
            << "the tags were taken as markup";

        // Remove asks, in plain text; Cancel there changes nothing.
        bool asked = false;
        // Sets up a handler for the confirmation box that checks its plain-text question and
        // Cancel default, then clicks the given button.
        auto answer = [&](QMessageBox::StandardButton button) {
          when_shown(QStringLiteral("ZaviZuviru"), [&, button](QDialog *d) {
            auto *box = qobject_cast<QMessageBox *>(d);
            ASSERT_NE(box, nullptr);
            asked = true;
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_EQ(box->text(), QStringLiteral("Remove <b>x</b> from this PC?\n\nTo connect again you will need to "
                                                  "pair it again with its PIN or password."));
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
            box->button(button)->click();
          });
        };
        // Cancel in the box keeps both stored hosts and the selection.
        answer(QMessageBox::Cancel);
        v.click(v.remove);
        EXPECT_TRUE(asked);
        EXPECT_EQ(app_load_known_hosts().count, 2);
        EXPECT_EQ(v.selected(), QStringLiteral("<b>x</b>"));

        asked = false;
        // Ok removes the host: the stored list and the caller's known_ shrink to one, and its
        // saved address is dropped. The selection, the address field and Remove are cleared.
        answer(QMessageBox::Ok);
        v.click(v.remove);
        EXPECT_TRUE(asked);
        EXPECT_EQ(app_load_known_hosts().count, 1);
        EXPECT_EQ(known_.count, 1) << "the caller's list is reloaded";
        EXPECT_EQ(app_load_host_address(code), u"") << "its saved address goes with it";
        ASSERT_EQ(v.list->count(), 1);
        EXPECT_EQ(v.list->item(0)->text(), QStringLiteral("Zulu"));
        EXPECT_EQ(v.selected(), QString());
        EXPECT_EQ(v.address->text(), QString());
        EXPECT_FALSE(v.remove->isEnabled());
      },
      &choice);
}

// Replacing the list file with a folder makes the removal fail to save. The row, the selection,
// the caller's list and the saved address all stay. The message points to the client log, and the
// log records the failure but no removal.
TEST_F(ConnectDialogTest, ARemovalThatCouldNotBeSavedIsShownAndTheRowStays) {
  ZZ_IN_OWN_NETWORK(false);
  client_log_reset_for_tests();  // the log of this test's home
  const auto hosts = pair({"Alpha", "Bravo"});
  const std::string code = key_code_of(hosts[0].key);
  app_save_host_address(code, u"alpha.lan");
  const std::string list_path = home_.config_dir() + "/known-hosts.txt";
  const std::string stored = zz_test::read_all(list_path);
  ConnectChoice choice;
  choice.key_code = code;
  run(
      [&](const View &v) {
        ASSERT_EQ(v.selected(), QStringLiteral("Alpha"));
        ASSERT_TRUE(wait_until([&] { return v.search_ended(); }, kSearchEndMs));
        // A folder in the list's place: it can be neither read nor replaced.
        ASSERT_EQ(::unlink(list_path.c_str()), 0);
        ASSERT_EQ(::mkdir(list_path.c_str(), 0700), 0);
        when_shown(QStringLiteral("ZaviZuviru"), [&](QDialog *d) {
          auto *box = qobject_cast<QMessageBox *>(d);
          ASSERT_NE(box, nullptr);
          // The rows are rebuilt while the question is open, as a search's
          // results would rebuild them.
          v.search_again->click();
          box->button(QMessageBox::Ok)->click();
        });
        v.click(v.remove);
        EXPECT_EQ(v.message->text(), QStringLiteral("Could not remove Alpha: the list of paired hosts could not be "
                                                    "saved. See ") +
                                         QString::fromStdString(client_log_path()) + QStringLiteral("."));
        EXPECT_GT(reddest(v.message), 100) << "the failure is drawn in the error colour";
        EXPECT_EQ(v.list->count(), 2);
        EXPECT_EQ(v.selected(), QStringLiteral("Alpha"));
        EXPECT_EQ(known_.count, 2);
        EXPECT_EQ(app_load_host_address(code), u"alpha.lan") << "its saved address stays with it";
        const std::string log = zz_test::read_all(client_log_path());
        EXPECT_NE(log.find("dialog: could not remove " + code), std::string::npos);
        EXPECT_EQ(log.find("dialog: removed"), std::string::npos);
        ::rmdir(list_path.c_str());
        zz_test::write_all(list_path, stored);
      },
      &choice);
}

// A real host with PIN pairing reports its PIN, port and key code on lines of its output. Typing
// its address with nothing selected and pressing Enter opens the add-host dialog. Once that
// pairing succeeds, the connect dialog also ends with a choice.
TEST_F(ConnectDialogTest, AnAddressTypedWithNothingSelectedPairsAndConnectsAtOnce) {
  ZZ_IN_OWN_NETWORK(false);
  zz_test::ChildProcess host({ZZ_TEST_HOST, "--port", "0", "--pin-pairing", "60", "--max-seconds", "60"});
  std::string line;
  ASSERT_TRUE(host.wait_line("pin", 60000, &line));
  const std::string pin = zz_test::line_fields(line)["value"];
  ASSERT_TRUE(host.wait_line("host", 60000, &line));
  const std::string address = "127.0.0.1:" + zz_test::line_fields(line)["port"];
  const std::string code = zz_test::line_fields(line)["code"];

  ConnectChoice choice;
  ASSERT_TRUE(run(
      [&](const View &v) {
        v.address->setFocus();
        QTest::keyClicks(v.address, QString::fromStdString(address));
        when_shown(kAddTitle, [&](QDialog *add) {
          const auto edits = add->findChildren<QLineEdit *>(QString(), Qt::FindDirectChildrenOnly);
          ASSERT_EQ(edits.size(), 3);
          EXPECT_EQ(edits[1]->text(), QString::fromStdString(address)) << "the typed address is handed on";
          edits[2]->setFocus();
          QTest::keyClicks(edits[2], QString::fromStdString(pin));
          press(add, Qt::Key_Return);
          // The pairing gets up to 20 seconds, and the add-host dialog closes once it succeeds.
          wait_until([&] { return !add->isVisible(); }, 20000);
        });
        press(v.d, Qt::Key_Return);
      },
      &choice));
  // The choice describes the newly paired host, the only entry of the reloaded list.
  EXPECT_EQ(choice.key_code, code);
  EXPECT_EQ(choice.display_name, u"test host");
  EXPECT_EQ(choice.address, to_wide(address));
  ASSERT_EQ(known_.count, 1);
  EXPECT_EQ(choice.known_index, 0);
  EXPECT_TRUE(host.wait_line("paired", 5000));
  host.stop();
}

// The combos follow a stream saved elsewhere only when it differs from what they show. A save
// equal to the shown stream leaves the user's pick alone; when only the size differs, only the
// size combo changes.
TEST_F(ConnectDialogTest, AStreamSavedWhileTheDialogIsOpenReplacesTheCombosWhenItDiffers) {
  ZZ_IN_OWN_NETWORK(false);
  pair({"Alpha"});
  struct Case {
    const char *what;
    StreamSettings shown, saved;
    bool user_picks;         // the user chooses the first resolution before the save
    const char16_t *res;     // the combos after the event; null: as they were before it
    const char16_t *fps;
  } cases[] = {
      {"another mode and rate", {0, 0, 0, 0}, {2, 1600, 900, 75}, false, u"1600 \u00d7 900", u"75 fps"},
      {"only the explicit size differs", {2, 1280, 800, 0}, {2, 1600, 900, 0}, true, u"1600 \u00d7 900", nullptr},
      {"the saved stream is the one shown: the user's choice stays", {1, 0, 0, 30}, {1, 0, 0, 30}, true, nullptr,
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConnectChoice choice;
    choice.stream = c.shown;
    bool ran = false;
    run(
        [&](const View &v) {
          ran = true;
          if (c.user_picks) v.res->setCurrentIndex(0);
          const QString res_before = v.res->currentText(), fps_before = v.fps->currentText();
          // Saved by another part of the process, which then tells the windows.
          app_save_stream_settings(c.saved);
          // The prefs-changed notice is posted, so sendPostedEvents delivers it before the checks.
          client_role_post_prefs_changed();
          QCoreApplication::sendPostedEvents();
          // A null expected text means the combo keeps the text it had before the save.
          EXPECT_EQ(v.res->currentText(), c.res ? QString::fromUtf16(c.res) : res_before);
          EXPECT_EQ(v.fps->currentText(), c.fps ? QString::fromUtf16(c.fps) : fps_before);
          press(v.d, Qt::Key_Escape);
        },
        &choice);
    EXPECT_TRUE(ran);
  }
}

}  // namespace
