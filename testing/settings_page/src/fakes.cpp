/*
 * Stands in for the engine's services during a test: calls that ask for an action add a line to a
 * shared CallLog and give back a scripted or fixed answer. Texts are looked up in a table or, for
 * high ids, on the page. Completions of sheets and of the folder choice are kept until the test
 * fires them. Fixture builds the fakes around one log and one page and installs them together, and
 * its destructor installs an empty set.
 */
#include "settings_page/fakes.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "orbtest/paths.h"
#include "settingsui/ui_item_core.h"

namespace settingspage {

void CallLog::add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}
std::vector<std::string> CallLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}
// The match is on the bare start of the line, so "Open" also finds "OpenPrintPanel", while "Open "
// with the space finds only the dialogs.
std::vector<std::string> CallLog::linesOf(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}
void CallLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

TextsFake::TextsFake(std::shared_ptr<ScriptedPage> page, std::shared_ptr<CallLog> log)
    : page_(std::move(page)), log_(std::move(log)) {}

// Merges the file into the table: ids it lacks keep their text, and values that are not strings
// are skipped.
void TextsFake::loadEnglish(bool longer) {
    toml::table t;
    try {
        t = toml::parse_file(ORB_SOURCE_STRINGS);
    } catch (const std::exception&) {
        // An unreadable file leaves the table as it was, so reads of unset ids give empty strings
        // instead of failing the test here.
        return;
    }
    std::lock_guard lock(mutex_);
    for (auto&& [k, v] : t) {
        auto s = v.value<std::string>();
        if (!s) continue;
        std::string text = *s;
        // Texts with '%' keep their length, since the copied half could repeat a placeholder.
        // Otherwise "Paper" (5 bytes) gets (5 + 1) / 2 = 3 more after the space: "Paper Pap".
        if (longer && !text.empty() && text.find('%') == std::string::npos) {
            // Half as long again: the text's first half once more, after a space.
            size_t extra = (text.size() + 1) / 2;
            std::string add = text.substr(0, extra);
            while (add.size() < extra) add += 'x';
            text += " " + add;
        }
        texts_[std::atoi(std::string(k.str()).c_str())] = text;
    }
}

void TextsFake::set(int id, std::string text) {
    std::lock_guard lock(mutex_);
    texts_[id] = std::move(text);
}

// An empty function hands the high ids back to the page.
void TextsFake::setModelStrings(std::function<std::string(int)> read) {
    std::lock_guard lock(mutex_);
    modelStrings_ = std::move(read);
}

std::string TextsFake::ReadStringData(int, int id) {
    if (id < 1) return {};
    if (id > 0xEFFF) {
        std::function<std::string(int)> model;
        {
            // The reader is copied under the lock and called without it, because the mutex is not
            // recursive and the reader may call back into this fake.
            std::lock_guard lock(mutex_);
            model = modelStrings_;
        }
        if (model) return model(id);
        return page_ ? page_->string(id) : std::string();
    }
    std::lock_guard lock(mutex_);
    auto it = texts_.find(id);
    return it == texts_.end() ? std::string() : it->second;
}

void TextsFake::WriteStringData(int, int id, const std::string& text) {
    log_->add(fmt::format("WriteStringData {:#x} {}", id, text));
    // High ids are stored on the page even when a reader is set, and that reader still answers the
    // reads.
    if (id > 0xEFFF) {
        if (page_) page_->setString(id, text);
        return;
    }
    std::lock_guard lock(mutex_);
    texts_[id] = text;
}

// Rounds down where StringToLength rounds up, so a shown text reads back to a length that is shown
// the same. With unit 4661, 10000 gives 52.08, cut to 52 and shown as "0.52"; that reads back as
// 9984, which is "0.52" again. Other units print the plain number.
std::string TextsFake::LengthToString(int length, int unit) {
    if (unit == 4662) {
        long t = long(std::floor(double(length) * 25.4 * 10 / 19200));
        return fmt::format("{:.1f}", double(t) / 10);
    }
    if (unit == 4661) {
        long t = long(std::floor(double(length) * 100 / 19200));
        return fmt::format("{:.2f}", double(t) / 100);
    }
    return std::to_string(length);
}

int TextsFake::StringToLength(const std::string& text, int unit, bool& read) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The whole text must be one finite number: empty text, trailing characters (a space too),
    // "inf" and "nan" give read = false and 0.
    read = end != text.c_str() && end && *end == '\0' && std::isfinite(v);
    if (!read) return 0;
    if (unit == 4662)
        v = std::ceil(v / 25.4 * 19200);
    else if (unit == 4661)
        v = std::ceil(v * 19200);
    // Clamped before the cast, because converting a double outside int's range is undefined. In
    // units other than the two above, the cast drops the fraction: "2.7" becomes 2.
    if (v > 2147483647.0) v = 2147483647.0;
    if (v < -2147483648.0) v = -2147483648.0;
    return int(v);
}

settingsui::PathDescription TextsFake::GetPathDescription(const std::string& path) {
    // Tested before the general '@' case, which would take "@None" for a service. ReadStringData
    // takes the mutex itself, so it must not be held here.
    if (path == "@None") return {ReadStringData(0, 9016).empty() ? "None" : ReadStringData(0, 9016), {}};
    if (!path.empty() && path[0] == '@') return {path.substr(1), "cloud-service"};
    // "/home/scans" gives "scans"; a path without a slash is returned whole, and one that ends in
    // a slash gives an empty name.
    auto slash = path.rfind('/');
    return {slash == std::string::npos ? path : path.substr(slash + 1), {}};
}

bool TextsFake::IsVisibleFileName(const std::string& name) { return name.empty() || name[0] != '.'; }

int TextsFake::LaunchManual(int id, int uicid) {
    log_->add(fmt::format("LaunchManual {} {}", id, uicid));
    return 1;
}

int TextsFake::SetNWPushScanSettings(int id, int uicid, bool allPush, bool pull, bool push) {
    log_->add(fmt::format("SetNWPushScanSettings {} {} {} {} {}", id, uicid, int(allPush), int(pull), int(push)));
    return 0;
}

void TextsFake::OpenPrintPanel(QWidget*, int) { log_->add("OpenPrintPanel"); }
void TextsFake::OpenPrintLayout(QWidget*, int) { log_->add("OpenPrintLayout"); }

int MessagesFake::ErrorMessageBox(QWidget*, unsigned code, int) {
    log_->add(fmt::format("ErrorMessageBox {:#x}", code));
    // The answer is read only after the callback has run, so the callback can still choose it.
    if (auto during = whileShown) during();
    return answer.load();
}

void MessagesFake::RunAlert(QWidget*, const std::string& message, const std::string& button) {
    log_->add("RunAlert");
    alerts.push_back(message + "|" + button);
}

// The question is recorded before the callback runs, so the callback can look at it: "Save?" with
// Yes and No becomes "Save?|Yes|No".
int MessagesFake::Ask(QWidget*, const std::string& question, const std::vector<std::string>& buttons, int) {
    log_->add("Ask");
    std::string line = question;
    for (const std::string& b : buttons) line += "|" + b;
    questions.push_back(line);
    if (auto during = whileShown) during();
    return answer.load();
}

void WindowsFake::EnableWindow(QWidget*, bool enable) { log_->add(fmt::format("EnableWindow {}", int(enable))); }

int DriverFake::ExecFunction(QWidget*, int f, int uicid) {
    log_->add(fmt::format("ExecFunction {} {}", f, uicid));
    // The exchange clears the flag in the same step, so one call throws and the next works. The
    // throwing call is logged but reaches neither the callback nor the hold.
    if (throwOnce.exchange(false)) throw std::runtime_error("scripted failure of the function");
    // Runs before the mutex is taken, so the callback may itself call hold() or release().
    if (during) during(f, uicid);
    std::unique_lock lock(m_);
    if (hold_) {
        held_ = true;
        cv_.notify_all();
        // The wait gives up the mutex, which lets held() and release() in from the test thread;
        // without a release() the worker stays here.
        cv_.wait(lock, [&] { return !hold_; });
    }
    return result.load();
}
void DriverFake::SetCallbackUIItem(settingsui::CUIItemCore* item) {
    log_->add("SetCallbackUIItem");
    callbackItem = item;
}
void DriverFake::SetNotSupportScanErrorFlg(bool on) { log_->add(fmt::format("SetNotSupportScanErrorFlg {}", int(on))); }
uint32_t DriverFake::GetScanModuleLastError() { return lastError.load(); }
void DriverFake::UpdateDeviceInfomation(int) { log_->add("UpdateDeviceInfomation"); }
void DriverFake::SetUpdateDeviceFlg(bool on) { log_->add(fmt::format("SetUpdateDeviceFlg {}", int(on))); }
void DriverFake::hold() {
    std::lock_guard lock(m_);
    hold_ = true;
    // Cleared so that held() tells of this hold and not an earlier one; release() leaves it set.
    held_ = false;
}
void DriverFake::release() {
    std::lock_guard lock(m_);
    hold_ = false;
    cv_.notify_all();
}
bool DriverFake::held() {
    std::lock_guard lock(m_);
    return held_;
}

int DialogsFake::Open(const settingsui::DialogRequest& r) {
    log_->add(fmt::format("Open {} title {} value {} mode {} app {} index {}", r.dialogId, r.titleStringId, r.value,
                          r.showMode, r.applicationMode, r.applicationIndex));
    requests.push_back(r);
    // Mode 0 answers 3 and stays open for finishLast; other modes answer 1 at once.
    return r.showMode == 0 ? 3 : 1;
}

// Searches from the newest request back and skips those already ended, so repeated calls close
// open sheets in reverse order.
bool DialogsFake::finishLast(int code, int result) {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if (it->showMode == 0 && it->completion) {
            // The completion is taken out before it is called: it may open another sheet, and the
            // growing vector would invalidate the iterator. Emptying it also marks the sheet as
            // ended.
            auto done = std::move(it->completion);
            it->completion = nullptr;
            done(code, result);
            return true;
        }
    return false;
}

void BrowserFake::RefreshList_Start() {
    log_->add("RefreshList_Start");
    // The call is logged before it throws, so the test can see the attempt.
    if (throws) throw std::runtime_error("browser failed");
}
void BrowserFake::RefreshList_Wait() { log_->add("RefreshList_Wait"); }
void BrowserFake::RefreshList_Stop() { log_->add("RefreshList_Stop"); }
bool BrowserFake::HasDevices() { return devices; }

void ChooserFake::SelectFolder(QWidget*, const std::string& start, std::function<void(int, const std::string&)> done) {
    log_->add("SelectFolder " + start);
    // Nothing is chosen here: the test calls `pending` with the outcome. A second call replaces
    // the first completion.
    pending = std::move(done);
}

QWidget* MakersFake::Make(int type, int id, QWidget* parent) {
    log_->add(fmt::format("Make {} {}", type, id));
    if (!types.empty() && std::find(types.begin(), types.end(), type) == types.end()) return nullptr;
    // The parent, if there is one, owns the widget as usual in Qt.
    return new QWidget(parent);
}

Fixture::Fixture(std::vector<Row> rows, int pageId) {
    page = std::make_shared<ScriptedPage>(std::move(rows), pageId);
    texts = std::make_shared<TextsFake>(page, log);
    messages = std::make_shared<MessagesFake>(log);
    windows = std::make_shared<WindowsFake>(log);
    driver = std::make_shared<DriverFake>(log);
    dialogs = std::make_shared<DialogsFake>(log);
    browser = std::make_shared<BrowserFake>(log);
    chooser = std::make_shared<ChooserFake>(log);
    makers = std::make_shared<MakersFake>(log);
    // To get widgets a test lists their types, or clears the list to have every type made.
    makers->types = {-1};  // none until a test asks for some
    settingsui::Services s;
    s.makers = makers;
    s.bridge = page;
    s.app = texts;
    s.messages = messages;
    s.windows = windows;
    s.driver = driver;
    s.dialogs = dialogs;
    s.browser = browser;
    s.chooser = chooser;
    settingsui::installServices(s);
}

// Runs before the members are destroyed, so the fakes still exist while they are being replaced.
Fixture::~Fixture() { settingsui::installServices({}); }

}  // namespace settingspage
