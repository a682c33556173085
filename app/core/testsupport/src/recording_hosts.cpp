/*
 * Answers message boxes and plain dialogs from scripted queues and records what would have been
 * shown, so the core runs without a person. CoreFixture ties this to a fresh settings model: it
 * resets the fake model, loads its functions into the core and installs the message box host, then
 * undoes this at the end. An exhausted queue still answers, with 1 for a box and cancel for a
 * dialog.
 */
#include "coretest/recording_hosts.h"

#include "core/model_bridge.h"
#include "modelfake/model_fake.h"

namespace coretest {

void RecordingMessageBoxHost::script(std::vector<int> answers) {
    std::lock_guard<std::mutex> lock(m_);
    // Replaces whatever answers were left rather than adding to them.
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
            // Answers are used in order: after script({2, 0}) three boxes answer 2, 0 and then the
            // default 1.
            answer = answers_.front();
            answers_.pop_front();
        }
    }
    // Runs unlocked because help may show a box through this same host. The outer box has already
    // been recorded and has taken its answer, so the nested one takes the next.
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

class FakeDlg final : public core::PlainDlgMain {
  public:
    explicit FakeDlg(std::shared_ptr<RecordingDialogs::State> s) : s_(std::move(s)) {}
    int DoModal(ui::Window*, int showMode) override {
        DialogRecord r;
        r.context = setup_.context;
        r.dialogId = setup_.dialogId;
        r.titleId = setup_.titleId;
        r.scanId = setup_.scanId;
        r.messageId = setup_.messageId;
        r.showMode = showMode;
        r.shown = true;
        int answer = core::kAnswerCancel;
        {
            std::lock_guard<std::mutex> lock(s_->m);
            s_->records.push_back(r);
            if (!s_->answers.empty()) {
                answer = s_->answers.front();
                s_->answers.pop_front();
            }
        }
        // Completes with the lock released, so whatever runs on completion may open the next
        // dialog or read the records.
        return complete(answer);
    }
    // A save dialog gives back the pages it was given.
    std::vector<core::ImageObject> OutFiles() const override { return in_; }

  private:
    std::shared_ptr<RecordingDialogs::State> s_;
};

}  // namespace

RecordingDialogs::RecordingDialogs() : state_(std::make_shared<State>()) {
    auto s = state_;
    // The factory shares the State rather than pointing at this object, so a dialog still alive
    // after the factory is removed can finish.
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
    // The fake is emptied before its functions are loaded, so the core starts from a model without
    // values of an earlier test.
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
