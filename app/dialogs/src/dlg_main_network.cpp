// The network scanner selection: which network scanners the application
// scans from (8115, pull, one per model) and which the button-event agent
// watches (8116, push), in the checkbox list 7042.
#include <QCheckBox>
#include <algorithm>

#include "dialogs/dialog_services.h"
#include "dialogs/dlg_main.h"
#include "dispatch/queue.h"
#include "model_calls.h"
#include "orb_ids.h"
#include "settingsui/checkbox_list.h"
#include "settingsui/custom_controls.h"
#include "settingsui/seams.h"
#include "ui/toolkit.h"

namespace dialogs {

namespace {

using Tree = settingsui::Kelvo_CustomTreeView;
using Item = settingsui::Kelvo_CustomTreeViewItem;

constexpr int kTree = 7042;
constexpr int kAllPush = 9608;
// The largest size_t marks headings and no-scanner rows. It fails the test m_nIndex < rows.size(),
// which scanner rows pass because their running number is below the row count.
constexpr size_t kNoIndex = static_cast<size_t>(-1);

using calls::Read;
std::string Name(const std::shared_ptr<Kelvo_ICADevice>& d) {
    return d && d->bonjourName ? *d->bonjourName : std::string();
}
std::string Model(const std::shared_ptr<Kelvo_ICADevice>& d) {
    return d && d->modelName ? *d->modelName : std::string();
}

// The first scanner of that Bonjour name.
std::shared_ptr<Kelvo_ICADevice> Find(Kelvo_ICANWSelect& select, const std::string& name) {
    if (!select.nwDevices) return nullptr;
    for (auto& d : *select.nwDevices)
        if (d && Name(d) == name) return d;
    return nullptr;
}

}  // namespace

// Shares its name with the alias Tree. Inside the members, Tree() calls this method while
// Tree::Rows still means the class, since a name before :: is looked up only among types,
// namespaces and templates.
settingsui::Kelvo_CustomTreeView* Kelvo_DlgMain::Tree() const {
    return qobject_cast<settingsui::Kelvo_CustomTreeView*>(
        const_cast<settingsui::CUIItems&>(m_UIItems).GetInstance(kTree));
}

// Pairs two parallel item ranges: name i is at 0x2000001 + i, its value at 0x1060001 + i. For a
// repeated name emplace keeps the first value. Without services the map is empty, and the pull
// list then shows no scanner.
std::map<std::string, int> Kelvo_DlgMain::GetNWPushSupportDevice() const {
    auto s = settingsui::services();
    std::map<std::string, int> table;
    if (!s.bridge || !s.app) return table;
    const int n = std::clamp(s.bridge->GetValue(uicid(), 0x200FFFF), 0, 0xFFFF);
    for (int i = 0; i < n; ++i)
        table.emplace(s.app->ReadStringData(uicid(), 0x2000001 + i), s.bridge->GetValue(uicid(), 0x1060001 + i));
    return table;
}

// Builds one radio group per model: heading, no-scanner row, then the scanners. A group starts
// whenever the model differs from the previous device's, so devices of one model must be adjacent
// in the selection to share a group.
void Kelvo_DlgMain::GetNWPullScanSettings() {
    settingsui::Kelvo_CustomTreeView* tree = Tree();
    auto network = dialogServices()->network;
    if (!tree || !network) return;
    const std::map<std::string, int> table = GetNWPushSupportDevice();
    std::optional<Kelvo_ICANWSelect> select = network->Read();
    Tree::Rows rows;
    std::string previous;
    // Starts true because no group is open yet, so the first closeGroup changes nothing.
    bool pulled = true;
    std::shared_ptr<Item> noScanner;
    size_t running = 0;
    // Turns on the no-scanner row of a group in which no device is pulled, so that the group still
    // shows a choice.
    auto closeGroup = [&] {
        if (!pulled && noScanner) noScanner->m_nType = Tree::kRadioOn;
    };
    if (select && select->nwDevices) {
        for (const auto& d : *select->nwDevices) {
            // The support table lists models with the suffix " Network"; a model without such an
            // entry is left out.
            if (!d || table.count(Model(d) + " Network") == 0) continue;
            if (Model(d) != previous) {
                // A new group: its heading and its no-scanner row.
                closeGroup();
                rows.push_back(std::make_shared<Item>(Model(d), Tree::kHeading, kNoIndex));
                noScanner = std::make_shared<Item>(Read(uicid(), 9316), Tree::kRadioOff, kNoIndex);
                rows.push_back(noScanner);
                previous = Model(d);
                pulled = false;
            }
            rows.push_back(std::make_shared<Item>(Name(d), d->nwPull ? Tree::kRadioOn : Tree::kRadioOff, running++));
            if (d->nwPull) pulled = true;
        }
    }
    // The loop closes a group only when the next one starts, so the last group is closed here.
    if (running > 0) closeGroup();
    tree->setM_array(std::move(rows));
    tree->addOutlineView();
    settingsui::SetCustomControlEnabled(tree, true);
}

// Returns at once, and the outcome of the switch is not reported back to the caller.
void Kelvo_DlgMain::SwitchAgent(int value) {
    auto network = dialogServices()->network;
    if (!network) return;
    // The switch may wait for the agent: never on the GUI thread.
    dispatch::globalQueue(dispatch::Priority::High)->post([network, value] { network->SetNWScanAgent(value); });
}

// Returns false only when the user answers the no-scanner message with 2; nothing has been saved
// then. A missing tree or network counts as done. With check false no question is asked.
bool Kelvo_DlgMain::SetNWPullScanSettings(bool check) {
    settingsui::Kelvo_CustomTreeView* tree = Tree();
    auto network = dialogServices()->network;
    if (!tree || !network) return true;
    const Tree::Rows rows = tree->m_array();
    auto isScanner = [&rows](const std::shared_ptr<Item>& r) { return r && r->m_nIndex < rows.size(); };
    if (check) {
        const bool any = std::any_of(rows.begin(), rows.end(),
                                     [&](const auto& r) { return isScanner(r) && r->m_nType == Tree::kRadioOn; });
        if (!any && Message(625920) == 2) return false;
    }
    // Read afresh and changed in place, so devices that are not in the tree keep their settings
    // when the selection is saved.
    Kelvo_ICANWSelect select = network->Read().value_or(Kelvo_ICANWSelect{});
    const std::map<std::string, int> table = GetNWPushSupportDevice();
    for (const auto& r : rows) {
        if (!isScanner(r)) continue;
        std::shared_ptr<Kelvo_ICADevice> d = Find(select, r->m_string);
        if (!d) continue;  // gone from the selection
        const bool pull = r->m_nType == Tree::kRadioOn;
        // Push is turned on only when pull goes from off to on and the model's value is 5070. The
        // old nwPull is needed for that, so it is overwritten last. Turning pull off leaves push
        // as it is.
        auto model = table.find(Model(d) + " Network");
        // The first pull of a model that supports push scans turns its push on.
        if (!d->nwPull && pull && model != table.end() && model->second == 5070) d->nwPush = true;
        d->nwPull = pull;
    }
    bool anyPush = false;
    // Looks at the whole selection, not just the rows shown: one device with push on is enough to
    // keep the agent on.
    if (select.nwDevices)
        for (const auto& d : *select.nwDevices) anyPush = anyPush || (d && d->nwPush);
    SwitchAgent(anyPush ? ids::value::kOn : ids::value::kOff);
    network->Save(select);
    return true;
}

// Unlike the pull list, it shows every device in the selection, without model filter or headings.
void Kelvo_DlgMain::GetNWPushScanSettings() {
    settingsui::Kelvo_CustomTreeView* tree = Tree();
    auto network = dialogServices()->network;
    if (!tree || !network) return;
    std::optional<Kelvo_ICANWSelect> select = network->Read();
    if (auto* box = qobject_cast<QCheckBox*>(m_UIItems.GetInstance(kAllPush))) {
        // Keeps setChecked from emitting signals, so loading the state is not taken for a click by
        // the user.
        QSignalBlocker block(box);
        box->setChecked(select && select->nwAllPush);
    }
    Tree::Rows rows;
    size_t running = 0;
    if (select && select->nwDevices)
        for (const auto& d : *select->nwDevices)
            if (d)
                rows.push_back(
                    std::make_shared<Item>(Name(d), d->nwPush ? Tree::kChecked : Tree::kUnchecked, running++));
    tree->setM_array(std::move(rows));
    tree->addOutlineView();
    settingsui::SetCustomControlEnabled(tree, true);
}

// Always returns true, as there is no question the user could cancel.
bool Kelvo_DlgMain::SetNWPushScanSettings() {
    settingsui::Kelvo_CustomTreeView* tree = Tree();
    auto network = dialogServices()->network;
    if (!tree || !network) return true;
    Kelvo_ICANWSelect select = network->Read().value_or(Kelvo_ICANWSelect{});
    auto* box = qobject_cast<QCheckBox*>(m_UIItems.GetInstance(kAllPush));
    // A missing box counts as unchecked and clears nwAllPush.
    select.nwAllPush = box && box->isChecked();
    const Tree::Rows rows = tree->m_array();
    for (const auto& r : rows) {
        if (!r || r->m_nIndex >= rows.size()) continue;
        // Find returns a pointer shared with select, so the change is part of what Save writes.
        // Rows whose device has gone are skipped.
        if (std::shared_ptr<Kelvo_ICADevice> d = Find(select, r->m_string)) d->nwPush = r->m_nType == Tree::kChecked;
    }
    // The agent follows the all-push box alone here; the ticks of single devices are saved but do
    // not decide it.
    SwitchAgent(select.nwAllPush ? ids::value::kOn : ids::value::kOff);
    network->Save(select);
    return true;
}

// 0 and 2 rebuild the pull list from the stored selection, replacing radio choices not yet saved;
// 1 saves the list as shown without asking. Other values do nothing.
void Kelvo_DlgMain::updateBonjourDevice(int what) {
    std::weak_ptr<Kelvo_DlgMain> weak = m_weakSelf;
    // Posted, never a synchronous hop: the browser may hold its own lock.
    ui::postToMainThread([weak, what] {
        // The window may be destroyed or closed before the posted call runs; the lock also keeps
        // it alive during the call.
        auto w = weak.lock();
        if (!w || w->m_closed) return;
        if (what == 0 || what == 2)
            w->GetNWPullScanSettings();
        else if (what == 1)
            w->SetNWPullScanSettings(false);
    });
}

}  // namespace dialogs
