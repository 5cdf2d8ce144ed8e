// The system clipboard through QClipboard.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "session/clipboard/clipboard_backend.h"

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
      clip.png = mime->data(kPngMime);
      if (!clip.png.isEmpty()) return clip;
    }
    if (mime->hasImage()) clip.image = qvariant_cast<QImage>(mime->imageData());
    return clip;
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
