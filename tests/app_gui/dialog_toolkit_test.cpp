// Dialog toolkit: scaled layout rows, fonts at two DPIs, trimming, centring and the icon.
#include "app/dialogs/dialog_toolkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QWidget>

#include <cstdlib>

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
  EXPECT_EQ(edit.geometry(), QRect(24, 24, 432, 30));
  EXPECT_EQ(edit.font(), normal);
  EXPECT_EQ(bold.weight(), QFont::DemiBold);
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
  EXPECT_EQ(dialog_kit::get_text(&e, true), u"host:9876");
  EXPECT_EQ(dialog_kit::get_text(&e, false), u"  host:9876 ");
}

TEST(DialogToolkit, SizesTheClientAreaAndCentresIt) {
  app();
  QWidget w;
  dialog_kit::size_and_center(&w, 96, 460, 476, nullptr);
  EXPECT_EQ(w.size(), QSize(460, 476));
  QWidget big;
  big.setGeometry(100, 100, 1000, 800);
  big.show();
  QWidget d;
  dialog_kit::size_and_center(&d, 144, 200, 100, &big);
  EXPECT_EQ(d.size(), QSize(300, 150));
  EXPECT_EQ(d.pos().x(), big.frameGeometry().left() + (big.frameGeometry().width() - 300) / 2);
}

TEST(DialogToolkit, TheApplicationIconLoads) {
  app();
  EXPECT_FALSE(brand_icon::cache().isNull());
  EXPECT_FALSE(brand_icon::cache().availableSizes().isEmpty());
}

}  // namespace
