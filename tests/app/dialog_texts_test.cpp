// Connect dialog status line and the add-host dialog's lockout targets.
#include <gtest/gtest.h>

#include "app/dialogs/add_host_dialog.h"
#include "app/dialogs/connect_dialog.h"

namespace {

// The cases fix the order in which connect_status_text picks a text. Searching wins even with rows
// present. Zero rows give the Add host hint. Any paired host gives the "online here" line, which
// drops the others clause when others is 0. Only with no paired hosts does the "Found" line
// appear, with "Select it" for one host and "Select one" for more.
TEST(ConnectDialogStatus, FirstMatchingConditionGivesTheText) {
  struct Case {
    bool searching;
    size_t rows, online, paired, others;
    std::u16string text;
  } cases[] = {
      {true, 3, 1, 2, 1, u"Searching the network\u2026"},
      {false, 0, 0, 0, 0, u"No host found on this network. Use Add host\u2026 with its key code or address."},
      {false, 3, 2, 2, 1, u"2 of your hosts online here \u00b7 1 other found. Offline hosts are reached over the internet."},
      {false, 4, 0, 2, 2, u"0 of your hosts online here \u00b7 2 others found. Offline hosts are reached over the internet."},
      {false, 2, 1, 2, 0, u"1 of your hosts online here. Offline hosts are reached over the internet."},
      {false, 1, 0, 0, 1, u"Found 1 host. Select it and press Pair\u2026"},
      {false, 2, 0, 0, 2, u"Found 2 hosts. Select one and press Pair\u2026"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(connect_status_text(c.searching, c.rows, c.online, c.paired, c.others), c.text);
}

// Lockout keys: a discovered host gives "lan:" plus its LAN id, ahead of any key code or address.
// Without one the key code is used, and an empty code falls back to the address text. Each way of
// naming a host therefore gets its own key.
TEST(AddHostDialog, LockoutTargetsAreApartPerWayOfNamingTheHost) {
  DiscoveredHost found;
  found.lan_id = 4242;
  EXPECT_EQ(pairing_target_key(&found, "ABCD-EFGH", "10.0.0.2"), "lan:4242");
  EXPECT_EQ(pairing_target_key(nullptr, "ABCD-EFGH", "10.0.0.2"), "ABCD-EFGH");
  EXPECT_EQ(pairing_target_key(nullptr, "", "10.0.0.2"), "10.0.0.2");
}

}  // namespace
