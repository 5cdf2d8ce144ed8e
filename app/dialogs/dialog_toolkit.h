// What the connect and add-host dialogs share: layout tables in 96-DPI units,
// fonts, sizing and centring, trimmed text, the error colour and the icons.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QString>

#include <cstddef>
#include <string>

class QLineEdit;
class QWidget;

namespace dialog_kit {

// One row of a layout table: a control (null: not in this dialog) and its box
// in device-independent pixels.
struct Item {
  QWidget *widget = nullptr;
  int x = 0, y = 0, width = 0, height = 0;
};

// value * dpi / 96, rounded as the platform's MulDiv rounds (half away from zero).
int scale(int value, unsigned dpi);

// Moves and sizes every control of the table to its scaled box and gives it the font.
void place(unsigned dpi, const QFont &font, const Item *items, size_t count);

// The system's dialog font for that DPI, else "Segoe UI" 9 pt; bold is the same at weight 600.
void make_fonts(unsigned dpi, QFont *normal, QFont *bold);

// Sizes the window's client area to the scaled size and centres it on over's
// frame, or on the available area of the screen the window is on (the primary
// one when it is on none).
void size_and_center(QWidget *window, unsigned dpi, int client_width, int client_height, QWidget *over);

// The window's DPI: the logical DPI of its screen (96 when it has none).
unsigned dpi_of(const QWidget *window);

// The field's whole text; with trim, spaces and tabs (only those) go from both ends.
std::u16string get_text(const QLineEdit *edit, bool trim);
std::u16string trim_blanks(const std::u16string &text);

// Qt text from this program's UTF-16 and UTF-8 strings.
inline QString qs(const std::u16string &s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
inline QString qs8(const std::string &s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A modal box with an OK button; the text is shown as plain text, never as markup.
// Long lines wrap at spaces; with keep_options_whole (a usage text) never inside
// a "[...]" option or at a hyphen ("--resolution" stays one word).
void message_box(const std::u16string &text, QMessageBox::Icon icon = QMessageBox::Critical,
                 const QString &caption = QStringLiteral("ZaviZuviru"), bool keep_options_whole = false);

// Error lines are drawn in this colour.
inline const QColor kErrorColor(196, 43, 28);
// A paired host that answered the LAN search.
inline const QColor kOnlineColor(30, 142, 62);

}  // namespace dialog_kit

namespace brand_icon {
// The application icon (large and small images), made once; the platform's
// generic application icon where ours cannot be loaded.
const QIcon &cache();
}  // namespace brand_icon
