// Copy and paste between the host and this machine's other applications
// (xclip stands for them): each way once, and never echoed back.
#include <string>

#include "acceptance/acceptance_harness.h"
#include "support/x_clipboard.h"

namespace zz_accept {
namespace {

TEST_F(Acceptance, TextCopiedOnEitherSideCanBePastedOnTheOtherWithoutEcho) {
  ZZ_ACCEPTANCE_BEGIN(120000);
  HostRun &host = start_host({"--pin-pairing", "60"});
  start_viewer({host.endpoint(), "--pin", host.pin});
  const std::string window = main_window(".*@ ", scaled(60000));
  ASSERT_FALSE(window.empty()) << "no streaming window";

  // Host to here: what another application pastes, byte for byte (UTF-8).
  const std::string from_host = "copied on the host: Gr\u00fc\u00dfe \u2014 1";
  ASSERT_TRUE(host.command("clip " + from_host));
  std::string pasted;
  EXPECT_TRUE(wait_until([&] { return zz_test::clipboard_get(&pasted, scaled(3000)) && pasted == from_host; },
                         scaled(10000)))
      << "pasted: " << pasted;

  // Here to the host, once.
  ASSERT_TRUE(zz_test::clipboard_set("copied here 2"));
  std::string line;
  ASSERT_TRUE(host.wait_line("clip_recv", scaled(10000), &line)) << "the copy did not reach the host";
  auto f = zz_test::line_fields(line);
  EXPECT_EQ(f["kind"], "1");
  EXPECT_EQ(f["bytes"], "13");
  EXPECT_EQ(f["text"], "copied_here_2");

  // No echo: the host's item did not come back, this copy came once, and the
  // clipboard here still holds it.
  wait_until([] { return false; }, 1000 * slowdown());
  EXPECT_EQ(host.lines("clip_recv").size(), 1u) << "an item went to the host twice or came back";
  EXPECT_TRUE(zz_test::clipboard_get(&pasted, scaled(3000)));
  EXPECT_EQ(pasted, "copied here 2");
  EXPECT_EQ(quit_viewer(window), 0);
}

}  // namespace
}  // namespace zz_accept
