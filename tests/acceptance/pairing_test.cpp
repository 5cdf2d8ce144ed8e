// Pairing from the command line with a host that only the relay reaches: the
// viewer finds it by its key code, pairs by PIN, streams over the relay and
// keeps the host, but never the PIN.
#include <filesystem>
#include <string>

#include <tesk.h>

#include "acceptance/acceptance_harness.h"

namespace zz_accept {
namespace {

using zz_test::tree_contains;

TEST_F(Acceptance, KeyCodeAndPinPairThroughTheRelayWhenDirectTrafficIsDropped) {
  ZZ_ACCEPTANCE_BEGIN(180000);
  ASSERT_NO_FATAL_FAILURE(start_relay());
  ASSERT_NO_FATAL_FAILURE(viewer_uses_test_relay());
  HostRun &host = start_host({"--pin-pairing", "300", "--relay", relay_link(), "--drop-direct", "--width", "640",
                              "--height", "360"});
  ASSERT_FALSE(host.pin.empty());
  const std::string code = host.fields["code"];
  ASSERT_EQ(code.size(), 9u) << "key code " << code;

  start_viewer({code, "--pin", host.pin});
  const std::string window = main_window(".* @ ", scaled(60000));
  ASSERT_FALSE(window.empty()) << "no streaming viewer window";

  // The title names the relay path, and the host saw the viewer come through it.
  std::string title;
  EXPECT_TRUE(wait_title(window, std::string("640x360 @ [0-9]+") + kDash + "Relay via " + kRelayAddress + "$",
                         scaled(10000), &title))
      << title;
  std::string connected;
  ASSERT_TRUE(host.wait_line("connected", scaled(5000), &connected));
  EXPECT_EQ(zz_test::field_u64(zz_test::line_fields(connected), "path"), uint64_t(TESK_PATH_RELAY)) << connected;
  EXPECT_FALSE(host.lines("paired").empty()) << "the host saw no pairing";

  // The PIN left the process's arguments once it started.
  const std::string cmdline = zz_test::read_all("/proc/" + std::to_string(viewer->pid()) + "/cmdline");
  EXPECT_NE(cmdline.find(code), std::string::npos) << "not the viewer's arguments";
  EXPECT_EQ(cmdline.find(host.pin), std::string::npos) << "the PIN is still in the arguments";

  EXPECT_EQ(quit_viewer(window), 0);
  const std::string known = zz_test::read_all(home->config_dir() + "/known-hosts.txt");
  EXPECT_NE(known.find("zavizuviru-hosts-v1"), std::string::npos) << known;
  EXPECT_NE(known.find(host.fields["key"]), std::string::npos) << "the host is not among the known hosts:\n" << known;
  EXPECT_FALSE(tree_contains(home->root(), host.pin)) << "the PIN was written to a file";
}

}  // namespace
}  // namespace zz_accept
