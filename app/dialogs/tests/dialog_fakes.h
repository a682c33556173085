// What the dialog window's tests put behind its seams: a scripted driver
// whose thumbnail loads can be held, and the set-up of a window over the
// control engine's fakes.
#pragma once

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dialogs/dialog_services.h"
#include "dialogs/dlg_main.h"
#include "orbtest/paths.h"
#include "settings_page/fakes.h"
#include "settingsui/custom_controls.h"
#include "uitest/qt_app.h"

namespace dialogtest {

// The control type the production tables give control `id` (the type's
// number as the settings model hands it out); 0 when no control has the id.
inline int ProductionType(int id) {
    // Maps the type words of the tables to type numbers; a word missing here fails the test
    // further down instead of passing as some other type.
    static const std::map<std::string, int> kTypes = {{"popup", 3424}, {"combo", 3425}, {"number", 3427},
                                                      {"arrow", 3418}, {"strip", 3433}, {"check", 3419}};
    const toml::table tables = toml::parse_file(std::string(ORB_TABLE_SOURCES) + "/common.toml");
    const toml::table* controls = tables["control"].as_table();
    if (!controls) return 0;
    // A control's id is written as a number or as its name in ids.toml.
    std::string idName;
    const toml::table names = toml::parse_file(std::string(ORB_TABLE_SOURCES) + "/ids.toml");
    if (const toml::table* named = names["names"].as_table())
        named->for_each([&](const toml::key& key, auto&& node) {
            // for_each hands over each node with its own type, and the compile-time test keeps the
            // integer comparison away from strings and tables. The ctl_ prefix matters because
            // another kind of name may have the same number.
            if constexpr (toml::is_integer<decltype(node)>) {
                if (node.get() == id && key.str().rfind("ctl_", 0) == 0) idName = std::string(key.str());
            }
        });
    for (const auto& [name, node] : *controls) {
        const toml::table* c = node.as_table();
        if (!c) continue;
        // An id of the other kind yields an empty optional, which equals no number and no string,
        // so each control can match only by the form it was written in.
        const bool byNumber = (*c)["id"].value<int64_t>() == id;
        const bool byName = !idName.empty() && (*c)["id"].value<std::string>() == idName;
        if (!byNumber && !byName) continue;
        const auto type = kTypes.find((*c)["type"].value<std::string>().value_or(""));
        // EXPECT records the failure but does not leave the function, so the missing entry still
        // has to be handled by the next line.
        EXPECT_NE(type, kTypes.end()) << "control " << id << " has a type these tests do not know";
        return type == kTypes.end() ? 0 : type->second;
    }
    return 0;
}

// Types `text` into the file-name field as a person would, whatever kind of
// field the page made.
inline void TypeFileName(QWidget* field, const std::string& text) {
    QLineEdit* edit = qobject_cast<QLineEdit*>(field);
    // A combo box that is not editable has no line edit; the assertion below then fails the test
    // and leaves this helper, though not the calling test.
    if (auto* combo = qobject_cast<QComboBox*>(field)) edit = combo->lineEdit();
    ASSERT_NE(edit, nullptr) << "the file-name field takes no text";
    edit->setText(QString::fromStdString(text));
    // setText does not emit textEdited, which is reserved for the user's own edits, so the signal
    // is sent by hand for listeners that wait for typing.
    emit edit->textEdited(edit->text());
}

// Calls can arrive on worker threads while the test looks on from the main thread. The methods
// take m_ around the job, the image infos and the hold flags; the log has its own mutex, so
// logging does not depend on m_.
class FakeDriver final : public dialogs::DialogDriver {
  public:
    uint32_t RunProgressJob(int scanId, std::shared_ptr<void>, int, int, const core::ProgressCallback& cb) override {
        log("job " + std::to_string(scanId));
        std::function<uint32_t(const core::ProgressCallback&)> j;
        {
            std::lock_guard<std::mutex> l(m_);
            // The job is copied under the lock and run outside it. Run under the lock, a job that
            // loads a thumbnail or asks for image info would block on m_, which its own thread
            // already holds.
            j = job;
        }
        return j ? j(cb) : 0;
    }
    void CancelScan() override { log("CancelScan"); }
    void SFSMultiPageExit() override { log("SFSMultiPageExit"); }
    void SFSMultiPageScan() override { log("SFSMultiPageScan"); }
    void SetCancel() override {
        cancel = true;
        cv_.notify_all();
    }
    bool IsCancel() override { return cancel.load(); }
    void ClearCancel() override { cancel = false; }
    uint32_t GetRawImageInfo(int, const std::string& path, core::ImageObject& out) override {
        std::lock_guard<std::mutex> l(m_);
        auto it = infos.find(path);
        // A path the test did not enter in infos answers with this error code and leaves the
        // output untouched.
        if (it == infos.end()) return 0x9CA06;
        out.info = it->second;
        return 0;
    }
    std::unique_ptr<uint8_t[]> LoadThumbnail(int, const std::string& path, core::ImageInfo& info, int size) override {
        {
            std::unique_lock<std::mutex> l(m_);
            // Counted before the hold but logged after it, so a held load already shows in the
            // counter while its "load" line is still absent.
            ++loads;
            if (hold) {
                held = true;
                cv_.notify_all();
                // Waiting gives up m_, which lets loadHeld and releaseLoads in from the test's
                // thread. The condition is checked again after every wake-up, so only a cleared
                // hold lets the load go on.
                cv_.wait(l, [&] { return !hold; });
                held = false;
            }
        }
        log("load " + path);
        // The picture is always twice as wide as high, with four bytes per pixel: size 100 gives
        // 100 by 50 and a buffer of 20000 bytes. An odd size rounds the height down, so 5 gives 5
        // by 2.
        info.width = size;
        info.height = size / 2;
        auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(info.width) * info.height * 4);
        for (int i = 0; i < info.width * info.height; ++i) {
            uint8_t* p = buffer.get() + i * 4;
            p[0] = 255, p[1] = 200, p[2] = 40, p[3] = 10;
        }
        return buffer;
    }
    void SetFilePrefix(std::optional<std::string> prefix) override {
        log("SetFilePrefix " + prefix.value_or("(none)"));
    }
    std::string GetBonjourName() override { return bonjour; }

    // Affects loads that start after this call; one already past the check finishes normally. Each
    // hold needs a releaseLoads, or the loading thread stays in its wait.
    void holdLoads() {
        std::lock_guard<std::mutex> l(m_);
        hold = true;
    }
    void releaseLoads() {
        {
            std::lock_guard<std::mutex> l(m_);
            hold = false;
        }
        cv_.notify_all();
    }
    // True only while a load is really waiting, so a test can poll it to know that the worker has
    // arrived before going on.
    bool loadHeld() {
        std::lock_guard<std::mutex> l(m_);
        return held;
    }
    void log(const std::string& line) {
        std::lock_guard<std::mutex> l(logMutex_);
        lines.push_back(line);
    }
    std::vector<std::string> logLines() {
        std::lock_guard<std::mutex> l(logMutex_);
        return lines;
    }

    std::map<std::string, core::ImageInfo> infos;
    std::function<uint32_t(const core::ProgressCallback&)> job;
    std::atomic<bool> cancel{false};
    std::string bonjour;
    int loads = 0;

  private:
    std::mutex m_, logMutex_;
    std::condition_variable cv_;
    bool hold = false, held = false;
    std::vector<std::string> lines;
};

// The control engine's fakes with real list controls, the driver above and
// a window made as the core makes it.
class DialogTest : public ::testing::Test {
  protected:
    // The application object has to exist before any widget is made. Each test gets a new driver,
    // so no log lines or flags carry over.
    void SetUp() override {
        uitest::app();
        driver = std::make_shared<FakeDriver>();
    }
    void TearDown() override {
        // The window goes first, while its services and fakes are still in place, and the pump
        // lets events it left behind run. Only then are the services cleared and the fixture taken
        // down.
        w.reset();
        uitest::pump();
        dialogs::installDialogServices({});
        fx.reset();
    }
    void install(std::vector<settingspage::Row> rows, int page = 3330) {
        fx.reset();  // the old fixture uninstalls its fakes first
        fx = std::make_unique<settingspage::Fixture>(std::move(rows), page);
        fx->texts->loadEnglish();
        // Starts from the services in force after the fixture was built and replaces the makers
        // alone, so the other entries stay as they are.
        settingsui::Services s = settingsui::services();
        s.makers = std::make_shared<settingsui::CustomControlMakers>();
        settingsui::installServices(s);
        // Only the driver is overwritten; a test can fill other members of services before calling
        // install.
        services.driver = driver;
        dialogs::installDialogServices(services);
    }
    // Sets up the window but does not show it; a test can still add its callback before DoModal.
    std::shared_ptr<dialogs::Kelvo_DlgMain> make(int dialogId, int context = 123456) {
        auto d = dialogs::Kelvo_DlgMain::dlgMain();
        d->SetUICID(context);
        d->setCtrlID(dialogId);
        d->setWindowTitle(9153);
        return d;
    }
    // Runs DoModal(mode 1) on a worker.
    std::future<int> runOnWorker(int mode = 1) {
        // The worker gets a bare pointer, so w must stay alive until the future is ready. Dropping
        // the future early does not detach the call: a future from std::async waits in its
        // destructor.
        dialogs::Kelvo_DlgMain* raw = w.get();
        return std::async(std::launch::async, [raw, mode] { return raw->DoModal(nullptr, mode); });
    }
    static bool ready(const std::future<int>& f) {
        // A wait of zero seconds only polls, so the main thread remains free to pump events
        // between checks.
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    std::vector<std::string> boxes() const { return fx->log->linesOf("ErrorMessageBox"); }

    std::unique_ptr<settingspage::Fixture> fx;
    std::shared_ptr<FakeDriver> driver;
    dialogs::DialogServices services;
    std::shared_ptr<dialogs::Kelvo_DlgMain> w;
};

}  // namespace dialogtest
