// A one-line text field that behaves like the platform's classic edit control:
// a cue banner shown only while empty and unfocused, pasted text cut to its
// first line, optional upper-casing.
#pragma once

#include <QLineEdit>
#include <QString>

class SingleLineEdit : public QLineEdit {
 public:
  explicit SingleLineEdit(QWidget *parent = nullptr);
  void set_cue_banner(const QString &text);
  void set_upper_case(bool on) { upper_ = on; }

 protected:
  void focusInEvent(QFocusEvent *e) override;
  void focusOutEvent(QFocusEvent *e) override;

 private:
  void on_edited(const QString &now);
  QString cue_;
  QString before_;
  bool upper_ = false;
  bool fixing_ = false;
};
