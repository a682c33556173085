// The notify (Tarn) poller: registers the computer with a network scanner,
// asks it every few seconds for a button event, launches the application on
// one, and cancels the registration when it stops. One 116-byte request and
// one 272-byte reply per exchange through the plug-in wrapper CVSXMPU2IF.
#pragma once

#include <memory>

#include "agent/poller.h"
#include "lorrow/tarn_notify.h"
#include "lorrow/vsxmpu2_if.h"

namespace agent {

class KELVAGENT_Tarn_Polling final : public KELVAGENT_Network_Polling {
  public:
    using KELVAGENT_Network_Polling::KELVAGENT_Network_Polling;
    PollerKind kind() const override { return PollerKind::Tarn; }

    static constexpr std::uint32_t kFailure = 0xFFFF;
    // Local results of one exchange.
    enum : int {
        kOk = 0,
        kWriteFailed = 1,
        kNoBuffer = 2,
        kNotAnswering = 20,
        kPortNotOpened = 30,
        kInterfaceNotSet = 31,
        kPathNotSet = 32,
        kAddressNotSet = 33,
        kEventTypeNotSet = 36,
        kCommandTypeNotSet = 37,
    };
    enum NotifyState : int { kNotRegistered = 1, kRegistered = 2, kEventReceived = 4 };

    int notifyState() const { return mNotifyState.load(); }
    std::uint32_t stamp() const { return mStamp.load(); }

  protected:
    void startPolling() override;

  private:
    std::uint32_t pollingMain();
    std::uint32_t notify_Register();
    std::uint32_t notify_Polling();
    std::uint32_t notify_Cancel();
    int SendAndReceiveNotifyCommand(const tagTarnNotifyCMDRequest* request, tagTarnNotifyCMDResponse* response);
    int InitializeEventPort();
    // Whether the shutdown's Cancel has run out of time.
    bool pastShutdownDeadline() const;
    // Waits 1 s between write retries; false when the exchange must end.
    bool retryPause();

    std::atomic<std::uint32_t> mStamp{0};
    std::atomic<int> mNotifyState{kNotRegistered};
    std::unique_ptr<CVSXMPU2IF> vsxmpu2if_;
    bool finalCancel_ = false;
};

}  // namespace agent
