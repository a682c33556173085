#include "scan_support.h"

#include <algorithm>
#include <ctime>
#include <fstream>

#include "core/engine_table.h"
#include "core/model_bridge.h"
#include "dispatch/clock.h"
#include "orbtest/sandbox.h"

namespace scantest {

struct JobDialogs::State {
    mutable std::mutex m;
    std::map<int, std::deque<int>> answers;
    std::vector<ShownDialog> shown;
    std::vector<core::ProgressRecord> progress;
    std::function<std::vector<core::ImageObject>(const std::vector<core::ImageObject>&)> saveOutputs;
};

namespace {

class Dlg final : public core::PlainDlgMain {
  public:
    explicit Dlg(std::shared_ptr<JobDialogs::State> s) : s_(std::move(s)) {}
    // The mutex is not recursive, so it is free while the job runs: the progress callback takes it
    // for each record. The dialog is recorded only after its job has returned, so that the entry
    // can carry the job's result.
    int DoModal(ui::Window*, int) override {
        ShownDialog r;
        r.dialogId = setup_.dialogId;
        r.titleId = setup_.titleId;
        r.scanId = setup_.scanId;
        r.hasArgument = setup_.argument != nullptr;
        r.xformType = setup_.xformType;
        r.value = setup_.value;
        int answer = core::kAnswerCancel;
        if (r.dialogId == core::kDlgProgress && r.scanId != 0) {
            // The progress window runs its job on the calling worker.
            ret_ = core::m_ScanModule.RunProgressJob(r.scanId, setup_.argument, r.xformType, setup_.messageId,
                                                     [this](const core::ProgressRecord& p) {
                                                         std::lock_guard<std::mutex> lock(s_->m);
                                                         s_->progress.push_back(p);
                                                     });
            r.retCode = ret_;
            answer = core::kAnswerJobEnded;
        } else {
            std::lock_guard<std::mutex> lock(s_->m);
            // An id nobody scripted gets an empty queue here, so its answer stays Cancel. With
            // answer(3327, {1, 2}), the first dialog 3327 returns 1, the second 2 and the third
            // Cancel.
            auto& queue = s_->answers[r.dialogId];
            if (!queue.empty()) {
                answer = queue.front();
                queue.pop_front();
            }
            // Runs with the mutex held and whatever the answer is, so the function given to
            // saveOutputs must not call back into JobDialogs: that would deadlock.
            if (r.dialogId == 3327 && s_->saveOutputs) out_ = s_->saveOutputs(in_);
        }
        {
            std::lock_guard<std::mutex> lock(s_->m);
            s_->shown.push_back(r);
        }
        return complete(answer);
    }

  private:
    std::shared_ptr<JobDialogs::State> s_;
};

}  // namespace

JobDialogs::JobDialogs() : state_(std::make_shared<State>()) {
    // The factory captures the state, not this object, so a dialog that outlives JobDialogs still
    // has somewhere to record.
    auto s = state_;
    core::SetDlgMainFactory([s] { return std::make_unique<Dlg>(s); });
}

JobDialogs::~JobDialogs() { core::SetDlgMainFactory(nullptr); }

// Replaces the answers still queued for this dialog instead of adding to them.
void JobDialogs::answer(int dialogId, std::vector<int> answers) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->answers[dialogId].assign(answers.begin(), answers.end());
}

void JobDialogs::saveOutputs(
    std::function<std::vector<core::ImageObject>(const std::vector<core::ImageObject>&)> make) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->saveOutputs = std::move(make);
}

std::vector<ShownDialog> JobDialogs::shown() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->shown;
}

std::vector<int> JobDialogs::ids() const {
    std::vector<int> ids;
    // shown() takes the lock and returns a copy; locking here as well would deadlock.
    for (const ShownDialog& d : shown()) ids.push_back(d.dialogId);
    return ids;
}

std::vector<core::ProgressRecord> JobDialogs::progress() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->progress;
}

core::ScanRoadPorts RecordingPorts(const std::shared_ptr<PortLog>& log) {
    core::ScanRoadPorts p;
    p.setDevice = [log](int, const std::string& name, int slot) {
        std::lock_guard<std::mutex> lock(log->m);
        // Only names listed in withTable are accepted, and a refused name leaves no entry in
        // registered.
        if (log->withTable.count(name) == 0) return false;
        log->registered.emplace_back(name, slot);
        return true;
    };
    p.launchApplication = [log](ui::Window*, int, const std::string& app) {
        std::lock_guard<std::mutex> lock(log->m);
        log->launched.push_back(app);
        std::vector<std::string> files;
        if (auto* list = core::m_ScanModule.GetScanedImage()) {
            for (const auto& o : *list) files.push_back(o.path);
        }
        // Pushed even when there is no image list, so launchedFiles[i] always belongs to
        // launched[i].
        log->launchedFiles.push_back(files);
        // With no answers left the application refuses: launchAnswers = {true} accepts the first
        // launch and refuses a second.
        if (log->launchAnswers.empty()) return false;
        const bool answer = log->launchAnswers.front();
        log->launchAnswers.pop_front();
        return answer;
    };
    p.endOrbelle = [log](int) {
        std::lock_guard<std::mutex> lock(log->m);
        ++log->endOrbelle;
    };
    p.requestQuit = [log] {
        std::lock_guard<std::mutex> lock(log->m);
        ++log->quits;
    };
    p.printerCount = [log] {
        std::lock_guard<std::mutex> lock(log->m);
        return log->printers;
    };
    p.clearPageId = [log] {
        std::lock_guard<std::mutex> lock(log->m);
        ++log->pageIdCleared;
    };
    p.convert = [log](int, std::vector<core::ImageObject>& outputs, int xformType, const core::ProgressCallback&) {
        std::function<uint32_t(std::vector<core::ImageObject>&, int)> convert;
        {
            std::lock_guard<std::mutex> lock(log->m);
            log->conversions.push_back(outputs);
            // Copied out so that the test's function runs without the mutex. The outputs are
            // logged before it, so a failed conversion is recorded too.
            convert = log->convert;
        }
        if (convert) return convert(outputs, xformType);
        // Each page moved to its output name.
        std::vector<core::ImageObject>* pages = core::m_ScanModule.GetScanedImage();
        if (pages == nullptr) return 0u;
        for (size_t i = 0; i < outputs.size() && i < pages->size(); ++i) {
            std::error_code ec;
            fs::create_directories(fs::path(outputs[i].path).parent_path(), ec);
            fs::rename((*pages)[i].path, outputs[i].path, ec);
            // Stops at the first page that cannot be moved; the pages before it stay at their
            // output names.
            if (ec) return 0x9CA04u;
        }
        return 0u;
    };
    return p;
}

void DriverTest::SetUp() {
    core_ = std::make_unique<coretest::CoreFixture>();
    ASSERT_TRUE(core::m_UIControll.Initialize(core::kFirstStartToken));
    ASSERT_TRUE(core::m_UIControll.Initialize(core::kSecondStartToken));
    dialogs_ = std::make_unique<JobDialogs>();
    ports_ = std::make_shared<PortLog>();
    core::m_ScanModule.ResetForTesting();
    core::m_ScanModule.SetPorts(RecordingPorts(ports_));
    core::WindowRegistry::shared().clear();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path root =
        orbtest::sandboxRoot() / "driver" / (std::string(info->test_suite_name()) + "." + info->name());
    std::error_code ec;
    // Files left by an earlier run of the same test would otherwise shift the page numbers.
    fs::remove_all(root, ec);
    temp_ = root / "temp";
    save_ = root / "save";
    fs::create_directories(temp_);
    fs::create_directories(save_);
    model().setString(0xA0009, temp_.string());
    model().setString(0x20002, (root / "resources").string());
    setStringSetting(0x6020000, save_.string());
    setDated(false);
}

// The modules are reset while the dialogs and core fixture still exist; the dialogs then go before
// the core.
void DriverTest::TearDown() {
    core::m_ScanModule.ResetForTesting();
    core::m_ScanEngine.ResetForTesting();
    core::WindowRegistry::shared().clear();
    dialogs_.reset();
    core_.reset();
}

void DriverTest::setStringSetting(uint32_t uiid, const std::string& text) {
    // The setting holds a string id and the id holds the text, so each call takes a new id and
    // leaves earlier strings untouched.
    const uint32_t id = nextStringId_++;
    model().setValue(uiid, id);
    model().setString(id, text);
}

void DriverTest::setDated(bool on) { model().setValue(0x50020, on ? 4080 : 4081); }

void Touch(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream(path) << "page";
}

std::string Today(const char* format) {
    // Reads the dispatch clock, not the system's, so a test that moves the calendar gets matching
    // names: on 31 December 2031 "%Y%m%d" gives 20311231. The result must fit in 31 characters.
    const std::time_t t = std::chrono::system_clock::to_time_t(dispatch::wallNow());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace scantest
