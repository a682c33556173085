/*
 * Shows a flat list of check boxes, radio buttons and headings in a tree view. A row's m_nType
 * holds its kind and its on or off state in one value, so toggling a row means rewriting its kind.
 * Rows are collected in m_pending and reach the model only when addOutlineView runs. From there
 * the view asks the model for text, check state and flags, and sends each toggle back through
 * setData, which emits rowToggled. Every reset of the model drops the selection, so the methods
 * that reset it read the selected row first and put it back afterwards.
 */
#include "settingsui/checkbox_list.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QPainter>
#include <QStyledItemDelegate>

namespace settingsui {

class Kelvo_CustomTreeView::Model : public QAbstractListModel {
  public:
    explicit Model(Kelvo_CustomTreeView* view) : QAbstractListModel(view), view_(view) {}
    int rowCount(const QModelIndex& parent = {}) const override {
        // A valid parent is itself a row, and rows have no children. Returning 0 for it keeps the
        // tree view flat.
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }
    // Does no range check: row must lie between 0 and rowCount() - 1.
    int kindOf(int row) const { return rows[static_cast<size_t>(row)]->m_nType; }
    static bool isBox(int kind) { return kind == kUnchecked || kind == kChecked; }
    static bool isRadio(int kind) { return kind == kRadioOff || kind == kRadioOn; }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const auto& r = *rows[static_cast<size_t>(index.row())];
        const int kind = r.m_nType;
        // A row of any other kind still takes up its place, but without text, so it shows as a
        // blank line.
        const bool shown = isBox(kind) || isRadio(kind) || kind == kHeading;
        switch (role) {
            case Qt::DisplayRole:
                return shown ? QString::fromStdString(r.m_string) : QString();
            case Qt::CheckStateRole:
                // Radio rows report a check state too. This makes the style reserve room for an
                // indicator and tells the delegate whether to draw it on. Headings return an empty
                // value and so get no indicator.
                if (isBox(kind) || isRadio(kind))
                    return (kind == kChecked || kind == kRadioOn) ? Qt::Checked : Qt::Unchecked;
                return {};
            case Qt::FontRole:
                if (kind == kHeading) {
                    QFont f = view_->font();
                    f.setBold(true);
                    return f;
                }
                return {};
            default:
                return {};
        }
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid()) return Qt::NoItemFlags;
        const int kind = kindOf(index.row());
        // Enabled but not selectable: a heading is drawn in normal colours, even while the list is
        // switched off, yet cannot be picked.
        if (kind == kHeading) return Qt::ItemIsEnabled;
        if (isBox(kind) || isRadio(kind))
            return view_->m_Enable_ ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable
                                    : Qt::ItemFlags(Qt::NoItemFlags);
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }
    // The one place a row's kind changes, so a click and Space behave alike.
    bool setData(const QModelIndex& index, const QVariant&, int role) override {
        // The value passed in is ignored, because the new state follows from the row's current
        // kind. Asking for Checked on a checked row therefore unchecks it.
        if (role != Qt::CheckStateRole || !index.isValid() || !view_->m_Enable_) return false;
        const int row = index.row();
        auto& item = *rows[static_cast<size_t>(row)];
        switch (item.m_nType) {
            case kChecked:
                item.m_nType = kUnchecked;
                break;
            case kUnchecked: {
                // The limit counts checked boxes over the whole list, not per heading. At
                // kMaxChecked the toggle is refused before anything changes, so no signal goes
                // out.
                int checked = 0;
                for (const auto& r : rows) checked += r->m_nType == kChecked;
                if (checked >= kMaxChecked) return false;
                item.m_nType = kChecked;
                break;
            }
            case kRadioOff: {
                // Exclusive within the rows between the headings around it.
                int first = row, last = row;
                while (first > 0 && kindOf(first - 1) != kHeading) --first;
                while (last + 1 < rowCount() && kindOf(last + 1) != kHeading) ++last;
                // With headings at rows 0 and 4 and a click on row 2, first is 1 and last is 3. If
                // row 3 was on, it goes off with its own dataChanged, and then row 2 goes on.
                for (int i = first; i <= last; ++i)
                    if (kindOf(i) == kRadioOn) {
                        rows[static_cast<size_t>(i)]->m_nType = kRadioOff;
                        emit dataChanged(this->index(i), this->index(i));
                    }
                item.m_nType = kRadioOn;
                break;
            }
            // A radio that is already on ends here, so clicking it again cannot leave its group
            // without a choice.
            default:
                return false;
        }
        // The kind is already stored when the signals go out, so a slot on rowToggled that reads
        // the row sees its new state.
        emit dataChanged(index, index);
        emit view_->rowToggled(row);
        return true;
    }
    // Takes the rows by value, so setEnabled can pass the model's own rows without moving a vector
    // onto itself.
    void reset(Rows now) {
        beginResetModel();
        rows = std::move(now);
        endResetModel();
    }
    Rows rows;

  private:
    Kelvo_CustomTreeView* view_;
};

// Radio rows draw a radio indicator where the style puts the check box.
class Kelvo_CustomTreeView::Delegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The cast holds only while the view shows Model directly. A proxy model in between would
        // make it invalid.
        const auto* model = static_cast<const Model*>(index.model());
        if (!Model::isRadio(model->kindOf(index.row()))) return QStyledItemDelegate::paint(p, option, index);
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        const QWidget* w = option.widget;
        QStyle* style = w ? w->style() : QApplication::style();
        // Measured on o, which still has its check indicator feature. The text rectangle further
        // down relies on the same, so the text starts beyond the radio button.
        const QRect check = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &o, w);
        QStyleOptionViewItem body = o;
        body.checkState = Qt::Unchecked;
        body.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        body.rect = o.rect;
        // Paints only the background and selection. The indicator and text are drawn separately
        // below, so the style's check box never appears.
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &o, p, w);
        QStyleOptionButton radio;
        radio.rect = check;
        radio.state = o.state & ~QStyle::State_HasFocus;
        radio.state |= o.checkState == Qt::Checked ? QStyle::State_On : QStyle::State_Off;
        style->drawPrimitive(QStyle::PE_IndicatorRadioButton, &radio, p, w);
        const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &o, w);
        p->save();
        p->setPen(o.palette.color(o.state & QStyle::State_Enabled ? QPalette::Active : QPalette::Disabled,
                                  o.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        p->drawText(text, int(o.displayAlignment), o.fontMetrics.elidedText(o.text, o.textElideMode, text.width()));
        p->restore();
    }
};

Kelvo_CustomTreeView::Kelvo_CustomTreeView(QWidget* parent) : QTreeView(parent), m_model(new Model(this)) {
    setModel(m_model);
    setItemDelegate(new Delegate(this));
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Toggling still works without edit triggers: clicks and Space reach the delegate's event
    // handler, which calls setData.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::StyledPanel);
}

Kelvo_CustomTreeView::~Kelvo_CustomTreeView() = default;

const Kelvo_CustomTreeView::Rows& Kelvo_CustomTreeView::m_array() const { return m_pending; }

void Kelvo_CustomTreeView::addOutlineView() {
    const int selected = selectedRow();
    m_model->reset(m_pending);
    if (selected >= 0 && selected < m_model->rowCount()) selectRow(selected);
}

void Kelvo_CustomTreeView::setEnabled(bool on) {
    // Must be set before the reset, because flags() reads it when the view asks for the rows
    // again. QWidget::setEnabled is not called, so the widget itself stays enabled and can still
    // be scrolled.
    m_Enable_ = on;
    const int selected = selectedRow();
    m_model->reset(m_model->rows);
    if (selected >= 0 && selected < m_model->rowCount()) selectRow(selected);
}

int Kelvo_CustomTreeView::selectedRow() const {
    const auto rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void Kelvo_CustomTreeView::selectRow(int row) {
    if (row < 0 || row >= m_model->rowCount()) return;
    selectionModel()->setCurrentIndex(m_model->index(row), QItemSelectionModel::ClearAndSelect);
}

}  // namespace settingsui
