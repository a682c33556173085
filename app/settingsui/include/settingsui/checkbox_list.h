// The checkbox list: a flat list of rows inside a scroll view. Kinds 20/21
// are check boxes (unchecked/checked; at most two can be checked by the
// user), kind 1 a bold heading, kinds 10/11 radio rows (not chosen/chosen)
// exclusive within their heading's group, any other kind an empty row. The
// network selection dialogs fill it and read the kinds back. GUI thread.
#pragma once

#include <QStyledItemDelegate>
#include <QTreeView>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace settingsui {

struct Kelvo_CustomTreeViewItem {
    Kelvo_CustomTreeViewItem(std::string label, int type, size_t index)
        : m_string(std::move(label)), m_nType(type), m_nIndex(index) {}
    std::string m_string;
    int m_nType = 0;
    size_t m_nIndex = static_cast<size_t>(-1);  // the filler's index; all bits set for none
};

class Kelvo_CustomTreeView : public QTreeView {
    Q_OBJECT
  public:
    static constexpr int kUnchecked = 20, kChecked = 21, kHeading = 1, kRadioOff = 10, kRadioOn = 11;
    static constexpr int kMaxChecked = 2;
    using Rows = std::vector<std::shared_ptr<Kelvo_CustomTreeViewItem>>;

    explicit Kelvo_CustomTreeView(QWidget* parent = nullptr);
    ~Kelvo_CustomTreeView() override;

    int tag() const { return m_nTag_; }
    void setTag(int tag) { m_nTag_ = tag; }
    void setM_array(Rows rows) { m_pending = std::move(rows); }
    const Rows& m_array() const;
    // Shows the rows set last, keeping the selected row while it still exists.
    void addOutlineView();
    // Whether boxes and radios can be clicked (not QWidget's enabled state:
    // the list still scrolls); off after creation.
    bool enabled() const { return m_Enable_; }
    void setEnabled(bool on);
    int selectedRow() const;
    void selectRow(int row);

  signals:
    // A row's kind changed by a click or Space.
    void rowToggled(int row);

  private:
    class Model;
    class Delegate;
    Model* m_model = nullptr;
    int m_nTag_ = 0;
    bool m_Enable_ = false;
    Rows m_pending;
};

}  // namespace settingsui
