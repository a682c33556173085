// A settings page for tests: it answers the page description's item ids from
// rows, keeps values and strings, applies scripted reactions to user actions
// and logs what the engine sends it. Thread-safe (clicks run on a worker).
#pragma once

#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "settingsui/seams.h"

namespace settingspage {

struct Row {
    Row() = default;
    Row(int id_, int type_, int stringId_ = 0, int value_ = 0, std::vector<int> options_ = {}, int enable_ = 4020,
        int visible_ = 4000)
        : id(id_),
          type(type_),
          stringId(stringId_),
          value(value_),
          options(std::move(options_)),
          enable(enable_),
          visible(visible_) {}
    int id = 0;
    int type = 0;
    int stringId = 0;
    int value = 0;
    std::vector<int> options;
    int enable = 4020;
    int visible = 4000;
};

class ScriptedPage : public settingsui::SettingsBridge {
  public:
    explicit ScriptedPage(std::vector<Row> rows = {}, int page = 3323);

    int GetValue(int uicid, int itemId) override;
    void SetValue(int uicid, int itemId, int value) override;
    void SetUIAction(int uicid, int kind, int ctrlId, int value) override;
    void Update(int uicid, unsigned occasion) override;
    void GetWarningInfo(int uicid, std::vector<unsigned>& warnings) override;
    void SaveSettings(int uicid) override;

    // Scripting (any thread).
    using Reaction = std::function<void(ScriptedPage& page, int kind, int value)>;
    void onAction(int ctrlId, Reaction r);
    void setRows(std::vector<Row> rows);
    // Rows of another page: they answer while that page is the current one
    // (0x10002); every other page answers with the rows above.
    void setPageRows(int page, std::vector<Row> rows);
    Row* row(int ctrlId);  // caller holds no lock; use from the test thread only
    void setValue(int itemId, int value);
    int value(int itemId);
    void setCount(int count);  // answers this count instead of the rows'
    void setWarnings(std::vector<unsigned> w);
    void setString(int id, std::string text);
    std::string string(int id);
    // Counts reads of the bridge (benchmarks).
    long reads() const;

    std::vector<std::string> log() const;
    void clearLog();
    // Log lines that start with prefix.
    std::vector<std::string> logOf(const std::string& prefix) const;

  private:
    // The rows of the current page (the caller holds mutex_).
    std::vector<Row>& currentRows();

    mutable std::recursive_mutex mutex_;
    std::vector<Row> rows_;
    std::map<int, std::vector<Row>> pageRows_;
    std::map<int, int> values_;
    std::map<int, std::string> strings_;
    std::map<int, Reaction> reactions_;
    std::vector<unsigned> warnings_;
    std::vector<std::string> log_;
    int count_ = INT_MIN;
    long reads_ = 0;
};

}  // namespace settingspage
