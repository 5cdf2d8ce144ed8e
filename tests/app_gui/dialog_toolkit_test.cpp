// Dialog toolkit: scaled layout rows, fonts at two DPIs, trimming, centring and the icon.
#include "app/dialogs/dialog_toolkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTextLayout>
#include <QWidget>

#include <cstdlib>
#include <vector>

#include "app/config/command_line.h"
#include "app_gui/dialog_driver.h"
#include "support/display/qt_app.h"

namespace {

void app() {}  // the program's QApplication comes from qt_app.h

TEST(DialogToolkit, LayoutRowsScaleWithTheDpi) {
  app();
  QWidget parent;
  QLineEdit edit(&parent);
  QFont normal, bold;
  dialog_kit::make_fonts(144, &normal, &bold);
  dialog_kit::Item rows[] = {{&edit, 16, 16, 288, 20}, {nullptr, 1, 2, 3, 4}};
  dialog_kit::place(144, normal, rows, 2);
  // At 144 DPI everything scales by 1.5: x 16 and y 16 become 24, width 288 becomes 432, and
  // height 20 becomes 30.
  EXPECT_EQ(edit.geometry(), QRect(24, 24, 432, 30));
  EXPECT_EQ(edit.font(), normal);
  EXPECT_EQ(bold.weight(), QFont::DemiBold);
  // 9 × 120 / 96 = 11.25 comes out as 11, and -16 × 144 / 96 gives -24, so negative offsets scale
  // like positive ones.
  EXPECT_EQ(dialog_kit::scale(9, 120), 11);   // 11.25
  EXPECT_EQ(dialog_kit::scale(-16, 144), -24);
}

TEST(DialogToolkit, TrimTakesOnlySpacesAndTabs) {
  struct Case {
    std::u16string in, out;
  } cases[] = {{u"  ABCD-EFGH\t", u"ABCD-EFGH"}, {u" a b ", u"a b"}, {u"x\n", u"x\n"}, {u" \t ", u""}};
  for (const auto &c : cases) EXPECT_EQ(dialog_kit::trim_blanks(c.in), c.out);
  app();
  QLineEdit e;
  e.setText(QStringLiteral("  host:9876 "));
  // With true the text comes back trimmed of blanks; with false it comes back exactly as typed.
  EXPECT_EQ(dialog_kit::get_text(&e, true), u"host:9876");
  EXPECT_EQ(dialog_kit::get_text(&e, false), u"  host:9876 ");
}

TEST(DialogToolkit, SizesTheClientAreaAndCentresIt) {
  app();
  QWidget w;
  // At 96 DPI the sizes pass through unscaled, and with no parent there is nothing to centre on.
  dialog_kit::size_and_center(&w, 96, 460, 476, nullptr);
  EXPECT_EQ(w.size(), QSize(460, 476));
  QWidget big;
  big.setGeometry(100, 100, 1000, 800);
  big.show();
  QWidget d;
  dialog_kit::size_and_center(&d, 144, 200, 100, &big);
  // 200 × 100 at 144 DPI becomes 300 × 150, and the dialog is centred across the frame of big.
  EXPECT_EQ(d.size(), QSize(300, 150));
  EXPECT_EQ(d.pos().x(), big.frameGeometry().left() + (big.frameGeometry().width() - 300) / 2);
}

TEST(DialogToolkit, TheApplicationIconLoads) {
  app();
  EXPECT_FALSE(brand_icon::cache().isNull());
  EXPECT_FALSE(brand_icon::cache().availableSizes().isEmpty());
}

TEST(DialogToolkit, TheUsageBoxWrapsOnlyBetweenOptions) {
  app();
  const QString caption = QStringLiteral("usage box test");
  QString text;
  QFont font;
  int width = 0;
  // This is registered before message_box, because the box runs a modal loop that would block any
  // later call; the body records the label and rejects the box to end that loop.
  zz_dialog_test::when_shown(caption, [&](QDialog *d) {
    if (QLabel *label = d->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
      text = label->text();
      font = label->font();
      width = label->contentsRect().width();
    }
    d->reject();
  });
  dialog_kit::message_box(app_usage(), QMessageBox::Information, caption, true);
  // A width of 0 means the label was never found, so the checks below would have nothing to work
  // on.
  ASSERT_GT(width, 0);

  // The label's own wrapping of each line at its width: every break falls
  // outside brackets and never after a hyphen ("[--" / "resolution").
  int breaks = 0;
  for (const QString &line : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(line, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<int> ends;
    for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
      l.setLineWidth(width);
      ends.push_back(l.textStart() + l.textLength());
    }
    layout.endLayout();
    // The last end is the end of the text, not a wrap.
    ends.pop_back();  // the line's own end
    for (int end : ends) {
      ++breaks;
      const QString before = line.left(end);
      // Equal counts of '[' and ']' before the break mean the break falls outside any bracketed
      // option.
      EXPECT_EQ(before.count(QLatin1Char('[')), before.count(QLatin1Char(']'))) << "broken inside an option: " << before.toStdString();
      EXPECT_FALSE(before.trimmed().endsWith(QLatin1Char('-'))) << "broken at a hyphen: " << before.toStdString();
    }
  }
  EXPECT_GT(breaks, 0) << "nothing wrapped at this width: the case is not exercised";
}

}  // namespace
