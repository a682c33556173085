#include "coretest/recording_hosts.h"

#include "core/model_bridge.h"
#include "modelfake/model_fake.h"

namespace coretest {

void RecordingMessageBoxHost::script(std::vector<int> answers) {
    std::lock_guard<std::mutex> lock(m_);
    answers_.assign(answers.begin(), answers.end());
}

void RecordingMessageBoxHost::pressHelpFirst(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    pressHelp_ = on;
}

int RecordingMessageBoxHost::present(const core::MessageSpec& spec, ui::Window*, const std::function<void()>& help) {
    bool pressHelp;
    int answer = 1;
    {
        std::lock_guard<std::mutex> lock(m_);
        shown_.push_back(spec);
        pressHelp = pressHelp_ && spec.help;
        if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
        }
    }
    if (pressHelp && help) help();
    return answer;
}

std::vector<core::MessageSpec> RecordingMessageBoxHost::shown() const {
    std::lock_guard<std::mutex> lock(m_);
    return shown_;
}

struct RecordingDialogs::State {
    std::mutex m;
    std::deque<int> answers;
    std::vector<DialogRecord> records;
};

namespace {

class FakeDlg final : public core::DlgMain {
  public:
    explicit FakeDlg(std::shared_ptr<RecordingDialogs::State> s) : s_(std::move(s)) {}
    void SetUICID(int token) override { r_.context = token; }
    void setCtrlID(int id) override { r_.dialogId = id; }
    void setWindowTitle(int id) override { r_.titleId = id; }
    void setScanID(int id) override { r_.scanId = id; }
    void setArgument(std::shared_ptr<void>) override {}
    void setXFromType(int) override {}
    void setMessageID(int id) override { r_.messageId = id; }
    void setValue(int) override {}
    void setFunction(std::function<void(int)> f) override { completion_ = std::move(f); }
    int DoModal(ui::Window*, int showMode) override {
        r_.showMode = showMode;
        r_.shown = true;
        int answer = core::kAnswerCancel;
        {
            std::lock_guard<std::mutex> lock(s_->m);
            s_->records.push_back(r_);
            if (!s_->answers.empty()) {
                answer = s_->answers.front();
                s_->answers.pop_front();
            }
        }
        if (completion_) completion_(answer);
        return answer;
    }
    uint32_t RetCode() const override { return 0; }
    bool SetFileList(const std::vector<core::ImageObject>& files) override {
        in_ = files;
        return true;
    }
    void SetPDFPixelLimits(int) override {}
    std::vector<core::ImageObject> InFiles() const override { return in_; }
    std::vector<core::ImageObject> OutFiles() const override { return in_; }
    int getCtrlID() const override { return r_.dialogId; }
    void ctrlOK() override {}
    void ctrlCancel() override {}
    void UpdateUILayout() override {}
    void UpdateUI() override {}
    bool ShouldCloseWindow() override { return true; }

  private:
    std::shared_ptr<RecordingDialogs::State> s_;
    DialogRecord r_;
    std::function<void(int)> completion_;
    std::vector<core::ImageObject> in_;
};

}  // namespace

RecordingDialogs::RecordingDialogs() : state_(std::make_shared<State>()) {
    auto s = state_;
    core::SetDlgMainFactory([s] { return std::make_unique<FakeDlg>(s); });
}

RecordingDialogs::~RecordingDialogs() { core::SetDlgMainFactory(nullptr); }

void RecordingDialogs::script(std::vector<int> answers) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->answers.assign(answers.begin(), answers.end());
}

std::vector<DialogRecord> RecordingDialogs::records() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->records;
}

CoreFixture::CoreFixture() : boxes(std::make_shared<RecordingMessageBoxHost>()) {
    modelfake::FakeModel::instance().reset();
    core::m_UIControll.ResetForTesting();
    core::m_UIControll.LoadModule(modelfake::FakeModel::instance().functions());
    core::SetMessageBoxHost(boxes);
}

CoreFixture::~CoreFixture() {
    core::SetMessageBoxHost(nullptr);
    core::m_UIControll.ResetForTesting();
    modelfake::FakeModel::instance().reset();
}

}  // namespace coretest
