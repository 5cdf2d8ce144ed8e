// client.ini in the user's settings folder: private files, and nothing at all
// without a home folder.
#include <gtest/gtest.h>

#include "app/config/client_ini.h"
#include "platform/user_folders.h"
#include "support/temp_home.h"

#include <cstdlib>
#include <filesystem>

namespace {

using zz_test::mode_of;
using zz_test::read_all;

// Section and key names match without regard to case while the written key keeps its case, and a
// string read's limit counts a terminator: a limit of 3 returns two characters, a limit of 5
// returns "fall".
TEST(ClientIni, KeysAreWrittenToAPrivateFileInAPrivateFolder) {
  zz_test::TempHome home;
  EXPECT_EQ(client_ini_path(), home.config_dir() + "/client.ini");
  EXPECT_TRUE(client_ini_write("clipboard", "sync", u"0"));
  EXPECT_TRUE(client_ini_write("addresses", "ABCD-EFGH", u"h\u00f6st:5000"));
  EXPECT_EQ(client_ini_int("Clipboard", "Sync", 1), 0);
  EXPECT_EQ(client_ini_string("addresses", "abcd-efgh", u"", 300), u"h\u00f6st:5000");
  EXPECT_EQ(client_ini_string("addresses", "abcd-efgh", u"", 3), u"h\u00f6");
  EXPECT_EQ(client_ini_string("addresses", "none", u"fallback", 5), u"fall");
  EXPECT_EQ(client_ini_section("ADDRESSES"), std::vector<std::u16string>{u"ABCD-EFGH=h\u00f6st:5000"});
  EXPECT_EQ(mode_of(home.config_dir()), 0700u);
  EXPECT_EQ(mode_of(client_ini_path()), 0600u);

  // Every file left in the folder, not only client.ini, must be private.
  for (const auto &entry : std::filesystem::directory_iterator(home.config_dir()))
    EXPECT_EQ(mode_of(entry.path().string()), 0600u) << entry.path();

  // Writing nullopt removes the key but leaves its section header; the file holds the text as
  // UTF-8.
  EXPECT_TRUE(client_ini_write("clipboard", "sync", std::nullopt));
  EXPECT_EQ(client_ini_int("clipboard", "sync", 1), 1);
  EXPECT_EQ(read_all(client_ini_path()), "[clipboard]\n[addresses]\nABCD-EFGH=h\xc3\xb6st:5000\n");
}

// With HOME and XDG_CONFIG_HOME unset and the password database ignored, no settings path can be
// found.
TEST(ClientIni, WithoutAHomeFolderReadsGiveFallbacksAndNothingIsWritten) {
  zz_test::TempHome home;
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  platform::ignore_password_db_for_tests(true);
  EXPECT_EQ(client_ini_path(), "");
  EXPECT_FALSE(client_ini_write("clipboard", "sync", u"0"));
  EXPECT_EQ(client_ini_int("clipboard", "sync", 1), 1);
  EXPECT_EQ(client_ini_string("connection", "last", u"x", 32), u"x");
  // Lookups are restored before the folder check so later tests find their home again.
  platform::ignore_password_db_for_tests(false);
  EXPECT_FALSE(zz_test::exists(home.config_dir()));
}

}  // namespace
