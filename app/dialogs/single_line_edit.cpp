// Classic single-line edit behaviour on top of QLineEdit.
#include "app/dialogs/single_line_edit.h"

#include <QRegularExpression>

#include <algorithm>

SingleLineEdit::SingleLineEdit(QWidget *parent) : QLineEdit(parent) {
  // textEdited fires only for user edits, so the fix-up below never runs for text set by code.
  connect(this, &QLineEdit::textEdited, this, [this](const QString &now) { on_edited(now); });
  connect(this, &QLineEdit::textChanged, this, [this](const QString &now) {
    // before_ follows every change except the fix-up's own setText, so it stays the text that
    // existed before the user's edit.
    if (!fixing_) before_ = now;
  });
}

void SingleLineEdit::set_cue_banner(const QString &text) {
  cue_ = text;
  // The cue stays hidden while focused; the focus handlers clear it on focus-in and restore it on
  // focus-out.
  if (!hasFocus()) setPlaceholderText(cue_);
}

void SingleLineEdit::focusInEvent(QFocusEvent *e) {
  setPlaceholderText(QString());
  QLineEdit::focusInEvent(e);
}

void SingleLineEdit::focusOutEvent(QFocusEvent *e) {
  setPlaceholderText(cue_);
  QLineEdit::focusOutEvent(e);
}

void SingleLineEdit::on_edited(const QString &now) {
  QString fixed = now;
  int line_break = fixed.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
  if (line_break >= 0) {
    // Keep only the first line of what was inserted: find the inserted piece
    // between the unchanged start and end of the earlier text.
    int prefix = 0;
    while (prefix < before_.size() && prefix < now.size() && before_[prefix] == now[prefix]) ++prefix;
    // The suffix is bounded by what remains after the prefix, so the two never overlap. For
    // example, before "ab" and now "aX\nYb" give prefix 1 and suffix 1, an inserted "X\nY" cut to
    // "X", and the result "aXb".
    int suffix = 0;
    while (suffix < before_.size() - prefix && suffix < now.size() - prefix &&
           before_[before_.size() - 1 - suffix] == now[now.size() - 1 - suffix])
      ++suffix;
    QString inserted = now.mid(prefix, now.size() - prefix - suffix);
    int cut = inserted.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    if (cut >= 0) inserted.truncate(cut);
    fixed = now.left(prefix) + inserted + now.right(suffix);
    // Any line breaks left outside the inserted piece are removed entirely.
    fixed.remove(QRegularExpression(QStringLiteral("[\r\n]")));
  }
  if (upper_) fixed = fixed.toUpper();
  if (fixed != now) {
    // The cursor moves back by the number of characters dropped and is then clamped to the new
    // text, which is cut to maxLength().
    int pos = cursorPosition() - (now.size() - fixed.size());
    fixing_ = true;
    setText(fixed.left(maxLength()));
    fixing_ = false;
    setCursorPosition(std::max(0, std::min(pos, static_cast<int>(text().size()))));
  }
  // The fixed text becomes the base for diffing the next edit.
  before_ = text();
}
