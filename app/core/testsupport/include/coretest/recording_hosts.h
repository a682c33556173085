// Recording fakes of the core's window seams: a message-box host and a
// dialog-window factory that record what was shown and answer from a script.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/messages.h"

namespace coretest {

class RecordingMessageBoxHost final : public core::MessageBoxHost {
  public:
    // Answers in order; 1 once they run out. pressHelp: the host presses help
    // before answering.
    void script(std::vector<int> answers);
    void pressHelpFirst(bool on);
    int present(const core::MessageSpec& spec, ui::Window* parent, const std::function<void()>& help) override;
    std::vector<core::MessageSpec> shown() const;

  private:
    mutable std::mutex m_;
    std::deque<int> answers_;
    bool pressHelp_ = false;
    std::vector<core::MessageSpec> shown_;
};

struct DialogRecord {
    int context = 0;
    int dialogId = 0;
    int titleId = 0;
    int messageId = 0;
    int scanId = 0;
    int showMode = -1;
    bool shown = false;
};

// Installs itself as the DlgMain factory while it lives.
class RecordingDialogs {
  public:
    RecordingDialogs();
    ~RecordingDialogs();
    void script(std::vector<int> answers);  // DoModal answers; 2 once they run out
    std::vector<DialogRecord> records() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Installs the recording host and the model fake for a test and removes them after.
class CoreFixture {
  public:
    CoreFixture();
    ~CoreFixture();
    std::shared_ptr<RecordingMessageBoxHost> boxes;
};

}  // namespace coretest
