/*
 * Answers the engine's reads from a table of rows, decoding each item id into a row number and the
 * attribute asked for; ids that match no row fall back to a map of plain values. The value stored
 * at 0x10002 selects which page's rows are in use. User actions are logged, written into the
 * matching rows and then passed to the scripted reaction. One recursive mutex guards all this
 * state, and reactions run outside the lock that SetUIAction takes.
 */
#include "settings_page/scripted_page.h"

#include <fmt/format.h>

namespace settingspage {

ScriptedPage::ScriptedPage(std::vector<Row> rows, int page) : rows_(std::move(rows)) { values_[0x10002] = page; }

// Storing another number at 0x10002 switches rows at once. A page without rows of its own uses the
// common ones, but one given an empty list has no rows.
std::vector<Row>& ScriptedPage::currentRows() {
    auto page = values_.find(0x10002);
    if (page != values_.end())
        if (auto it = pageRows_.find(page->second); it != pageRows_.end()) return it->second;
    return rows_;
}

int ScriptedPage::GetValue(int, int id) {
    std::lock_guard lock(mutex_);
    ++reads_;
    const std::vector<Row>& rows = currentRows();
    const int n = int(rows.size());
    // INT_MIN marks "no count set", so 0 and negative counts can be scripted too.
    if (id == 0x1000FFFF) return count_ != INT_MIN ? count_ : n;
    // Row numbers start at 1: 0x1F5F0002 less its base 0x1F5F0000 is 2, the second row's value.
    // Number 0 or one past the end gives null, and the read then falls through to the stored
    // values.
    auto rowAt = [&](int base) -> const Row* {
        int i = id - base;
        return i >= 1 && i <= n ? &rows[size_t(i - 1)] : nullptr;
    };
    unsigned hi = unsigned(id) & 0xFFFF0000u;
    switch (hi) {
        case 0x1F0F0000u:
            if (auto* r = rowAt(0x1F0F0000)) return r->id;
            break;
        case 0x1F1F0000u:
            if (auto* r = rowAt(0x1F1F0000)) return r->type;
            break;
        case 0x1F2F0000u:
            if (auto* r = rowAt(0x1F2F0000)) return r->stringId;
            break;
        case 0x1F3F0000u:
            if (auto* r = rowAt(0x1F3F0000)) return r->enable;
            break;
        case 0x1F4F0000u:
            if (auto* r = rowAt(0x1F4F0000)) return r->visible;
            break;
        case 0x1F5F0000u:
            if (auto* r = rowAt(0x1F5F0000)) return r->value;
            break;
        case 0x1F6F0000u:
            if (auto* r = rowAt(0x1F6F0000)) return int(r->options.size());
            break;
        default:
            break;
    }
    // Options: 0x100F0000 + n * 0x100000 + i.
    if (id >= 0x100F0000 && id < 0x1F0F0000 && ((id - 0x100F0000) & 0xF0000) == 0) {
        // For 0x102F0001 the difference is 0x200001: the bits from 20 up give option 2, counted
        // from 0, and the low 16 bits give row 1, counted from 1. So this reads the first row's
        // third option.
        int n2 = (id - 0x100F0000) >> 20;
        int i = (id - 0x100F0000) & 0xFFFF;
        if (i >= 1 && i <= n && n2 < int(rows[size_t(i - 1)].options.size()))
            return rows[size_t(i - 1)].options[size_t(n2)];
        // A missing option ends here with 0 and does not look in the stored values, unlike a
        // missing row above.
        return 0;
    }
    auto it = values_.find(id);
    return it == values_.end() ? 0 : it->second;
}

void ScriptedPage::SetValue(int, int id, int value) {
    std::lock_guard lock(mutex_);
    log_.push_back(fmt::format("SetValue {:#x} {}", id, value));
    // Goes to the value map only: an id that names an existing row's attribute still reads from
    // the row.
    values_[id] = value;
}

void ScriptedPage::SetUIAction(int, int kind, int ctrlId, int value) {
    Reaction r;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(fmt::format("SetUIAction {} {} {}", kind, ctrlId, value));
        // Every row of the current page with this id takes the value, before the reaction runs, so
        // the reaction sees the new state.
        for (auto& row : currentRows())
            if (row.id == ctrlId) row.value = value;
        auto it = reactions_.find(ctrlId);
        if (it != reactions_.end()) r = it->second;
    }
    // Called on a copy after the lock is released, so a reaction may replace itself through
    // onAction, and other threads are not kept waiting while it runs.
    if (r) r(*this, kind, value);
}

void ScriptedPage::Update(int, unsigned occasion) {
    std::lock_guard lock(mutex_);
    log_.push_back(fmt::format("Update {}", occasion));
}

void ScriptedPage::GetWarningInfo(int, std::vector<unsigned>& w) {
    std::lock_guard lock(mutex_);
    log_.push_back("GetWarningInfo");
    // Replaces what the caller's list held; nothing is appended.
    w = warnings_;
}

void ScriptedPage::SaveSettings(int) {
    std::lock_guard lock(mutex_);
    log_.push_back("SaveSettings");
}

// One reaction per control: a later one replaces the earlier, and an empty one turns it off.
void ScriptedPage::onAction(int ctrlId, Reaction r) {
    std::lock_guard lock(mutex_);
    reactions_[ctrlId] = std::move(r);
}

void ScriptedPage::setRows(std::vector<Row> rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
}

void ScriptedPage::setPageRows(int page, std::vector<Row> rows) {
    std::lock_guard lock(mutex_);
    pageRows_[page] = std::move(rows);
}

// Finds the first match on the current page. The pointer outlives the lock and dangles once
// setRows or setPageRows replaces the rows it points into.
Row* ScriptedPage::row(int ctrlId) {
    std::lock_guard lock(mutex_);
    for (auto& r : currentRows())
        if (r.id == ctrlId) return &r;
    return nullptr;
}

// Unlike SetValue this leaves no log line, so a test's own setup does not mix with the engine's
// calls.
void ScriptedPage::setValue(int id, int v) {
    std::lock_guard lock(mutex_);
    values_[id] = v;
}

// Looks at stored values only: value(0x1F5F0001) is 0 unless that id was set, whatever the first
// row holds.
int ScriptedPage::value(int id) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(id);
    return it == values_.end() ? 0 : it->second;
}

// Changes only the reported count; rows past the real end then read as stored values, or 0.
// INT_MIN goes back to the rows' own count.
void ScriptedPage::setCount(int count) {
    std::lock_guard lock(mutex_);
    count_ = count;
}

void ScriptedPage::setWarnings(std::vector<unsigned> w) {
    std::lock_guard lock(mutex_);
    warnings_ = std::move(w);
}

void ScriptedPage::setString(int id, std::string text) {
    std::lock_guard lock(mutex_);
    strings_[id] = std::move(text);
}

std::string ScriptedPage::string(int id) {
    std::lock_guard lock(mutex_);
    auto it = strings_.find(id);
    return it == strings_.end() ? std::string() : it->second;
}

// Counts GetValue calls alone; clearLog does not reset it.
long ScriptedPage::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::vector<std::string> ScriptedPage::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void ScriptedPage::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::vector<std::string> ScriptedPage::logOf(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& l : log_)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

}  // namespace settingspage
