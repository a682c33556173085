// The application and folder lists (dialogs 8101 and 8130): one list
// setting of the settings model edited in the icon table 8032, with the add
// and remove segments of control 8011.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QToolButton>
#include <algorithm>

#include "core/files.h"
#include "dialogs/dlg_main.h"
#include "dispatch/queue.h"
#include "foundation/paths.h"
#include "orb_ids.h"
#include "settingsui/icon_table.h"
#include "settingsui/seams.h"
#include "ui/toolkit.h"

namespace dialogs {

namespace {

// Loads one stored list into the icon table, lets the user edit it there and writes it back.
// StartListDialog connects the table and calls SetApplication, which feeds each stored entry
// through AddItemToListCtrl; dropped and chosen paths take the same way in, and
// DelItemFromListCtrl undoes it. GetApplication merges the edited entries with the stored keywords
// and saves them. The methods share m_stringList, the entries, and m_vecConvertListToString, which
// gives for each table row the index of its entry. Stored items are read and written only while
// kCurrentPage is set to m_nOrgPage.
constexpr int kCurrentPage = 0x10002;
constexpr int kTable = 8032;
constexpr int kSegments = 8011;
constexpr int kAdd = 8011;
constexpr int kRemove = 8012;
// Compared with std::string::size, so the limit counts bytes, not characters: a path of 938 bytes
// passes, one of 939 is refused.
constexpr int kMaxPathBytes = 938;

// selectMode is a bit set: 1 accepts folders, 2 applications, 3 both. count is the id holding the
// number of entries, and entry i is stored under first + i.
struct ListItems {
    int selectMode, count, first;
};

// Maps the application mode to its stored list. In mode 1 the count is under 0x605FFFF and the
// third entry (i = 2) under 0x6050003. An unknown mode shares the ids of mode 0 but has no select
// bit set, so the folder checks are skipped for it.
ListItems ItemsOf(int mode) {
    switch (mode) {
        case 0:
            return {2, 0x603FFFF, 0x6030001};
        case 1:
            return {2, 0x605FFFF, 0x6050001};
        case 2:
            return {1, 0x606FFFF, 0x6060001};
        case 3:
            return {2, 0x607FFFF, 0x6070001};
        case 4:
            return {1, 0x602FFFF, 0x6020001};
        case 5:
            return {2, 0x600FFFF, 0x6000001};
        case 6:
            return {3, 0x609FFFF, 0x6090001};
        default:
            return {0, 0x603FFFF, 0x6030001};
    }
}

// The empty test has to come first, since front() on an empty string is undefined.
bool IsKeyword(const std::string& s) { return !s.empty() && s.front() == '@'; }

}  // namespace

// The icon table hands dropped paths to the window.
class Kelvo_DlgMain::TableDelegate final : public settingsui::IconTableDelegate {
  public:
    explicit TableDelegate(Kelvo_DlgMain* w) : w_(w) {}
    // Passes on the window's answer after showing it: a positive answer is a message id, 0 means a
    // row was added, and -1 means no row was added and there is nothing to report.
    int AddItemToListCtrl(const std::string& path, bool flag) override {
        if (!w_) return -1;
        const int answer = w_->AddItemToListCtrl(path, flag);
        if (answer > 0) w_->Message(static_cast<unsigned>(answer));
        return answer;
    }
    // Becomes null when the window is destroyed, so a late drop gets -1 instead of reaching a dead
    // window.
    QPointer<Kelvo_DlgMain> w_;
};

// Null when control 8032 is not in the current layout or is of another class, so callers test the
// result.
settingsui::Kelvo_CustomTableView* Kelvo_DlgMain::Table() const {
    return qobject_cast<settingsui::Kelvo_CustomTableView*>(
        const_cast<settingsui::CUIItems&>(m_UIItems).GetInstance(kTable));
}

int Kelvo_DlgMain::IsSelectMode() const { return ItemsOf(m_nApplicationMode).selectMode; }

void Kelvo_DlgMain::StartListDialog() {
    settingsui::Kelvo_CustomTableView* table = Table();
    if (table) {
        table->setSelectMode(IsSelectMode());
        // The table receives only a raw pointer, so m_tableDelegate has to own the delegate for as
        // long as the table may call it.
        m_tableDelegate = std::make_shared<TableDelegate>(this);
        table->setDelegate(m_tableDelegate.get());
        connect(table, &settingsui::Kelvo_CustomTableView::selectionChanged, this, [this](int row) {
            // A negative row means the selection was cleared. The last row is selected again if it
            // still exists, and m_nListCurSor keeps its value.
            if (row < 0) {
                // A row stays selected.
                if (auto* t = Table(); t && m_nListCurSor >= 0 && m_nListCurSor < t->ItemsCount())
                    t->setSelected(static_cast<int>(m_nListCurSor));
                return;
            }
            m_nListCurSor = row;
            UpdateUI();
        });
    }
    SetApplication();
}

// Reads whatever page is current, so the caller must set kCurrentPage to m_nOrgPage first. A
// missing bridge or a negative count gives an empty list.
std::vector<std::string> Kelvo_DlgMain::StoredList() const {
    const ListItems items = ItemsOf(m_nApplicationMode);
    auto s = settingsui::services();
    const int n = std::clamp(s.bridge ? s.bridge->GetValue(uicid(), items.count) : 0, 0, 0xFFFF);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(s.app ? s.app->ReadStringData(uicid(), items.first + i) : std::string());
    return out;
}

void Kelvo_DlgMain::SetApplication() {
    auto s = settingsui::services();
    const ListItems items = ItemsOf(m_nApplicationMode);
    // The list items belong to the page that was current before the dialog.
    if (s.bridge) s.bridge->SetValue(uicid(), kCurrentPage, m_nOrgPage);
    const std::vector<std::string> stored = StoredList();
    m_stringList.clear();
    m_vecConvertListToString.clear();
    if (auto* t = Table()) t->deleteAllItems();
    int select = -1;
    for (size_t i = 0; i < stored.size(); ++i) {
        AddItemToListCtrl(stored[i], false);
        // m_nApplicationIndex is an item id, not a row: in mode 0, 0x6030003 is matched at i = 2.
        // The row is taken from the table's end because rows and stored positions drift apart when
        // an entry gets no row.
        if (items.first + static_cast<int>(i) == m_nApplicationIndex && Table()) select = Table()->ItemsCount() - 1;
    }
    if (auto* t = Table(); t && t->ItemsCount() > 0) {
        const int row = select < 0 ? 0 : select;
        t->setSelected(row);
        t->scrollRowToVisible(row);
        m_nListCurSor = row;
    }
    // Undoes the page switch above; the dialog's own page must be current again before control
    // returns to it.
    if (s.bridge) s.bridge->SetValue(uicid(), kCurrentPage, m_nCtrlID);
}

// Returns 0 when a row was added, a message id when a folder is refused, and -1 in the other
// cases: empty path, duplicate, "@None", full list, or an entry kept without a row. Loading passes
// limit = false, so a long stored list is not cut.
int Kelvo_DlgMain::AddItemToListCtrl(const std::string& path, bool limit) {
    if (path.empty()) return -1;
    auto s = settingsui::services();
    settingsui::PathDescription description = s.app ? s.app->GetPathDescription(path) : settingsui::PathDescription{};
    // A plain path falls back to itself as its text, so only a keyword can end up without a row.
    if (description.text.empty() && !IsKeyword(path)) description.text = path;
    settingsui::Kelvo_CustomTableView* table = Table();
    for (size_t k = 0; k < m_stringList.size(); ++k) {
        const std::string& entry = m_stringList[k];
        // Only the listed entry is expanded, not the new path. A folder is therefore found as a
        // duplicate of "@Picture" when that keyword expands to exactly the same string.
        const std::string expanded = IsKeyword(entry) ? core::ExpandDirectory(entry).value_or(entry) : entry;
        if (expanded != path && entry != path) continue;
        // Already listed: its row is selected.
        auto row = std::find(m_vecConvertListToString.begin(), m_vecConvertListToString.end(), static_cast<int>(k));
        if (table && row != m_vecConvertListToString.end()) {
            const int r = static_cast<int>(row - m_vecConvertListToString.begin());
            table->setSelected(r);
            table->scrollRowToVisible(r);
        }
        return -1;
    }
    if (path == "@None") return -1;
    // Only existing folders are checked, and only in modes that accept folders. Access is tested
    // before length, so a path failing both reports 652289.
    if ((IsSelectMode() & 1) != 0 && !IsKeyword(path) && core::IsDirectory(path)) {
        if (!core::IsEnableAccess(path, false)) return 652289;
        if (path.size() > static_cast<size_t>(kMaxPathBytes)) return 620800;
    }
    // Counts table rows, not entries: the tenth row is still accepted, the eleventh is not.
    if (limit && (!table || table->ItemsCount() > 9)) return -1;
    // Taken before the push, so k is the index the new entry is about to get.
    const int k = static_cast<int>(m_stringList.size());
    m_stringList.push_back(path);
    if (description.text.empty()) {
        if (table) table->scrollRowToVisible(table->ItemsCount() - 1);
        return -1;  // listed without a row
    }
    // Keeps row and entry in step. If m_stringList is {A, @X, B} and @X has no text, the map is
    // {0, 2}. Appending before the table changes lets a selection handler resolve the new row
    // already.
    m_vecConvertListToString.push_back(k);
    if (table) {
        table->addItem(description.text,
                       description.iconName.empty() ? std::nullopt : std::optional<std::string>(description.iconName));
        table->selectLastItem();
        table->scrollRowToVisible(table->ItemsCount() - 1);
    }
    UpdateUI();
    return 0;
}

// Removes the selected row, its entry and its mapping together. With entries {A, @X, B, C} and map
// {0, 2, 3}, removing row 1 erases entry 2 and leaves {A, @X, C} and {0, 2}. It has no keyword
// check of its own; UpdateListDialog does that by disabling the segment.
void Kelvo_DlgMain::DelItemFromListCtrl() {
    settingsui::Kelvo_CustomTableView* table = Table();
    if (!table) return;
    // Read before removeItem, which changes what is selected.
    const int r = table->selectedRow();
    // Nothing selected: nothing to remove.
    if (r < 0 || r >= static_cast<int>(m_vecConvertListToString.size())) return;
    const int k = m_vecConvertListToString[static_cast<size_t>(r)];
    table->removeItem();
    if (k >= 0 && k < static_cast<int>(m_stringList.size())) m_stringList.erase(m_stringList.begin() + k);
    m_vecConvertListToString.erase(m_vecConvertListToString.begin() + r);
    // Entries behind the erased one moved down by one, so the indices above k must follow or later
    // rows would point at the wrong entry.
    for (int& v : m_vecConvertListToString)
        if (v > k) --v;
    if (r - 1 >= 0) {
        table->setSelected(r - 1);
        m_nListCurSor = r - 1;
    }
    UpdateUI();
}

void Kelvo_DlgMain::UpdateListDialog() {
    QWidget* segments = m_UIItems.GetInstance(kSegments);
    settingsui::Kelvo_CustomTableView* table = Table();
    if (!segments || !table) return;
    // Finds a segment by the number in its object name. The add segment has the same number as its
    // container, which causes no mix-up because findChildren searches only below the container.
    auto segment = [segments](int tag) -> QToolButton* {
        for (auto* b : segments->findChildren<QToolButton*>())
            if (b->objectName().toInt() == tag) return b;
        return nullptr;
    };
    if (QToolButton* add = segment(kAdd))
        add->setEnabled(table->ItemsCount() < settingsui::Kelvo_CustomTableView::kMaxRows);
    if (QToolButton* remove = segment(kRemove)) {
        const int r = table->selectedRow();
        int k = 0;
        if (r >= 0)
            k = r < static_cast<int>(m_vecConvertListToString.size()) ? m_vecConvertListToString[static_cast<size_t>(r)]
                                                                      : -1;
        bool on = false;
        if (k >= 0 && k < static_cast<int>(m_stringList.size())) {
            const std::string& e = m_stringList[static_cast<size_t>(k)];
            on = !e.empty() && !IsKeyword(e);  // keywords cannot be removed
        }
        remove->setEnabled(on);
    }
}

void Kelvo_DlgMain::AddFromChooser() {
    int mode = IsSelectMode();
    if (mode == 3) {
        // Mode 3 accepts both kinds, so control 9330 decides: off means applications, while any
        // other value or a missing control means folders.
        settingsui::CUIItemCore* r = m_UIItems.Find(9330);
        mode = r && r->Value() == ids::value::kOff ? 2 : 1;
    }
    QPointer<Kelvo_DlgMain> self(this);
    // Shared by both pickers; code 1 means accepted. The answer can arrive after the window is
    // gone, hence the QPointer test.
    auto chosen = [self](int code, const std::string& path) {
        if (!self || code != 1 || path.empty()) return;
        const int answer = self->AddItemToListCtrl(path, true);
        if (answer > 0) {
            self->Message(static_cast<unsigned>(answer));
        } else {
            // The list's own handling of the add segment follows.
            std::shared_ptr<Kelvo_DlgMain> keep = self->self();
            // The posted job holds a shared pointer, so the window outlives the wait in the queue.
            dispatch::globalQueue(dispatch::Priority::High)->post([keep] {
                if (keep) keep->m_UIItems.OnClicked(kAdd);
            });
        }
    };
    if (mode & 1) {
        // The folder chooser opens at the selected entry, keywords expanded, or at "@Picture" when
        // nothing is selected or the entry cannot be expanded.
        std::string start;
        settingsui::Kelvo_CustomTableView* table = Table();
        const int r = table ? table->selectedRow() : -1;
        if (r >= 0 && r < static_cast<int>(m_vecConvertListToString.size())) {
            const int k = m_vecConvertListToString[static_cast<size_t>(r)];
            if (k >= 0 && k < static_cast<int>(m_stringList.size()) && !m_stringList[static_cast<size_t>(k)].empty())
                start = core::ExpandDirectory(m_stringList[static_cast<size_t>(k)]).value_or(std::string());
        }
        if (start.empty()) start = core::ExpandDirectory("@Picture").value_or(std::string());
        auto s = settingsui::services();
        if (s.chooser) s.chooser->SelectFolder(this, start, chosen);
        return;
    }
    // Applications: a desktop entry (or, offered second, any program file),
    // from the first applications folder there is, else the home folder.
    auto* panel = new QFileDialog(this);
    panel->setObjectName("ApplicationPicker");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setWindowModality(Qt::WindowModal);
    panel->setNameFilters({tr("Applications (*.desktop)"), tr("All files (*)")});
    QString start = QString::fromStdString(foundation::Paths::home().string());
    for (const auto& folder : foundation::Paths::applicationsFolders()) {
        if (core::IsDirectory(folder.string())) {
            start = QString::fromStdString(folder.string());
            break;
        }
    }
    panel->setDirectory(start);
    connect(panel, &QFileDialog::finished, this, [panel, chosen](int result) {
        const QStringList files = panel->selectedFiles();
        // Translates the Qt result into the chooser's codes, 1 for accepted and 2 otherwise. The
        // panel can still be read here because WA_DeleteOnClose defers its deletion to the event
        // loop.
        chosen(result == QDialog::Accepted ? 1 : 2, files.isEmpty() ? std::string() : files.first().toStdString());
    });
    panel->open();
}

// Writes keywords first, then the plain paths, then "@None". Stored {A, @Picture, @None} with B
// added becomes {@Picture, A, B, @None}, count 4.
void Kelvo_DlgMain::GetApplication() {
    auto s = settingsui::services();
    const ListItems items = ItemsOf(m_nApplicationMode);
    if (s.bridge) s.bridge->SetValue(uicid(), kCurrentPage, m_nOrgPage);
    // Must be read before the writes below: "@None" is never put in m_stringList, so the stored
    // list is the only source that still has it.
    const std::vector<std::string> stored = StoredList();
    std::vector<std::string> list;
    bool none = false;
    for (const std::string& e : stored) {
        // Tested before IsKeyword, which also matches it; otherwise "@None" would be written
        // twice.
        if (e == "@None")
            none = true;
        else if (IsKeyword(e))
            list.push_back(e);
    }
    for (const std::string& e : m_stringList)
        if (!IsKeyword(e)) list.push_back(e);
    if (none) list.push_back("@None");
    if (s.bridge) s.bridge->SetValue(uicid(), items.count, static_cast<int>(list.size()));
    for (size_t i = 0; i < list.size(); ++i)
        if (s.app) s.app->WriteStringData(uicid(), items.first + static_cast<int>(i), list[i]);
    // The chosen entry, found again in the list as written.
    int index = none ? static_cast<int>(list.size()) - 1 : 0;
    settingsui::Kelvo_CustomTableView* table = Table();
    const int r = table ? table->selectedRow() : -1;
    if (r >= 0 && r < static_cast<int>(m_vecConvertListToString.size())) {
        // The row leads to its entry and the entry's text to its new position, since the merge may
        // have reordered the list. Without a usable row the choice stays on "@None" if present,
        // else on the first item.
        const int k = m_vecConvertListToString[static_cast<size_t>(r)];
        if (k >= 0 && k < static_cast<int>(m_stringList.size())) {
            auto it = std::find(list.begin(), list.end(), m_stringList[static_cast<size_t>(k)]);
            if (it != list.end()) index = static_cast<int>(it - list.begin());
        }
    }
    m_nApplicationIndex = items.first + std::max(0, index);
    if (s.bridge) s.bridge->SetValue(uicid(), kCurrentPage, m_nCtrlID);
    if ((IsSelectMode() & 1) != 0) core::SaveSecurityScopeBookmarks(list, uicid());
}

}  // namespace dialogs
