// The icon table: a one-column list whose 48-high rows show an icon and a
// text, with alternating colours and single selection. It serves the lists of
// folders and applications (which take folders and applications dropped from
// the file manager) and the preferences window's function list. GUI thread.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <optional>
#include <string>
#include <vector>

namespace settingsui {

// What a window does with a dropped path (it validates and adds it itself).
class IconTableDelegate {
  public:
    virtual ~IconTableDelegate();
    virtual int AddItemToListCtrl(const std::string& path, bool flag) = 0;
};

// Draws one row: the icon, and the text in up to two lines beside it,
// mirrored for right-to-left.
class Kelvo_CustomCell : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    struct Geometry {
        QRect icon;  // empty without icon
        QRect text;  // the text box
    };
    // The row frame (x, y, w, h) and the icon's size (empty for none).
    static Geometry layout(const QRect& frame, QSize icon, bool rightToLeft);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // The text as shown in the box: up to two lines, the rest elided.
    static QString fitted(const QString& text, const QFont& font, QSize box, bool* elided = nullptr);
};

class Kelvo_CustomTableView : public QListView {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 48;
    static constexpr int kMaxRows = 10;
    enum SelectMode { kFolders = 1, kApplications = 2 };
    // Display role data the row model answers besides text and icon.
    static constexpr int kPathRole = Qt::UserRole + 1;

    explicit Kelvo_CustomTableView(QWidget* parent = nullptr);
    ~Kelvo_CustomTableView() override;

    int tag() const { return m_nCtrlID; }
    void setTag(int tag) { m_nCtrlID = tag; }
    void setSelectMode(int mode) { m_nSelectMode = mode; }
    int selectMode() const { return m_nSelectMode; }
    void setDelegate(IconTableDelegate* delegate) { m_delegate = delegate; }

    // Appends a row; no text, no row. Each row keeps its own icon name.
    void addItem(const std::optional<std::string>& text, const std::optional<std::string>& iconName);
    void removeItem();
    void deleteAllItems();
    void selectLastItem();
    int selectedRow() const;
    void setSelected(int row);
    void scrollRowToVisible(int row);
    int ItemsCount() const;
    std::string itemText(int row) const;
    std::optional<std::string> itemIcon(int row) const;
    // The row's icon as drawn (null for none).
    QPixmap iconOf(int row) const;

    // Whether the current drag is offered (the drop highlight shows).
    bool dropHighlight() const { return m_bIsEnable; }
    // The paths of a drag: its local-file URLs.
    static std::vector<std::string> pathsOf(const QMimeData* data);
    bool passes(const std::string& path) const;

  signals:
    // The selected row changed (the function list's window listens).
    void selectionChanged(int row);

  protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    class Model;
    void setHighlight(bool on);
    Model* m_model = nullptr;
    int m_nCtrlID = 0;
    int m_nSelectMode = 0;
    bool m_bIsAcceptable = false;
    bool m_bIsEnable = false;
    IconTableDelegate* m_delegate = nullptr;
};

}  // namespace settingsui
