// Dialog layout, fonts, sizing and the application icon.
#include "app/dialogs/dialog_toolkit.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <mutex>

// The icon resource lives in a static library: pull it in explicitly.
static void init_app_resources() { Q_INIT_RESOURCE(app); }

namespace dialog_kit {

// Rounds by adding half of 96 before dividing, with the sign handled separately so negatives round
// the same way. For example, 2 at 120 DPI gives (240 + 48) / 96 = 3, and -2 gives -3. The product
// is taken in 64 bits so large values times the DPI cannot overflow.
int scale(int value, unsigned dpi) {
  int64_t p = static_cast<int64_t>(value) * dpi;
  int64_t q = p >= 0 ? (p + 48) / 96 : -((-p + 48) / 96);
  return static_cast<int>(q);
}

// Rows with a null widget are skipped, so one table can describe controls that a given dialog
// lacks. Each placed control also gets the font.
void place(unsigned dpi, const QFont &font, const Item *items, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Item &it = items[i];
    if (!it.widget) continue;
    it.widget->setGeometry(scale(it.x, dpi), scale(it.y, dpi), scale(it.width, dpi), scale(it.height, dpi));
    it.widget->setFont(font);
  }
}

// Both fonts share one family and pixel size and differ only in weight, so normal and bold text
// line up at any DPI.
void make_fonts(unsigned dpi, QFont *normal, QFont *bold) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  if (f.family().isEmpty()) {
    f = QFont(QStringLiteral("Segoe UI"));
    f.setPixelSize(scale(12, dpi));  // 9 pt
  } else {
    // Points would follow Qt's own DPI; the dialogs scale by the window's DPI themselves.
    double pt = f.pointSizeF() > 0 ? f.pointSizeF() : 9.0;
    // Points become pixels at dpi/72: 9 pt is 12 px at 96 DPI and 18 px at 144 DPI, which matches
    // the fallback's scale(12, dpi).
    f.setPixelSize(static_cast<int>(std::lround(pt * dpi / 72.0)));
  }
  f.setWeight(QFont::Normal);
  *normal = f;
  QFont b = f;
  b.setWeight(QFont::DemiBold);  // 600
  *bold = b;
}

unsigned dpi_of(const QWidget *window) {
  QScreen *s = window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!s) return 96;
  double d = s->logicalDotsPerInch();
  // A DPI below 1 is treated as unknown and becomes 96; otherwise it is rounded to the nearest
  // whole number.
  return d >= 1 ? static_cast<unsigned>(std::lround(d)) : 96u;
}

void size_and_center(QWidget *window, unsigned dpi, int client_width, int client_height, QWidget *over) {
  int w = scale(client_width, dpi), h = scale(client_height, dpi);
  window->setFixedSize(w, h);
  QRect area;
  // over is used only while visible. Its frame geometry, which includes the title bar, is the area
  // to centre on.
  if (over && over->isVisible()) {
    area = over->frameGeometry();
  } else {
    QScreen *s = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    // With no screen at all, the area equals the window's own size at the origin, so the window
    // lands at (0, 0).
    area = s ? s->availableGeometry() : QRect(0, 0, w, h);
  }
  // The offset is half the spare room. A 600-pixel-wide window in a 1920-pixel area starts 660
  // pixels from the area's left edge.
  window->move(area.left() + (area.width() - w) / 2, area.top() + (area.height() - h) / 2);
}

std::u16string trim_blanks(const std::u16string &text) {
  // Only spaces and tabs are removed. An all-blank text ends with b equal to e and gives an empty
  // string.
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == u' ' || text[b] == u'\t')) ++b;
  while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) --e;
  return text.substr(b, e - b);
}

void message_box(const std::u16string &text, QMessageBox::Icon icon, const QString &caption,
                 bool keep_options_whole) {
  // The box wraps a wide text at every break opportunity, after a hyphen too:
  // spaces inside brackets become no-break spaces, hyphens no-break hyphens.
  std::u16string shown = text;
  if (keep_options_whole) {
    // depth counts open brackets. A ']' with no open bracket is ignored. Hyphens are replaced
    // everywhere, but spaces only inside brackets, so "[--fps N]" keeps "--fps N" on one line.
    int depth = 0;
    for (char16_t &c : shown) {
      if (c == u'[') ++depth;
      else if (c == u']' && depth > 0) --depth;
      else if (c == u'-') c = u'\u2011';
      else if (c == u' ' && depth > 0) c = u'\u00A0';
    }
  }
  QMessageBox box(icon, caption, qs(shown), QMessageBox::Ok);
  // Plain text makes characters such as '<' show literally instead of as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

std::u16string get_text(const QLineEdit *edit, bool trim) {
  QString q = edit->text();
  // The UTF-16 code units are copied as they are, so surrogate pairs pass through without
  // conversion.
  std::u16string t(reinterpret_cast<const char16_t *>(q.utf16()), static_cast<size_t>(q.size()));
  return trim ? trim_blanks(t) : t;
}

}  // namespace dialog_kit

namespace brand_icon {

const QIcon &cache() {
  static QIcon icon;
  static std::once_flag once;
  // call_once builds the icon only on the first call, even when several threads call at once.
  // Resources are initialised first so the ":/" path can resolve.
  std::call_once(once, [] {
    init_app_resources();
    QIcon ours(QStringLiteral(":/zavizuviru/icon.png"));
    // No available sizes means the image did not load. If there is also no style, the icon stays
    // null.
    if (!ours.availableSizes().isEmpty()) {
      icon = ours;
    } else if (QApplication::style()) {
      icon = QApplication::style()->standardIcon(QStyle::SP_DesktopIcon);
    }
  });
  return icon;
}

}  // namespace brand_icon
