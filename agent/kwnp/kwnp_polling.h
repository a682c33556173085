// The KwNP notify poller: the notify exchange of the Tarn poller over KwNP
// (one datagram to the scanner's port 8612, one reply). It asks whether the
// scanner takes registrations, registers the computer, asks every few seconds
// for a button event, acknowledges an event and launches the application
// with it, and cancels the registration when it stops.
//
// States: 0 Inquire, 1 Register, 2 registered (Polling), 3 Update, 4 event
// received (the next cycle launches). Each cycle's result decides the wait:
// 0 waits 4 s when registered; 1 waits 4 s and starts over; 3 (busy) waits
// 10 s; 2 during Polling sends Update and waits 4 s; no answer waits 20 s and
// starts over; 0x100 stops the poller.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "agent/poller.h"
#include "kwnp/kwnp.h"

namespace agent {

class KELVAGENT_KwNP_Polling final : public KELVAGENT_Network_Polling {
  public:
    using KELVAGENT_Network_Polling::KELVAGENT_Network_Polling;
    PollerKind kind() const override { return PollerKind::KwNP; }

    static constexpr std::uint32_t kFailure = 0xFFFF;
    enum State : int { kStateInquire = 0, kStateRegister = 1, kStateRegistered = 2, kStateUpdate = 3, kStateEvent = 4 };

    // The scanner's KwNP port (tests; 8612 otherwise).
    void setPort(std::uint16_t port) { port_ = port; }
    int state() const { return mState.load(); }
    std::uint32_t stamp() const { return mStamp.load(); }
    // The waits the poller took, in seconds, in order, and whether it is in
    // one now (tests).
    std::vector<double> waits() const;
    bool inWait() const { return inWait_.load(); }

  protected:
    void startPolling() override;

  private:
    std::uint32_t pollingMain();
    // One notify exchange; the reply's status, kFailure without a usable reply.
    std::uint32_t notify(kwnp::SubCommand subCommand, kwnp::NotifyReply* reply = nullptr);
    std::uint32_t notify_Register();
    std::uint32_t notify_Polling();
    std::uint32_t notify_Update();
    std::uint32_t notify_Cancel();
    void wait(double seconds);

    std::atomic<int> mState{kStateInquire};
    std::atomic<std::uint32_t> mStamp{0};
    std::uint16_t port_ = kwnp::kDefaultPort;
    mutable std::mutex waitsMutex_;
    std::vector<double> waits_;
    std::atomic<bool> inWait_{false};
};

}  // namespace agent
