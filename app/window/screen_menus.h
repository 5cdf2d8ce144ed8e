// The Qt side of the screen windows' menus: items that carry a command id, the
// resolution and frame rate lists, and running a menu to the id chosen.
#pragma once

#include <QPoint>
#include <QString>

#include <cstdint>
#include <vector>

#include "app/config/settings.h"  // StreamSettings
#include "app/hosts/stream_items.h"

class QAction;
class QMenu;

// An item giving command id when chosen; id 0 makes a grayed information line.
QAction *add_menu_item(QMenu *menu, const QString &text, uint32_t id, bool checkable = false, bool checked = false,
                       bool enabled = true);

// Fills menu with the resolution list (at most kMenuListMax entries, a
// separator after the first two), the entry matching current checked, else the first.
void fill_resolution_menu(QMenu *menu, const std::vector<StreamItem> &items, const StreamSettings &current);
// Fills menu with the frame rate list (a separator after the first), the entry
// of current_fps checked (a negative rate counts as 0, "match"), else the first.
void fill_frame_rate_menu(QMenu *menu, const std::vector<StreamItem> &items, int current_fps);

// Runs menu at a global position; the chosen item's command id, 0 for none.
uint32_t run_menu(QMenu &menu, const QPoint &at);
