// A recording fake of the settings model's 18 functions, installed into the
// application's bridge (core::m_UIControll.LoadModule(fake.functions())).
// Values and strings are scripted per test; every call is recorded with the
// number of the handle it was made on (1 for the first handle made, ...).
// Two calls on one handle at the same time are counted as an overlap: the
// model takes one caller per handle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/model_bridge.h"

namespace modelfake {

struct Call {
    std::string function;  // "GetValue", ...
    int handle = 0;        // 0: a null handle
    uint32_t uiid = 0;
    int64_t value = 0;
    std::string text;
};

class FakeModel {
  public:
    // The one fake of the process (the functions are plain C pointers).
    static FakeModel& instance();

    core::UIControllerFunctions functions() const;
    // Forgets every script, record and handle.
    void reset();

    void setValue(uint32_t uiid, uint32_t value);
    void setString(uint32_t uiid, const std::string& text);
    // The next Initialize fails with code (the handle is still made).
    void failInitialize(uint32_t code);
    // The next Update of kind fails with code.
    void failUpdate(uint32_t kind, uint32_t code);
    // The next Terminate fails with code: as the model does, it keeps the
    // handle for GetLastError, and the Terminate after it frees the handle.
    void failTerminate(uint32_t code);
    void setSaveParam(const UTLP_SaveParam& param);
    void setRequireNext(uint32_t request);
    void setWarnings(std::vector<uint32_t> warnings);
    // Fills the scan-settings record as the model would (GetScanningParam).
    void setScanningParamFill(std::function<void(ISM_SCAN_PARAM*)> fill);
    // Fills the conversion record GetXFormInfo is given (with the conversion
    // kind); without it the record stays as the caller made it.
    void setXFormFiller(std::function<void(ISM_XFORM_INFO*, uint32_t purpose)> filler);
    // Runs inside every call while the call is in progress (tests of overlap).
    void setInsideCall(std::function<void()> hook);

    std::vector<Call> calls() const;
    std::vector<Call> callsOf(const std::string& function) const;
    int overlaps() const;
    int liveHandles() const;
    uint32_t storedValue(uint32_t uiid) const;
    std::string storedString(uint32_t uiid) const;

    // Used by the C entry points.
    struct Guard;
    mutable std::mutex mutex;
    std::map<uint32_t, uint32_t> values;
    std::map<uint32_t, std::string> strings;
    std::vector<Call> log;
    std::map<void*, int> handles;  // live handles and their numbers
    std::map<int, int> busy;       // handle number -> calls in progress
    int nextHandle = 1;
    int overlapCount = 0;
    uint32_t initFailure = 0;
    std::map<uint32_t, uint32_t> updateFailures;  // kind -> code
    uint32_t terminateFailure = 0;
    uint32_t lastError = 0;
    UTLP_SaveParam saveParam{};
    uint32_t requireNext = 0;
    std::vector<uint32_t> warnings;
    std::function<void()> insideCall;
    std::function<void(ISM_SCAN_PARAM*)> scanningParamFill;
    std::function<void(ISM_XFORM_INFO*, uint32_t)> xformFiller;
};

}  // namespace modelfake
