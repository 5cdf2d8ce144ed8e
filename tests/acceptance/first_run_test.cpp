// A user's first start of the viewer: no arguments opens the connect dialog,
// and this PC's identity is created in private files and folders.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acceptance/acceptance_harness.h"

namespace zz_accept {
namespace {

TEST_F(Acceptance, FirstRunOpensTheConnectDialogAndKeepsTheNewIdentityPrivate) {
  ZZ_ACCEPTANCE_BEGIN(90000);
  const std::string store = home->config_dir();
  ASSERT_FALSE(zz_test::exists(store));

  start_viewer({});
  const std::string dialog = zz_test::find_window(std::string("^ZaviZuviru") + kDash + "Connect$", scaled(30000));
  ASSERT_FALSE(dialog.empty()) << "no connect dialog";
  ASSERT_TRUE(wait_until([&] { return zz_test::exists(store + "/identity"); }, scaled(10000)))
      << "no identity in " << store;

  // Every folder the viewer made under HOME is its user's alone; no file in
  // them is writable by others, and the secrets (the identity, the key that
  // seals it) are readable by their owner only.
  std::vector<std::string> secrets = {store + "/identity"};
  for (const std::string &top : {home->config_dir(), home->state_dir()}) {
    if (!zz_test::exists(top)) continue;
    EXPECT_EQ(zz_test::mode_of(top), 0700u) << top;
    for (const auto &e : std::filesystem::recursive_directory_iterator(top)) {
      const std::string p = e.path().string();
      if (e.is_directory()) {
        EXPECT_EQ(zz_test::mode_of(p), 0700u) << p;
      } else if (e.is_regular_file()) {  // the single-instance socket has its own rules
        EXPECT_EQ(zz_test::mode_of(p) & 022, 0u) << p;
        if (e.path().extension() == ".key") secrets.push_back(p);
      }
    }
  }
  EXPECT_GE(secrets.size(), 2u) << "no sealing key";
  for (const auto &p : secrets) EXPECT_EQ(zz_test::mode_of(p), 0600u) << p;
  // The identity holds the secret key: stored sealed, never in the clear.
  EXPECT_EQ(zz_test::read_all(store + "/identity").substr(0, 4), "ZZS1");

  // Closing the dialog ends the program cleanly.
  press_keys(dialog, "Escape");
  EXPECT_EQ(viewer->wait_exit(scaled(15000)), 0) << "the viewer did not end when its dialog closed";
}

}  // namespace
}  // namespace zz_accept
