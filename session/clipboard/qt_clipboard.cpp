// The system clipboard through QClipboard.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "platform/x11_selection.h"
#include "session/clipboard/clipboard_backend.h"
#include "session/clipboard/clipboard_images.h"

namespace {

constexpr const char *kPngMime = "image/png";

class QtClipboardBackend : public ClipboardBackend {
 public:
  QtClipboardBackend() : clipboard_(QGuiApplication::clipboard()) {}
  ~QtClipboardBackend() override { QObject::disconnect(connection_); }

  void watch(std::function<void()> changed) override {
    QObject::disconnect(connection_);
    if (!changed) return;
    connection_ = QObject::connect(clipboard_, &QClipboard::changed, [changed = std::move(changed)](QClipboard::Mode m) {
      if (m == QClipboard::Clipboard) changed();
    });
  }
  bool owns() const override { return clipboard_->ownsClipboard(); }

  LocalClip read() const override {
    LocalClip clip;
    const QMimeData *mime = clipboard_->mimeData(QClipboard::Clipboard);
    if (!mime) return clip;
    if (mime->hasFormat(kPasswordHintFormat) && mime->data(kPasswordHintFormat).trimmed() == kPasswordHintSecret) {
      clip.secret = true;
      return clip;
    }
    if (mime->hasText()) {
      clip.has_text = true;
      clip.text = mime->text();
      return clip;
    }
    if (mime->hasFormat(kPngMime)) {
      read_png(*mime, &clip);
      if (!clip.png.isEmpty() || clip.unread) return clip;
    }
    if (mime->hasImage()) clip.image = qvariant_cast<QImage>(mime->imageData());
    return clip;
  }

  // On X11 the picture is read on a connection of our own: Qt gives a whole
  // incremental transfer five seconds, which tens of megabytes miss on a busy
  // machine, and the copy would be lost without a word.
  static void read_png(const QMimeData &mime, LocalClip *clip) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      clip->png = mime.data(kPngMime);
      return;
    }
    std::vector<uint8_t> bytes;
    switch (platform::x11_read_clipboard(kPngMime, kClipReadMaxBytes, platform::SelectionLimits{}, &bytes)) {
      case platform::SelectionRead::kOk:
        clip->png = QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        return;
      case platform::SelectionRead::kStalled:
        clip->unread = "the application holding it stopped handing it over";
        return;
      case platform::SelectionRead::kTooLarge:
        clip->unread = "it is over 1 GB";
        return;
      case platform::SelectionRead::kNoDisplay:
        clip->png = mime.data(kPngMime);
        return;
      case platform::SelectionRead::kRefused:
        return;  // gone or changed since; other picture formats may still be read
    }
  }

  void set_text(const QString &text) override { clipboard_->setText(text, QClipboard::Clipboard); }

  void set_image(const QByteArray &png, const QImage &picture) override {
    auto *mime = new QMimeData;
    mime->setImageData(picture);
    mime->setData(kPngMime, png);  // served as received, not re-encoded
    clipboard_->setMimeData(mime, QClipboard::Clipboard);
  }

 private:
  QClipboard *clipboard_;
  QMetaObject::Connection connection_;
};

}  // namespace

std::unique_ptr<ClipboardBackend> make_qt_clipboard_backend() { return std::make_unique<QtClipboardBackend>(); }
