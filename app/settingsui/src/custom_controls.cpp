/*
 * Builds the settings window's special controls from their type number, tags them with their
 * control id, and switches them on or off.
 */
#include "settingsui/custom_controls.h"

#include "settingsui/checkbox_list.h"
#include "settingsui/icon_table.h"
#include "settingsui/thumbnail_strip.h"

namespace settingsui {

QWidget* CustomControlMakers::Make(int ctrlType, int ctrlId, QWidget* parent) {
    switch (ctrlType) {
        case 3433: {
            auto* strip = new Kelvo_CustomListView(parent);
            strip->setTag(ctrlId);
            return strip;
        }
        case 3434: {
            auto* table = new Kelvo_CustomTableView(parent);
            table->setTag(ctrlId);
            return table;
        }
        case 3499: {
            auto* list = new Kelvo_CustomTreeView(parent);
            list->setTag(ctrlId);
            return list;
        }
        default:
            // Null tells the caller that the type is not one of these controls.
            return nullptr;
    }
}

// QWidget::setEnabled is not virtual, so the cast is needed to reach the check box list's own
// version. False means nothing was changed.
bool SetCustomControlEnabled(QWidget* control, bool enabled) {
    if (auto* strip = qobject_cast<Kelvo_CustomListView*>(control)) {
        strip->setEnabled(enabled);
        return true;
    }
    if (auto* list = qobject_cast<Kelvo_CustomTreeView*>(control)) {
        list->setEnabled(enabled);
        return true;
    }
    return false;
}

}  // namespace settingsui
