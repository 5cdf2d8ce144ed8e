// The seam between clipboard sync and the system clipboard: what the local
// clipboard holds, whether this process owns it, and setting it. GUI thread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>

// What the local clipboard holds after a change, in the order sync looks at it.
struct LocalClip {
  bool secret = false;  // marked private by a password manager
  bool has_text = false;
  QString text;
  QByteArray png;  // image/png as offered
  QImage image;    // any other picture
  // Why a picture on offer could not be read (null when none was lost): the
  // sync logs it, so a copy that does not reach the host says why.
  const char *unread = nullptr;
};

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Called on every change of the clipboard (not the selection), own changes
  // included; null stops the watch.
  virtual void watch(std::function<void()> changed) = 0;
  // True while this process owns the clipboard.
  virtual bool owns() const = 0;
  virtual LocalClip read() const = 0;
  virtual void set_text(const QString &text) = 0;
  // A picture: its PNG bytes exactly as received, plus the picture for
  // applications that take other image formats.
  virtual void set_image(const QByteArray &png, const QImage &picture) = 0;
};

// The system clipboard through QClipboard (needs a QGuiApplication).
std::unique_ptr<ClipboardBackend> make_qt_clipboard_backend();

// The marker password managers put beside secrets, and its value.
inline constexpr const char *kPasswordHintFormat = "x-kde-passwordManagerHint";
inline constexpr const char *kPasswordHintSecret = "secret";
