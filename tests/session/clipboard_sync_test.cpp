// Clipboard sync against a host-side transfer engine, with a fake local
// clipboard: what is sent, what is applied, and what never crosses.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <tesk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/clipboard/clipboard_images.h"
#include "platform/user_folders.h"
#include "session/clipboard/clipboard_sync.h"
#include "support/clipboard_host.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

using zz_test::clip_logged;
using zz_test::clip_logged_count;
using zz_test::clip_logged_prefix;

// Makes one QCoreApplication for the whole test binary on first use and never deletes it; argc and
// argv are static because the application keeps references to them.
QCoreApplication *app() {
  static int argc = 1;
  static char name[] = "test_session";
  static char *argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// The local clipboard: the test copies into it; the sync sets it.
class FakeBackend : public ClipboardBackend {
 public:
  // Shared between the test and the backend that the sync owns, so the test can still read and
  // change the clipboard through local.
  struct State {
    std::mutex mutex;
    LocalClip clip;
    bool owns = false;
    std::function<void()> changed;
    std::vector<QString> texts_set;
    std::vector<std::pair<QByteArray, QImage>> images_set;
  };
  explicit FakeBackend(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // The sync registers this callback; user_copies calls it unconditionally, so it needs the sync
  // to have registered before any copy is made.
  void watch(std::function<void()> changed) override { s_->changed = std::move(changed); }
  bool owns() const override { return s_->owns; }
  LocalClip read() const override { return s_->clip; }
  // Replaces the whole clip, marks it as ours and fires the change at once, so the sync sees its
  // own write and can tell it apart from a user copy by owns().
  void set_text(const QString &text) override {
    s_->clip = LocalClip{};
    s_->clip.has_text = true;
    s_->clip.text = text;
    s_->owns = true;
    s_->texts_set.push_back(text);
    if (s_->changed) s_->changed();  // Qt reports its own change at once
  }
  // Any text is dropped along with the rest of the clip, so after this only the picture is on the
  // clipboard.
  void set_image(const QByteArray &png, const QImage &picture) override {
    s_->clip = LocalClip{};
    s_->clip.png = png;
    s_->owns = true;
    s_->images_set.emplace_back(png, picture);
    if (s_->changed) s_->changed();
  }

 private:
  std::shared_ptr<State> s_;
};

// The host's engine and the two threads' worth of packet passing between it
// and the sync (each side's packets go through a queue, as over a network).
class ClipboardSync : public ::testing::Test {
 protected:
  static constexpr uint32_t kSession = 0x5151;
  static constexpr uint64_t kDatagram = 1200;

  // The sync is created with the log capture callback and the fake backend, then started; the host
  // engine starts only after that, because it is handed the running sync.
  void SetUp() override {
    app();
    zz_test::clear_clip_log();
    local = std::make_shared<FakeBackend::State>();
    sync = std::make_unique<WinClipboardSync>(&zz_test::capture_clip_log, true, std::make_unique<FakeBackend>(local));
    ASSERT_TRUE(sync->start());
    ASSERT_TRUE(host.start(sync.get()));
  }

  // The host is stopped before the sync, the reverse of the order in which they were started.
  void TearDown() override {
    host.stop();
    sync->stop();
  }

  // Runs the GUI thread's events until done() or the time is up.
  template <class F>
  bool wait_for(F done, std::chrono::milliseconds limit = 10000ms) {
    // done() is checked once more after the deadline, so a condition met during the last sleep
    // still counts; the short-limit calls ignore the result and only let time pass before a
    // negative check.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  // owns is set to false so the sync treats the change as another application's copy rather than
  // its own write.
  void user_copies(LocalClip clip) {
    local->clip = std::move(clip);
    local->owns = false;
    local->changed();
  }
  void user_copies_text(const QString &text) {
    LocalClip c;
    c.has_text = true;
    c.text = text;
    user_copies(c);
  }
  size_t host_count() { return host.count(); }
  std::pair<uint8_t, std::string> host_item(size_t i) { return host.item(i); }
  void host_offers(uint8_t kind, const std::string &bytes) { ASSERT_NE(host.offer(kind, bytes), 0u); }

  std::shared_ptr<FakeBackend::State> local;
  std::unique_ptr<WinClipboardSync> sync;
  zz_test::ClipboardHost host{kSession, kDatagram};
};

std::string png_of(const QImage &img) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(encode_png(img, &bytes));
  return std::string(bytes.begin(), bytes.end());
}

// Bitwise CRC-32 as PNG chunks use it. 0u - (c & 1) is all ones when the low bit is set and zero
// otherwise, so the polynomial is XORed in only for odd values.
uint32_t crc32_of(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A small, valid PNG whose header declares width x height.
std::string png_declaring(uint32_t width, uint32_t height) {
  std::string png = png_of(QImage(1, 1, QImage::Format_ARGB32));
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // After the 8-byte signature and the IHDR chunk's 4-byte length, its type sits at 12 and its
  // data at 16. Width is at 16, height at 20, and the CRC over type plus 13 data bytes (12..28, 17
  // bytes) is stored at 29. The patched file stays valid apart from its size.
  put32(16, width);  // IHDR data starts after the signature, length and type
  put32(20, height);
  put32(29, crc32_of(reinterpret_cast<const uint8_t *>(png.data()) + 12, 17));
  return png;
}

TEST_F(ClipboardSync, LocalTextReachesTheHostWithLfLineEndsOnce) {
  // CRLF becomes LF but a lone trailing CR is kept, and copying the same normalised text again
  // sends nothing more.
  user_copies_text(QStringLiteral("one\r\ntwo\nthree\r"));
  ASSERT_TRUE(wait_for([&] { return host_count() == 1; }));
  EXPECT_EQ(host_item(0), (std::pair<uint8_t, std::string>(TESK_CLIP_TEXT, "one\ntwo\nthree\r")));
  user_copies_text(QStringLiteral("one\ntwo\nthree\r"));  // the same item again
  wait_for([&] { return host_count() > 1; }, 300ms);
  EXPECT_EQ(host_count(), 1u);
}

// Host text is applied with LF line ends; an identical second offer is logged as already present,
// is not set again, and is not sent back to the host.
TEST_F(ClipboardSync, HostTextIsAppliedWithLfAndNotEchoed) {
  host_offers(TESK_CLIP_TEXT, "from\r\nhost\n");
  ASSERT_TRUE(wait_for([&] { return local->texts_set.size() == 1; }));
  EXPECT_EQ(local->texts_set[0], QStringLiteral("from\nhost\n"));
  host_offers(TESK_CLIP_TEXT, "from\r\nhost\n");
  ASSERT_TRUE(wait_for([&] { return clip_logged("clipboard: #2 is already on the clipboard"); }));
  EXPECT_EQ(local->texts_set.size(), 1u);
  EXPECT_EQ(host_count(), 0u);
}

TEST_F(ClipboardSync, NothingCrossesWhenSecretSyncOffOrNoSession) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
  } cases[] = {
      {"secret", [] {}},
      {"sync off", [this] { sync->set_enabled(false); }},
      {"no session", [this] { sync->session_down(0); }},
  };
  // Each case arranges one reason to send nothing, copies, then re-enables sync and brings a
  // session up, showing that neither sends the earlier copy afterwards.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    LocalClip clip;
    clip.has_text = true;
    clip.text = QString::fromUtf8(c.name);
    clip.secret = std::string(c.name) == "secret";
    user_copies(clip);
    sync->set_enabled(true);
    host.session_up();  // a session that comes later sends nothing for that copy
    wait_for([&] { return host_count() > 0; }, 300ms);
    EXPECT_EQ(host_count(), 0u);
  }
  EXPECT_TRUE(clip_logged("clipboard: local change is marked private (ExcludeClipboardContentFromMonitorProcessing); not sent"));

  // With sync off, an item offered by the host is logged and not applied.
  sync->set_enabled(false);
  host_offers(TESK_CLIP_TEXT, "while off");
  EXPECT_TRUE(wait_for([&] { return clip_logged("clipboard: #1 not applied (sync is off)"); }));
  EXPECT_TRUE(local->texts_set.empty());
}

// A clip carrying only an unread reason is logged with that reason and never sent.
TEST_F(ClipboardSync, APictureTheClipboardDidNotHandOverIsLoggedWithWhyAndNotSent) {
  LocalClip clip;
  clip.unread = "the application holding it stopped handing it over";
  user_copies(clip);
  EXPECT_TRUE(clip_logged("clipboard: local picture not sent: the application holding it stopped handing it over"));
  wait_for([&] { return host_count() > 0; }, 300ms);
  EXPECT_EQ(host_count(), 0u);
}

TEST_F(ClipboardSync, SessionDownOfAnotherSessionChangesNothing) {
  // A session id other than kSession is ignored, so the next copy still reaches the host.
  sync->session_down(kSession + 1);
  user_copies_text(QStringLiteral("still up"));
  ASSERT_TRUE(wait_for([&] { return host_count() == 1; }));
  EXPECT_EQ(host_item(0).second, "still up");
}

// The PNG bytes go to the clipboard unchanged, while the picture beside them is flattened onto
// white: alpha 128 black gives 255*(1-128/255), about 127 grey, and fully transparent gives white.
TEST_F(ClipboardSync, HostPngGoesOnTheClipboardByteEqualBesideAnOpaquePicture) {
  QImage img(3, 1, QImage::Format_ARGB32);
  img.setPixel(0, 0, qRgba(0, 0, 0, 128));    // half-transparent black
  img.setPixel(1, 0, qRgba(10, 200, 30, 255));  // opaque
  img.setPixel(2, 0, qRgba(90, 90, 90, 0));     // transparent
  const std::string png = png_of(img);
  host_offers(TESK_CLIP_PNG, png);
  ASSERT_TRUE(wait_for([&] { return local->images_set.size() == 1; }));
  EXPECT_EQ(local->images_set[0].first.toStdString(), png);
  const QImage &pasted = local->images_set[0].second;
  EXPECT_EQ(pasted.pixel(0, 0), qRgba(127, 127, 127, 255));
  EXPECT_EQ(pasted.pixel(1, 0), qRgba(10, 200, 30, 255));
  EXPECT_EQ(pasted.pixel(2, 0), qRgba(255, 255, 255, 255));
  EXPECT_EQ(host_count(), 0u);  // not echoed
}

TEST_F(ClipboardSync, UnreadablePngsAreLoggedAndLeaveTheClipboardAlone) {
  host_offers(TESK_CLIP_PNG, "not a picture at all");
  EXPECT_TRUE(wait_for([&] { return clip_logged("clipboard: #1 is not a readable PNG"); }));
  // 16384 x 16384 declared in a file of a few dozen bytes: a gigabyte of pixels.
  host_offers(TESK_CLIP_PNG, png_declaring(16384, 16384));
  EXPECT_TRUE(wait_for([&] { return clip_logged("clipboard: #2 is not a readable PNG"); }));
  EXPECT_TRUE(local->images_set.empty());
}

// A local picture is encoded as PNG and decodes back to the same image.
TEST_F(ClipboardSync, LocalPictureIsSentAsPng) {
  LocalClip clip;
  clip.image = QImage(4, 2, QImage::Format_ARGB32);
  clip.image.fill(qRgba(1, 2, 3, 200));
  user_copies(clip);
  ASSERT_TRUE(wait_for([&] { return host_count() == 1; }));
  auto [kind, bytes] = host_item(0);
  EXPECT_EQ(kind, TESK_CLIP_PNG);
  QImage back;
  ASSERT_TRUE(decode_png(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &back));
  EXPECT_EQ(back, clip.image);
}

// A picture of noise: large to encode and decode, so the worker is still busy
// with it when the next item comes.
QImage noise_picture(int side, uint32_t seed) {
  QImage img(side, side, QImage::Format_RGB32);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // A linear congruential step; the top 24 bits of the seed become the colour and the alpha
      // byte is forced to opaque.
      seed = seed * 1664525u + 1013904223u;
      img.setPixel(x, y, 0xFF000000u | (seed >> 8));
    }
  return img;
}

// The picture is large enough to still be decoding when the newer text arrives; whatever happens
// to the picture, the clipboard ends on the text.
TEST_F(ClipboardSync, AHostPictureStillDecodingIsNotAppliedOverNewerText) {
  host_offers(TESK_CLIP_PNG, png_of(noise_picture(1200, 1)));
  // Whole before the next starts, or the engine drops it for the newer one.
  ASSERT_TRUE(wait_for([&] { return clip_logged_prefix("clipboard: received #1 "); }, 10000ms));
  host_offers(TESK_CLIP_TEXT, "newer");
  ASSERT_TRUE(wait_for([&] { return local->texts_set.size() == 1; }, 10000ms));
  // The picture comes first or never; either way the text is last.
  wait_for([&] { return clip_logged("clipboard: #1 not applied (a newer item came first)") || !local->images_set.empty(); },
           10000ms);
  EXPECT_TRUE(local->clip.has_text);
  EXPECT_EQ(local->clip.text, QStringLiteral("newer"));
}

TEST_F(ClipboardSync, LocalItemsReachTheHostInTheOrderTheyWereCopied) {
  LocalClip picture;
  picture.image = noise_picture(1200, 2);
  user_copies(picture);
  user_copies_text(QStringLiteral("copied after the picture"));
  ASSERT_TRUE(wait_for([&] { return host_count() >= 1 && host_item(host_count() - 1).first == TESK_CLIP_TEXT; },
                       10000ms));
  // A picture offered after the text would arrive after it.
  wait_for([&] { return clip_logged("clipboard: a local picture was replaced by a newer copy before it was sent"); },
           10000ms);
  // The last item the host holds must be the text, whether or not the picture was sent before it.
  const auto [kind, bytes] = host_item(host_count() - 1);
  ASSERT_EQ(kind, TESK_CLIP_TEXT) << "the picture arrived after the text";
  EXPECT_EQ(bytes, "copied after the picture");
}

// Eight pictures are copied back to back; the last uses seed 10 + 7 = 17, and at most two send
// lines may be logged.
TEST_F(ClipboardSync, PicturesCopiedInQuickSuccessionAreNotAllEncodedAndOnlyTheLastIsSent) {
  constexpr int kCopies = 8;
  for (int i = 0; i < kCopies; ++i) {
    LocalClip picture;
    picture.image = noise_picture(600, uint32_t(10 + i));
    user_copies(picture);
  }
  const QImage last = noise_picture(600, 10 + kCopies - 1);
  QImage back;
  ASSERT_TRUE(wait_for(
      [&] {
        if (host_count() == 0) return false;
        const auto [kind, bytes] = host_item(host_count() - 1);
        return kind == TESK_CLIP_PNG &&
               decode_png(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &back) &&
               back.convertToFormat(QImage::Format_RGB32) == last;
      },
      20000ms));
  // The copies waiting behind the one being encoded were replaced, not queued:
  // at most that one and the last were offered.
  EXPECT_LE(clip_logged_count("clipboard: sending #"), 2u);
}

TEST(ClipboardFingerprint, IsFnv1aOfKindThenData) {
  // FNV-1a 64 of the bytes "\x01" "a": the published offset basis and prime.
  uint64_t h = 14695981039346656037ull;
  // The kind byte is hashed before the data, so the same data under another kind gives another
  // fingerprint.
  for (uint8_t b : {uint8_t{1}, uint8_t{'a'}}) h = (h ^ b) * 1099511628211ull;
  const uint8_t a = 'a';
  EXPECT_EQ(clip_fingerprint(1, &a, 1), h);
  EXPECT_NE(clip_fingerprint(2, &a, 1), h);
}

}  // namespace

namespace {

// With no file, sync reads as on. Writing off creates a [clipboard] section with sync=0. An
// existing section keeps its own capitalisation, while the value line is rewritten without spaces.
TEST(ClipboardSetting, SyncKeyOfClientIniSwitchesItAndDefaultsToOn) {
  zz_test::TempHome home;
  EXPECT_TRUE(client_clipboard_enabled());  // no file yet
  client_clipboard_set_enabled(false);
  EXPECT_EQ(zz_test::read_all(home.config_dir() + "/client.ini"), "[clipboard]\nsync=0\n");
  EXPECT_FALSE(client_clipboard_enabled());
  zz_test::write_all(home.config_dir() + "/client.ini", "[Clipboard]\nsync = 7\n");
  EXPECT_TRUE(client_clipboard_enabled());  // any non-zero value is on
  client_clipboard_set_enabled(true);
  EXPECT_EQ(zz_test::read_all(home.config_dir() + "/client.ini"), "[Clipboard]\nsync=1\n");
}

// With no HOME, no XDG_CONFIG_HOME and no password database there is no settings folder: sync
// reads as on, setting it off stores nothing, and no config folder is created.
TEST(ClipboardSetting, WithoutASettingsFolderItReadsOnAndStoresNothing) {
  zz_test::TempHome home;
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  platform::ignore_password_db_for_tests(true);
  EXPECT_TRUE(client_clipboard_enabled());
  client_clipboard_set_enabled(false);
  EXPECT_TRUE(client_clipboard_enabled());
  platform::ignore_password_db_for_tests(false);
  EXPECT_FALSE(zz_test::exists(home.config_dir()));
}

}  // namespace
