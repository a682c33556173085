// The application delegate as the device layer sees it, recording what it is
// sent. It answers every optional method unless given the ones it answers, and
// reports the start token a button
// press would restart the application with (654321).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lorrow/ica_browse.h"

namespace device_doubles {

class RecordingAppDelegate final : public Kelvo_ICABrowseDelegate {
  public:
    static constexpr int kButtonStartToken = 654321;

    RecordingAppDelegate() = default;
    explicit RecordingAppDelegate(std::set<Method> answered) : answered_(std::move(answered)), all_(false) {}

    bool respondsTo(Method m) const override { return all_ || answered_.count(m) != 0; }
    void addDevice() override { note("addDevice"); }
    void removeDevice() override { note("removeDevice"); }
    void recieveButtonInfo(const foundation::Value&) override { note("recieveButtonInfo"); }
    void changeDevice() override { note("changeDevice"); }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    int startToken() const { return kButtonStartToken; }

  private:
    void note(const char* what) {
        std::lock_guard<std::mutex> lock(m_);
        calls_.push_back(what);
    }
    std::set<Method> answered_;
    bool all_ = true;
    mutable std::mutex m_;
    std::vector<std::string> calls_;
};

}  // namespace device_doubles
