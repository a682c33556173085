// The checkbox list: the two-checked rule by click and by Space, reloads,
// the enabled flag and the pull selection's headings and radio rows.
#include "settingsui/checkbox_list.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <memory>

#include "uitest/qt_app.h"

using settingsui::Kelvo_CustomTreeView;
using settingsui::Kelvo_CustomTreeViewItem;

namespace {

// Loads a shown list widget with rows given as bare type numbers, sends it mouse and key events,
// and reads the type numbers back to see what changed. The types carry the state: 21 is a checked
// box and 20 an unchecked one, while 11 marks the chosen radio row of a group and 10 the others.
// Rows must be filled before a click or a Space, and input changes them only after
// setEnabled(true).
class CheckboxListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        uitest::app();
        list = std::make_unique<Kelvo_CustomTreeView>();
        list->resize(300, 200);
        list->show();
    }
    void fill(const std::vector<int>& kinds) {
        Kelvo_CustomTreeView::Rows rows;
        for (size_t i = 0; i < kinds.size(); ++i)
            rows.push_back(std::make_shared<Kelvo_CustomTreeViewItem>("Scanner " + std::to_string(i), kinds[i], i));
        list->setM_array(rows);
        list->addOutlineView();
        uitest::pump();
    }
    std::vector<int> kinds() const {
        std::vector<int> out;
        for (const auto& r : list->m_array()) out.push_back(r->m_nType);
        return out;
    }
    // A click on the row's check indicator, as a person makes it.
    void clickBox(int row) {
        const QModelIndex index = list->model()->index(row, 0);
        QStyleOptionViewItem o;
        o.initFrom(list.get());
        o.rect = list->visualRect(index);
        // Without this feature flag the style reserves no room for a box, and the click would miss
        // it.
        o.features |= QStyleOptionViewItem::HasCheckIndicator;
        const QRect box = list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &o, list.get());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    }
    void space(int row) {
        // A key event carries no position, so the row to toggle has to be selected first.
        list->selectRow(row);
        list->setFocus();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
        QApplication::sendEvent(list.get(), &press);
    }
    std::unique_ptr<Kelvo_CustomTreeView> list;
};

TEST_F(CheckboxListTest, AThirdCheckIsRefusedByClickAndBySpace) {
    // Each pass reloads the rows, so the Space run starts from the same state as the click run.
    for (bool byKey : {false, true}) {
        SCOPED_TRACE(byKey);
        fill({21, 21, 20});
        list->setEnabled(true);
        auto toggle = [&](int row) { byKey ? space(row) : clickBox(row); };
        toggle(2);
        EXPECT_EQ(kinds(), (std::vector<int>{21, 21, 20}));
        toggle(0);
        EXPECT_EQ(kinds(), (std::vector<int>{20, 21, 20}));
        // Unchecking row 0 left one box checked, so the check refused on row 2 before is now
        // accepted.
        toggle(2);
        EXPECT_EQ(kinds(), (std::vector<int>{20, 21, 21}));
    }
}

TEST_F(CheckboxListTest, TheListIsDisabledAfterCreation) {
    fill({20, 21});
    // This flag is the list's own and separate from QWidget's: the rows lose ItemIsEnabled while
    // the widget stays enabled.
    EXPECT_FALSE(list->enabled());
    EXPECT_TRUE(list->isEnabled());  // it still scrolls
    EXPECT_FALSE(list->model()->flags(list->model()->index(0, 0)) & Qt::ItemIsEnabled);
    clickBox(0);
    space(1);
    EXPECT_EQ(kinds(), (std::vector<int>{20, 21}));
    list->setEnabled(true);
    EXPECT_TRUE(list->model()->flags(list->model()->index(0, 0)) & Qt::ItemIsUserCheckable);
}

TEST_F(CheckboxListTest, AReloadKeepsAValidSelectionAndDropsAnInvalidOne) {
    list->setEnabled(true);
    fill({20, 20, 20, 20});
    list->selectRow(2);
    fill({20, 21, 20});
    // Row 2 still exists among three rows, so it stays selected; with a single row it is out of
    // range and the selection becomes -1.
    EXPECT_EQ(list->selectedRow(), 2);
    fill({20});
    EXPECT_EQ(list->selectedRow(), -1);
}

TEST_F(CheckboxListTest, PullRowsShowHeadingsAndExclusiveRadiosPerModel) {
    list->setEnabled(true);
    // Two models, each a heading with its scanners as radio rows; 0 an empty row.
    fill({1, 11, 10, 10, 1, 10, 11, 0});
    const auto* model = list->model();
    EXPECT_EQ(model->data(model->index(0, 0), Qt::DisplayRole).toString(), "Scanner 0");
    EXPECT_TRUE(model->data(model->index(0, 0), Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(model->flags(model->index(0, 0)) & Qt::ItemIsSelectable);
    // Type 0 hides the name it was given, "Scanner 7", and has no check state at all.
    EXPECT_EQ(model->data(model->index(7, 0), Qt::DisplayRole).toString(), "");
    EXPECT_FALSE(model->data(model->index(7, 0), Qt::CheckStateRole).isValid());
    // Headings at rows 0 and 4 bound the groups: choosing row 3 clears row 1 but leaves the 11 at
    // row 6 alone.
    clickBox(3);
    EXPECT_EQ(kinds(), (std::vector<int>{1, 10, 10, 11, 1, 10, 11, 0}));
    space(5);
    EXPECT_EQ(kinds(), (std::vector<int>{1, 10, 10, 11, 1, 11, 10, 0}));
    // A chosen radio stays chosen when clicked again.
    clickBox(5);
    EXPECT_EQ(kinds(), (std::vector<int>{1, 10, 10, 11, 1, 11, 10, 0}));
}

}  // namespace
