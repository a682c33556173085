// Shared pieces of the custom list tests: scripted mouse events, a recording
// data source for the thumbnail strip and generated pictures.
#pragma once

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "settingsui/thumbnail_strip.h"

namespace settingsui_tests {

// Feeds widgets scripted mouse input and gives a thumbnail strip in-memory items while logging
// what the strip reports back. Events go out through sendEvent, which delivers them directly, so
// the widget's handler has returned before the helper does and a test can check the logs at once.
// The strip asks for its count and items from the same public vector that tests can reach, and its
// callbacks append to the logs in call order.
inline void sendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::LeftButton,
                      Qt::MouseButtons held = Qt::LeftButton) {
    QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
inline void press(QWidget* w, QPoint p) { sendMouse(w, QEvent::MouseButtonPress, p); }
// Qt's convention for a move: no button caused the event, so the pressed one appears only among
// the held buttons.
inline void moveHeld(QWidget* w, QPoint p) { sendMouse(w, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
inline void release(QWidget* w, QPoint p) { sendMouse(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
inline void doubleClick(QWidget* w, QPoint p) {
    // Qt delivers the second press of a double click as MouseButtonDblClick, so the widget sees
    // press, release, double click, release.
    press(w, p);
    release(w, p);
    sendMouse(w, QEvent::MouseButtonDblClick, p);
    release(w, p);
}

// A picture of w × h in one colour with distinct corner pixels.
inline QImage cornerPicture(int w, int h, QColor fill = Qt::gray) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(fill);
    img.setPixelColor(0, 0, Qt::red);
    img.setPixelColor(w - 1, 0, Qt::green);
    img.setPixelColor(0, h - 1, Qt::blue);
    img.setPixelColor(w - 1, h - 1, Qt::white);
    return img;
}

class RecordingSource : public settingsui::Kelvo_CustomListViewDataSource {
  public:
    explicit RecordingSource(int n, QSize picture = {120, 90}) {
        for (int i = 0; i < n; ++i) {
            auto item = std::make_shared<settingsui::Kelvo_DftImageObject>();
            item->setTitle("Page " + std::to_string(i + 1));
            // Ids count from 0 but titles from 1: the first item has id 0 and title "Page 1".
            item->setID(i);
            if (!picture.isEmpty()) item->setImage(cornerPicture(picture.width(), picture.height()));
            items.push_back(item);
        }
    }
    std::optional<int> numberOfItemsInListView(settingsui::Kelvo_CustomListView*) override {
        return static_cast<int>(items.size());
    }
    std::optional<std::shared_ptr<settingsui::Kelvo_DftImageObject>> itemAtIndex(settingsui::Kelvo_CustomListView*,
                                                                                 int i) override {
        // An index out of range, such as 4 with four items, yields an optional that holds a null
        // pointer, not an empty optional.
        if (i < 0 || i >= static_cast<int>(items.size())) return std::shared_ptr<settingsui::Kelvo_DftImageObject>();
        return items[static_cast<size_t>(i)];
    }
    void cellWasDoubleClickedAtIndex(settingsui::Kelvo_CustomListView*, int i) override { doubleClicks.push_back(i); }
    bool moveItemsAtIndexes(settingsui::Kelvo_CustomListView*, const std::vector<int>& from, int to) override {
        // The move is only logged and accepted; items keeps its order.
        moves.push_back({from, to});
        return true;
    }
    void selectionDidChange(settingsui::Kelvo_CustomListView* strip) override {
        selections.push_back(strip->selectedItem());
    }

    struct Move {
        std::vector<int> from;
        int to;
        bool operator==(const Move&) const = default;
    };
    std::vector<std::shared_ptr<settingsui::Kelvo_DftImageObject>> items;
    std::vector<int> selections;
    std::vector<int> doubleClicks;
    std::vector<Move> moves;
};

}  // namespace settingsui_tests
