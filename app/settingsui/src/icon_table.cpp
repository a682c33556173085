/*
 * A list of paths, keywords and named entries, each shown as an icon with up to two lines of text.
 * The model stores only the raw text and an optional icon name, and works out the description and
 * picture whenever the view asks. Kelvo_CustomCell paints the rows and measures them again for
 * tooltips with the same layout and fitting code. Drags are judged once on entry, and that verdict
 * serves the following move and drop events. Dropped paths go to m_delegate; the table does not
 * insert them itself.
 */
#include "settingsui/icon_table.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHelpEvent>
#include <QIcon>
#include <QMimeData>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextLayout>
#include <QToolTip>
#include <QUrl>

#include "core/files.h"
#include "services.h"
#include "settingsui/images.h"

namespace settingsui {

IconTableDelegate::~IconTableDelegate() = default;

namespace {
// The icon decides how text is read: with one, text is a finished label; without one, it is a path
// or keyword to look up.
struct RowData {
    std::string text;
    std::optional<std::string> icon;
};
}  // namespace

class Kelvo_CustomTableView::Model : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const RowData& r = rows[static_cast<size_t>(index.row())];
        switch (role) {
            case Qt::DisplayRole:
                return QString::fromStdString(describe(r).text);
            case Qt::DecorationRole:
                return icon(r);
            // Gives the stored text, not the description on screen, so the path can be recovered
            // from an index.
            case kPathRole:
                return QString::fromStdString(r.text);
            default:
                return {};
        }
    }
    // A row with an icon name shows its text; a path or "@" keyword its
    // description from the application core.
    static PathDescription describe(const RowData& r) {
        if (r.icon) return {r.text, *r.icon};
        PathDescription d;
        // Without an application service d stays empty, and the raw text fills in below.
        if (auto s = svc::current(); s->app) d = s->app->GetPathDescription(r.text);
        // Replaces whatever icon the core named for this keyword, but keeps the core's text.
        if (r.text == "@Evernote") d.iconName = "Evernote_48";
        if (d.text.empty()) d.text = r.text;
        return d;
    }
    // The application's own picture of that name; else the file an absolute
    // name points to, or the desktop theme's icon of that name (desktop
    // entries name either), at the row's height; else the theme's, or the
    // style's, folder or program icon, smaller in the middle of that square.
    // Every row but the keyword for no hand-off shows an icon.
    static QVariant icon(const RowData& r) {
        if (r.text == "@None") return {};
        // Nothing is cached, so every request for an icon describes the row again.
        const QString name = QString::fromStdString(describe(r).iconName);
        const qreal dpr = qApp->devicePixelRatio();
        if (!name.isEmpty() && ImageExists(name)) return ImagePixmap(name, {}, dpr);
        QIcon found;
        if (QFileInfo(name).isAbsolute()) {
            // An absolute name without a file behind it leaves found null and so ends at the
            // fallback icon.
            if (QFileInfo(name).isFile()) found = QIcon(name);
        } else if (!name.isEmpty()) {
            found = QIcon::fromTheme(name);
        }
        if (!found.isNull()) return painted(found, kRowHeight, dpr);
        // The name is checked as well as the path, so an entry described as a folder gets the
        // folder icon even if its text is no directory on disk.
        const bool folder = name == QLatin1String("folder") || core::IsDirectory(r.text);
        QStyle* style = QApplication::style();
        const QIcon fallback = folder
                                   ? QIcon::fromTheme(QStringLiteral("folder"), style->standardIcon(QStyle::SP_DirIcon))
                                   : QIcon::fromTheme(QStringLiteral("application-x-executable"),
                                                      style->standardIcon(QStyle::SP_DesktopIcon));
        return painted(fallback, kFallbackExtent, dpr);
    }
    // The icon drawn `extent` wide in the middle of the row's square.
    static QPixmap painted(const QIcon& icon, int extent, qreal dpr) {
        const int side = kRowHeight;
        // Allocated in device pixels and then given the ratio, so the drawing below can use
        // logical coordinates and stays sharp. At a ratio of 2, each side has 2 * kRowHeight
        // pixels.
        QPixmap square(QSize(side, side) * dpr);
        square.setDevicePixelRatio(dpr);
        square.fill(Qt::transparent);
        QPainter p(&square);
        // Icons that come in smaller sizes only are scaled up to the extent.
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Equal margins centre the icon. With an extent of kRowHeight the margin is 0 and the icon
        // fills the square.
        p.drawPixmap(QRect((side - extent) / 2, (side - extent) / 2, extent, extent),
                     icon.pixmap(QSize(extent, extent), dpr));
        // The painter must let go of the pixmap before it is returned.
        p.end();
        return square;
    }
    static constexpr int kFallbackExtent = 32;
    void append(RowData r) {
        // The new row goes at the end, so its index is the count before the insertion. The view
        // must be told of it before the vector changes.
        const int row = rowCount();
        beginInsertRows({}, row, row);
        rows.push_back(std::move(r));
        endInsertRows();
    }
    // row must be valid; removeItem makes sure of that before calling.
    void removeAt(int row) {
        beginRemoveRows({}, row, row);
        rows.erase(rows.begin() + row);
        endRemoveRows();
    }
    void clear() {
        beginResetModel();
        rows.clear();
        endResetModel();
    }
    std::vector<RowData> rows;
};

// Geometry of a row (y-down): the icon square at the leading end, the text
// box 8 beyond it, both mirrored right-to-left.
Kelvo_CustomCell::Geometry Kelvo_CustomCell::layout(const QRect& f, QSize icon, bool rtl) {
    Geometry g;
    const int x = f.x(), y = f.y(), w = f.width(), h = f.height();
    int iconWidth = 0;
    if (!icon.isEmpty()) {
        // An icon that is not square keeps its own size at the top of the row. A square one is
        // scaled to the row's full height.
        if (icon.width() != icon.height()) {
            g.icon = QRect(rtl ? x + w - icon.width() : x, y, icon.width(), icon.height());
            iconWidth = icon.width();
        } else {
            g.icon = QRect(rtl ? x + w - h : x, y, h, h);
            iconWidth = h;
        }
    }
    // Based on the row height, not the icon's width, so left-to-right texts line up even in rows
    // without an icon. For a 200 by 48 row with a square icon, the text runs from 56 to 192.
    // Right-to-left, the icon starts at 152 and the text runs from 8 to 144, again with a gap of
    // 8.
    const int x0 = x + h + 8;
    g.text = QRect(rtl ? x0 - iconWidth : x0, y + 1, w - (16 + h), h - 2);
    return g;
}

// Breaks the text into at most two lines that fit the box, joined by a newline, and reports
// through elided whether the end was cut off.
QString Kelvo_CustomCell::fitted(const QString& text, const QFont& font, QSize box, bool* elided) {
    if (elided) *elided = false;
    // A row too narrow for any text gives an empty string and does not count as elided.
    if (box.width() <= 0) return {};
    QFontMetrics fm(font);
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList lines;
    int start = 0;
    // As many lines as fit, but between one and two: a box 46 high gives two lines at a spacing of
    // 17 and one at a spacing of 30. The inner max prevents a division by zero.
    const int maxLines = std::max(1, std::min(2, box.height() / std::max(1, fm.lineSpacing())));
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width must be set before the line's length is read, because it decides where the
        // line breaks.
        line.setLineWidth(box.width());
        // The last line allowed takes all the remaining text, so whatever does not fit is
        // shortened here instead of being dropped silently.
        if (static_cast<int>(lines.size()) == maxLines - 1) {
            const QString rest = text.mid(line.textStart());
            const QString last = fm.elidedText(rest, Qt::ElideRight, box.width());
            if (last != rest && elided) *elided = true;
            lines << last;
            break;
        }
        // Trimming removes the space at which the line was wrapped.
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
        start = line.textStart() + line.textLength();
    }
    layout.endLayout();
    (void)start;
    return lines.join('\n');
}

void Kelvo_CustomCell::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    // Background, selection and alternation as the style draws them.
    o.text.clear();
    o.icon = QIcon();
    o.features &= ~QStyleOptionViewItem::HasDecoration;
    style->drawControl(QStyle::CE_ItemViewItem, &o, p, w);
    // A row without an icon yields a null pixmap, which is then neither measured nor drawn.
    const QPixmap icon = index.data(Qt::DecorationRole).value<QPixmap>();
    const bool rtl = option.direction == Qt::RightToLeft;
    // Uses the logical size, since on a dense screen the pixmap has more pixels than the space it
    // takes up in the row.
    const Geometry g = layout(option.rect, icon.isNull() ? QSize() : icon.deviceIndependentSize().toSize(), rtl);
    if (!icon.isNull()) p->drawPixmap(g.icon, icon);
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty()) return;
    const QString shown = fitted(text, option.font, g.text.size());
    const QRect need = QFontMetrics(option.font).boundingRect(g.text, Qt::TextWordWrap, shown);
    QRect box = g.text;
    // Centres the text vertically: 17 needed in a box of 46 moves the top down by 14. Text taller
    // than the box starts at its top.
    box.setTop(g.text.top() + std::max(0, (g.text.height() - need.height()) / 2));
    // The view uses one painter for all rows, so the font and pen must not carry over to the next.
    p->save();
    p->setFont(option.font);
    p->setPen(option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    p->drawText(box, (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop | Qt::TextWordWrap, shown);
    p->restore();
}

QSize Kelvo_CustomCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // Rows span the viewport.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const int width = view ? view->viewport()->width() : option.rect.width();
    // At least 1 wide, so the size stays valid while the viewport has no width yet.
    return {std::max(1, width), Kelvo_CustomTableView::kRowHeight};
}

bool Kelvo_CustomCell::helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
    if (e->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(e, view, option, index);
    const QString text = index.data(Qt::DisplayRole).toString();
    const QPixmap icon = index.data(Qt::DecorationRole).value<QPixmap>();
    // Must match the geometry in paint, or the tooltip would judge a different box from the one on
    // screen.
    const Geometry g = layout(option.rect, icon.isNull() ? QSize() : icon.deviceIndependentSize().toSize(),
                              option.direction == Qt::RightToLeft);
    bool elided = false;
    fitted(text, option.font, g.text.size(), &elided);
    // A name that does not fit shows whole in its tooltip.
    if (elided)
        QToolTip::showText(e->globalPos(), text, view);
    else
        QToolTip::hideText();
    // Reports the event as handled even when no tooltip is shown, so none is looked for elsewhere.
    return true;
}

Kelvo_CustomTableView::Kelvo_CustomTableView(QWidget* parent) : QListView(parent), m_model(new Model(this)) {
    setModel(m_model);
    setItemDelegate(new Kelvo_CustomCell(this));
    // All rows share one size, which lets the view measure a single item instead of each one.
    setUniformItemSizes(true);
    setAlternatingRowColors(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragDropMode(QAbstractItemView::DropOnly);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(false);
    // Lays the rows out again when the view is resized, which makes them follow the new viewport
    // width.
    setResizeMode(QListView::Adjust);
    // Must come after setModel, which creates the selection model used here. The signal carries -1
    // when no row is current.
    connect(
        selectionModel(), &QItemSelectionModel::currentRowChanged, this,
        [this](const QModelIndex& now, const QModelIndex&) { emit selectionChanged(now.isValid() ? now.row() : -1); });
}

Kelvo_CustomTableView::~Kelvo_CustomTableView() = default;

void Kelvo_CustomTableView::addItem(const std::optional<std::string>& text, const std::optional<std::string>& icon) {
    // Only a missing text is refused; an empty string still adds a row.
    if (!text) return;
    m_model->append({*text, icon});
}

void Kelvo_CustomTableView::removeItem() {
    const int row = selectedRow();
    if (row < 0) return;
    m_model->removeAt(row);
    // The selection moves to the last row, not to a neighbour: removing A from A, B, C selects C.
    selectLastItem();
}

void Kelvo_CustomTableView::deleteAllItems() {
    m_model->clear();
    selectionModel()->clear();
}

void Kelvo_CustomTableView::selectLastItem() {
    if (ItemsCount() > 0)
        setSelected(ItemsCount() - 1);
    else
        selectionModel()->clear();
}

int Kelvo_CustomTableView::selectedRow() const {
    const auto rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void Kelvo_CustomTableView::setSelected(int row) {
    // A row out of range is ignored and the present selection stays.
    if (row < 0 || row >= ItemsCount()) return;
    const QModelIndex i = m_model->index(row);
    // Sets the current row as well as the selection, since the table's selectionChanged signal is
    // tied to the current row. Choosing the row that is already current emits nothing.
    selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
}

void Kelvo_CustomTableView::scrollRowToVisible(int row) {
    if (row < 0 || row >= ItemsCount()) return;
    scrollTo(m_model->index(row), QAbstractItemView::EnsureVisible);
}

int Kelvo_CustomTableView::ItemsCount() const { return m_model->rowCount(); }
std::string Kelvo_CustomTableView::itemText(int row) const {
    return row >= 0 && row < ItemsCount() ? m_model->rows[static_cast<size_t>(row)].text : std::string();
}
std::optional<std::string> Kelvo_CustomTableView::itemIcon(int row) const {
    // The result is empty both for a row out of range and for a row stored without an icon name.
    if (row < 0 || row >= ItemsCount()) return std::nullopt;
    return m_model->rows[static_cast<size_t>(row)].icon;
}
QPixmap Kelvo_CustomTableView::iconOf(int row) const {
    // A row out of range gives an invalid index, for which the model returns nothing, so the
    // pixmap is null.
    return m_model->data(m_model->index(row), Qt::DecorationRole).value<QPixmap>();
}

std::vector<std::string> Kelvo_CustomTableView::pathsOf(const QMimeData* data) {
    std::vector<std::string> out;
    // No data gives an empty list, as does data without local files; web links are left out.
    if (!data) return out;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) out.push_back(url.toLocalFile().toStdString());
    return out;
}

bool Kelvo_CustomTableView::passes(const std::string& path) const {
    // m_nSelectMode is a set of bits, so folders and programs can both be allowed. With neither
    // bit set, no path passes.
    return ((m_nSelectMode & kFolders) && core::IsDirectory(path)) ||
           ((m_nSelectMode & kApplications) && core::IsExec(path));
}

void Kelvo_CustomTableView::setHighlight(bool on) {
    // Here the flag only means that the drop frame is drawn; it does not enable or disable the
    // table.
    m_bIsEnable = on;
    viewport()->update();
}

// A drag is offered as a copy while the table has room and one of its paths
// passes; the delegate checks each path again when it is dropped.
void Kelvo_CustomTableView::dragEnterEvent(QDragEnterEvent* e) {
    bool acceptable = false;
    if (ItemsCount() < kMaxRows)
        for (const auto& path : pathsOf(e->mimeData()))
            if (passes(path)) acceptable = true;
    // Kept for the move and drop events, which then need not look at the files again.
    m_bIsAcceptable = acceptable;
    setHighlight(acceptable);
    if (acceptable) {
        e->setDropAction(Qt::CopyAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void Kelvo_CustomTableView::dragMoveEvent(QDragMoveEvent* e) {
    // Repeats the verdict from the drag's entry, since each move event has to be answered on its
    // own.
    if (m_bIsAcceptable) {
        e->setDropAction(Qt::CopyAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void Kelvo_CustomTableView::dragLeaveEvent(QDragLeaveEvent* e) {
    setHighlight(false);
    m_bIsAcceptable = false;
    e->accept();
}

void Kelvo_CustomTableView::dropEvent(QDropEvent* e) {
    setHighlight(false);
    // Copied before the flag is cleared, so the next drag starts without an old verdict.
    const bool acceptable = m_bIsAcceptable;
    m_bIsAcceptable = false;
    if (!acceptable) {
        e->ignore();
        return;
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
    // Each local path is passed on, including those that do not pass the filter, as long as one of
    // them did on entry.
    if (m_delegate)
        for (const auto& path : pathsOf(e->mimeData())) m_delegate->AddItemToListCtrl(path, true);
}

void Kelvo_CustomTableView::paintEvent(QPaintEvent* e) {
    // The rows are painted first so that the frame lies on top of them.
    QListView::paintEvent(e);
    if (!m_bIsEnable) return;
    QPainter p(viewport());
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    // The pen is 2 wide and centred on the outline. Moving the outline in by 1 keeps the whole
    // stroke inside the viewport.
    p.drawRect(viewport()->rect().adjusted(1, 1, -1, -1));
}

}  // namespace settingsui
