// Menu items with command ids, the stream lists and running a menu.
#include "app/window/screen_menus.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include "app/dialogs/dialog_toolkit.h"
#include "app/window/command_ids.h"

using dialog_kit::qs;

// Builds menu items whose data holds a command id, so run_menu can return the id of the chosen
// action for classify_command to read. Each list fill clears the menu and puts its entries in a
// QActionGroup owned by the menu, so only one entry shows checked.
QAction *add_menu_item(QMenu *menu, const QString &text, uint32_t id, bool checkable, bool checked, bool enabled) {
  QAction *a = menu->addAction(text);
  a->setData(static_cast<uint>(id));
  a->setCheckable(checkable);
  a->setChecked(checked);
  // Id 0 is always disabled, whatever enabled says.
  a->setEnabled(enabled && id != 0);
  return a;
}

void fill_resolution_menu(QMenu *menu, const std::vector<StreamItem> &items, const StreamSettings &current) {
  menu->clear();
  auto *group = new QActionGroup(menu);
  group->setExclusive(true);
  int mark = 0;
  for (size_t j = 0; j < items.size() && j < static_cast<size_t>(kMenuListMax); ++j) {
    const StreamSettings &c = items[j].stream;
    // mark holds the entry plus one, so 0 means no match and the first match wins. Modes other
    // than 2 are compared by mode only; mode 2 must also match the size.
    if (mark == 0 && c.mode == current.mode &&
        (c.mode != 2 || (c.width == current.width && c.height == current.height)))
      mark = static_cast<int>(j) + 1;
  }
  for (size_t j = 0; j < items.size() && j < static_cast<size_t>(kMenuListMax); ++j) {
    if (j == 2) menu->addSeparator();
    QAction *a = add_menu_item(menu, qs(items[j].label), kCmdResolutionBase + 16 * static_cast<uint32_t>(j), true,
                               static_cast<int>(j) == (mark ? mark - 1 : 0));
    group->addAction(a);
  }
}

void fill_frame_rate_menu(QMenu *menu, const std::vector<StreamItem> &items, int current_fps) {
  menu->clear();
  // A QActionGroup is exclusive by default, so this group needs no setExclusive call.
  auto *group = new QActionGroup(menu);
  int want = current_fps < 0 ? 0 : current_fps;
  // When no entry has the wanted rate, mark stays 0 and the first entry is checked.
  int mark = 0;
  for (size_t j = 0; j < items.size(); ++j)
    if (items[j].stream.fps == want) {
      mark = static_cast<int>(j);
      break;
    }
  for (size_t j = 0; j < items.size() && j < static_cast<size_t>(kMenuListMax); ++j) {
    if (j == 1) menu->addSeparator();
    QAction *a = add_menu_item(menu, qs(items[j].label), kCmdFrameRateBase + 16 * static_cast<uint32_t>(j), true,
                               static_cast<int>(j) == mark);
    group->addAction(a);
  }
}

uint32_t run_menu(QMenu &menu, const QPoint &at) {
  QAction *chosen = menu.exec(at);
  // A dismissed menu gives null and so 0, which classify_command reads as None.
  return chosen ? chosen->data().toUInt() : 0;
}
