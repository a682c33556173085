/*
 * Runs the handle's operations on the controller and turns each outcome into a plain answer plus a
 * code in lastError_. Apart from Update, the operations make their controller calls inside Guard,
 * which catches what the body throws; C() supplies the controller there and throws when there is
 * none. Update has its own handlers because a damaged settings file makes it run a second time.
 * Initialize comes first, since it constructs the controller the others need. A success does not
 * clear lastError_, so the code has meaning after a failed answer.
 */
#include "Interface/WrapUIController.h"

#include <exception>
#include <new>

#include "Header/uc_codes.h"
#include "Header/uc_log.h"
#include "foundation/wstring.h"

namespace fennick {

// std::bad_alloc has to be caught ahead of std::exception, its base class; otherwise out of memory
// would be logged and stored as 0xECA01 instead of 0xE9801.
template <typename Body>
bool WrapUIController::Guard(Body&& body) {
    try {
        body();
        return true;
    } catch (const foundation::CodeError& e) {
        lastError_ = e.code();
    } catch (const std::bad_alloc&) {
        lastError_ = kErrNoString;
    } catch (const std::exception& e) {
        LogUnexpected(e.what());
        lastError_ = kErrBadArgument;
    } catch (...) {
        LogUnexpected("unknown exception");
        lastError_ = kErrBadArgument;
    }
    return false;
}

// Works in two guarded stages. A failed construction leaves no controller, so later calls fail in
// C(). A failure of the controller's own Initialize keeps the object, and Terminate will still run
// on it.
unsigned int WrapUIController::Initialize() {
    if (!Guard([&] { controller_ = std::make_unique<UC_UIController>(); })) {
        controller_.reset();
        return 0;
    }
    return Guard([&] { controller_->Initialize(); }) ? 1 : 0;
}

unsigned int WrapUIController::Terminate() {
    // No controller means nothing to save, so this counts as success. UIController_Terminate
    // relies on it to free a handle whose construction failed or whose controller was ended after
    // a failed save.
    if (!controller_) {
        return 1;
    }
    return Guard([&] { controller_->Terminate(); }) ? 1 : 0;
}

unsigned int WrapUIController::Update(uint32_t kind) {
    UC_UIController* c = controller_.get();
    if (!c) {
        lastError_ = kErrBadArgument;
        return 0;
    }
    // Guard does not fit here, because the handler must choose between giving up and retrying.
    // Updated runs inside the try, so a code thrown while files are set aside is handled like one
    // thrown by the update itself.
    try {
        c->Update(kind);
        return Updated(*c);
    } catch (const foundation::CodeError& e) {
        // Only a damaged settings file is kept aside and the update run again;
        // a table gap, a lock time-out or a write error keeps its code.
        if (!c->UpdateReadFailed()) {
            return UpdateFailed(*c, e.code());
        }
    } catch (const std::bad_alloc&) {
        lastError_ = kErrNoString;
        return 0;
    } catch (const std::exception& e) {
        LogUnexpected(e.what());
        lastError_ = kErrBadArgument;
        return 0;
    }
    // Reached when the first run threw a code and UpdateReadFailed() was true. Recovery has to
    // precede the second run, which would otherwise meet the same damaged file. There is no third
    // run.
    c->RecoverFromFailedRead();
    uint32_t code = 0;
    try {
        c->Update(kind);
        return Updated(*c);
    } catch (const foundation::CodeError& e) {
        // The code is held in a local so that the steps after the handlers are shared by all four
        // failures.
        code = e.code();
    } catch (const std::bad_alloc&) {
        code = kErrNoString;
    } catch (const std::exception& e) {
        LogUnexpected(e.what());
        code = kErrBadArgument;
    } catch (...) {
        LogUnexpected("unknown exception");
        code = kErrBadArgument;
    }
    // A file that fails again is kept aside all the same: the next start
    // begins without it.
    c->SetAsideFailedReads();
    return UpdateFailed(*c, code);
}

unsigned int WrapUIController::Updated(UC_UIController& c) {
    // Reads that gave up quietly: a damaged file is kept aside before a save
    // replaces it; settings another program held were not read at all.
    c.SetAsideFailedReads();
    // An update that returned normally can still answer 0 here: with reads held by another
    // program, 0xDCA03 is stored and UpdateFailed stops the later save.
    return c.UpdateReadsHeld() ? UpdateFailed(c, kErrLockTimeout) : 1;
}

unsigned int WrapUIController::UpdateFailed(UC_UIController& c, uint32_t code) {
    lastError_ = code;
    // Settings another program held were not read: what this context holds
    // instead must not replace them at Terminate.
    if (code == kErrLockTimeout) {
        c.KeepFilesAsTheyAre();
    }
    return 0;
}

unsigned int WrapUIController::SetUIAction(int actionKind, int controlId, int value) {
    return Guard([&] { C().SetUIAction(actionKind, controlId, value); }) ? 1 : 0;
}

uint32_t WrapUIController::GetValue(uint32_t uiid) {
    uint32_t value = 0xFFFFFFFF;
    if (!Guard([&] { value = C().GetValue(uiid); })) {
        return 0xFFFFFFFF;
    }
    return value;
}

unsigned int WrapUIController::SetValue(uint32_t uiid, int value) {
    return Guard([&] { C().SetValue(uiid, value); }) ? 1 : 0;
}

// Hands on the controller's own pointer, not a copy; the exported layer copies the text while it
// still holds the handle's mutex.
const std::string* WrapUIController::GetString(uint32_t uiid) {
    const std::string* text = nullptr;
    if (!Guard([&] { text = C().GetString(uiid); })) {
        return nullptr;
    }
    return text;
}

unsigned int WrapUIController::SetString(uint32_t uiid, const char* text, uint32_t length) {
    return Guard([&] {
        // Null is tested before the UTF-8 check reads the text. Both cases give 0xE9801, not the
        // bad-argument code, and length takes no part in the check.
        if (!text || !foundation::utf8::isValid(text)) {
            Throw(kErrNoString);
        }
        C().SetString(uiid, text, length);
    })
               ? 1
               : 0;
}

unsigned int WrapUIController::GetScanningParam(ISM_SCAN_PARAM* param) {
    return Guard([&] {
        if (!param) {
            Throw(kErrBadArgument);
        }
        // RecordSteps::GetScanningParam expects an initialised record, so this must stay ahead of
        // it.
        foundation::check(param->InitParameter());
        C().recordSteps().GetScanningParam(param);
    })
               ? 1
               : 0;
}

unsigned int WrapUIController::SetScanningParam(const UTLP_ScannedParam* param) {
    return Guard([&] {
        if (!param) {
            Throw(kErrBadArgument);
        }
        C().recordSteps().SetScanningParam(param);
    })
               ? 1
               : 0;
}

unsigned int WrapUIController::GetRequireNextParam(UTLP_RequireNextParam* param, uint32_t phase) {
    return Guard([&] {
        if (!param) {
            Throw(kErrBadArgument);
        }
        param->size = 0;
        param->request = 0;
        C().recordSteps().GetRequireNextParam(param, phase);
    })
               ? 1
               : 0;
}

unsigned int WrapUIController::GetSaveParam(UTLP_SaveParam* param) {
    return Guard([&] {
        if (!param) {
            Throw(kErrBadArgument);
        }
        // Size, application list and fallback are prepared here as RecordSteps::GetSaveParam
        // expects; the save mode and count are left for that call.
        param->size = sizeof(UTLP_SaveParam);
        for (uint32_t& app : param->appList) {
            app = 0;
        }
        param->fallbackApp = 0;
        C().recordSteps().GetSaveParam(param);
    })
               ? 1
               : 0;
}

unsigned int WrapUIController::SetPushScan(const uint8_t* event, uint32_t size) {
    return Guard([&] {
        if (!event) {
            Throw(kErrBadArgument);
        }
        C().recordSteps().SetPushScan(event, size);
        // Comes after the event was accepted: if SetPushScan throws, the current device stays as
        // it was.
        C().setCurrentDevice(kFirstDevice);
    })
               ? 1
               : 0;
}

unsigned int WrapUIController::GetXFormInfo(ISM_XFORM_INFO* info, uint32_t purpose) {
    return Guard([&] {
        if (!info) {
            Throw(kErrBadArgument);
        }
        C().recordSteps().GetXFormInfo(info, purpose);
    })
               ? 1
               : 0;
}

unsigned int WrapUIController::DeletePreference(const char* subfolder, uint32_t mode) {
    return Guard([&] {
        // A null subfolder is passed on as null and not as an empty string, so the controller can
        // tell the two apart.
        if (subfolder) {
            const std::string folder(subfolder);
            C().DeletePreference(&folder, mode);
        } else {
            C().DeletePreference(nullptr, mode);
        }
    })
               ? 1
               : 0;
}

unsigned int WrapUIController::SaveSetting() {
    return Guard([&] { C().SaveSetting(); }) ? 1 : 0;
}

unsigned int WrapUIController::GetWarningInfo(std::vector<uint32_t>* warnings) {
    return Guard([&] {
        if (!warnings) {
            Throw(kErrBadArgument);
        }
        C().GetWarningInfo(warnings);
    })
               ? 1
               : 0;
}

}  // namespace fennick

namespace fennick {

// Throws 0xECA01 instead of returning null, so it belongs inside a Guard body, where the throw
// becomes a failed answer.
UC_UIController& WrapUIController::C() {
    if (!controller_) {
        Throw(kErrBadArgument);
    }
    return *controller_;
}

}  // namespace fennick
