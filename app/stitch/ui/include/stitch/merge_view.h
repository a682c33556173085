// The stitch canvas on Qt Widgets: a scroll area (Kelvo_CustomMergeView) whose
// document view (Kelvo_CustomMergeDocumentView) draws the output area, the
// cell grid, the next scan's number and guide, the pieces and the crop frame.
// The arithmetic is CanvasGeometry's; the pieces come from the window's
// CStitchController, which the canvas never owns.
#pragma once

#include <QImage>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "stitch/canvas_geometry.h"
#include "stitch/stitch_controller.h"

namespace stitch {

// What the canvas needs of its window and the application.
struct CanvasHost {
    std::function<std::string(int id)> readString;  // text of a string id (image names)
    std::function<void(int slot)> setActive;        // the window's SetActive:
};

class Kelvo_CustomMergeView;

class Kelvo_CustomMergeDocumentView : public QWidget {
  public:
    Kelvo_CustomMergeDocumentView(QWidget* parent, Kelvo_CustomMergeView* view);
    ~Kelvo_CustomMergeDocumentView() override;

    void setOutputSize(int id);
    void CalcDrawRect(bool scroll);
    bool updateScrollbar(const StitchPoint* p);
    void UpdateImage(int index);
    void DeleteCashe();
    void StartStopTimer(bool start);
    void timeControl();

    CanvasGeometry& geometry() { return geometry_; }
    const CanvasGeometry& geometry() const { return geometry_; }
    // The canvas point's output point (convertToView:).
    StitchPoint convertToView(StitchPoint canvas) const;
    void cursorMode(StitchPoint output);
    // The cursor for the mode; its resource name ("" for the arrow) is kept.
    QCursor OnSetCursor();
    const std::string& cursorName() const { return cursorName_; }
    StitchRect crop() const { return geometry_.crop(); }
    int brushOffset() const { return brushOffset_; }
    bool timerRunning() const { return timer_.isActive(); }
    const QImage& cachedImage(int index) const { return cache_[size_t(index)]; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void drawNextCell(class QPainter& p, CStitchController& m);
    void drawItems(class QPainter& p, CStitchController& m);
    void drawCropFrame(class QPainter& p);
    QRect cropBand() const;

    Kelvo_CustomMergeView* view_;
    CanvasGeometry geometry_;
    std::array<QImage, kMaxItems> cache_;
    QTimer timer_;
    int brushOffset_ = 0;
    QCursor cursor_;
    std::string cursorName_;
};

class Kelvo_CustomMergeView : public QScrollArea {
  public:
    Kelvo_CustomMergeView(QWidget* parent, CStitchController* controller, CanvasHost host);
    ~Kelvo_CustomMergeView() override;

    // Switches from the window.
    void EnableCrop(bool on);
    void StartTimer();
    void StopTimer();
    void SetOutputSize(int id);
    void SetZoomMode(bool on);
    void setAltKey(bool on);
    void ResetRoupe();
    void UpdateScrollbar(const StitchPoint* p);
    void UpdateImage(int index);
    void DeleteCashe();
    void releaseController();
    // The canvas takes mouse events and the focus only while enabled.
    void setCanvasEnabled(bool on);
    bool canvasEnabled() const { return enabled_; }

    // The crop in output units, from any thread: off the GUI thread the read
    // hops there and waits at most `limit` of the process clock (nullopt on
    // a time-out, or when the canvas is gone).
    std::optional<StitchRect> GetCrop(std::chrono::milliseconds limit = std::chrono::seconds(10));

    CStitchController* controller() const { return controller_; }
    Kelvo_CustomMergeDocumentView* documentView() const { return doc_; }
    const CanvasHost& host() const { return host_; }
    // The visible rectangle of the document view and the size the output
    // frame is fitted into.
    StitchRect visibleRect() const;
    StitchPoint layoutSize() const;

    // Mouse handling (canvas points are relative to the viewport).
    void OnMouseDown(StitchPoint p, bool left);
    void OnMouseMove(StitchPoint p, bool dragging);
    void OnMouseUp(StitchPoint p, bool left, bool control);
    void applyCursor();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    CStitchController* controller_;
    CanvasHost host_;
    Kelvo_CustomMergeDocumentView* doc_;
    bool enabled_ = true;
};

// A copy of a 4-byte bitmap [255, R, G, B] in the toolkit's RGB32 format
// (null for an empty size or a failed allocation).
QImage ImageFromRaw(const std::uint8_t* pixels, int width, int height);

// The cursor made for a resource name ("" the arrow). Stand-ins: Qt's size,
// hand and move shapes, and drawn zoom cursors with their hot spot at (8, 8).
QCursor CursorForName(const std::string& name);

}  // namespace stitch
