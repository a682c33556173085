// Widgets of the control engine that Qt does not have as such.
#pragma once

#include <QLabel>
#include <QString>

namespace settingsui {

// A framed read-only box: its text elided in the middle, the full text as tooltip.
class ElidedBox : public QLabel {
    Q_OBJECT
  public:
    explicit ElidedBox(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    QString fullText() const { return full_; }
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    void refresh();
    QString full_;
};

// A picture scaled down to fit, never up.
class ImageView : public QLabel {
    Q_OBJECT
  public:
    explicit ImageView(QWidget* parent = nullptr);
    void setImageName(const QString& name);
    QString imageName() const { return name_; }

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;

  private:
    void refresh();
    QString name_;
};

// The mouse wheel changes `control` (a pop-up, combo box or slider) only
// while it has the keyboard focus; otherwise the wheel goes on to the view
// behind it, so that turning the wheel over a page scrolls the page instead
// of changing the settings it passes. The wheel no longer gives the focus.
void TakeWheelOnlyWithFocus(QWidget* control);

}  // namespace settingsui
