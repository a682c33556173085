// How a window that shows a control list answers the registry's EnableWindow:
// it disables its content widget, never the top-level one (Qt would disable
// the child windows with it), and refuses close requests while disabled.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace settingsui {

class ListWindowEnabler : public QObject {
  public:
    // window: the top-level widget; content: the widget that holds the list.
    ListWindowEnabler(QWidget* window, QWidget* content);
    void setEnabled(bool enable);
    bool isEnabled() const { return enabled_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QWidget> window_;
    QPointer<QWidget> content_;
    bool enabled_ = true;
};

// Brings a shown window to the front, restored when it was minimised, and
// makes it the active one (GUI thread); a hidden window stays hidden.
void BringToFront(QWidget* window);

}  // namespace settingsui
