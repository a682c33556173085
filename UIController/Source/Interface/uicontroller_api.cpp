// The 18 exported functions: the handle checks, the handle's mutex, and the
// last line of exception handling around the wrapper.
#include <exception>
#include <mutex>
#include <new>

#include "Header/uc_codes.h"
#include "Header/uc_log.h"
#include "Interface/WrapUIController.h"
#include "UIController.h"

using fennick::WrapUIController;

namespace {

// Runs call on the handle's wrapper under its mutex. Answers fail for a null
// handle (storing nothing) or a handle without a wrapper (0xD9802); a
// wrapper answer of 0 from a 1/0 method copies the wrapper's code into the
// handle.
template <typename Result, typename Call>
Result Exported(YSQUC_Context_struct* handle, Result fail, bool copiesError, Call&& call) {
    // Without a handle there is nowhere to keep a code, so the answer is all the caller gets.
    if (!handle) {
        return fail;
    }
    // Held until return, so the wrapper check, the call and the copying of its code form one step
    // for other threads.
    std::lock_guard<std::mutex> hold(handle->mutex);
    if (!handle->wrapper) {
        handle->lastError = fennick::kErrNoWrapper;
        return fail;
    }
    try {
        Result result = call(*handle->wrapper);
        // Calls that pass copiesError as false (GetValue, GetString, SaveSetting) leave their code
        // in the wrapper, where UIController_GetLastError reads it.
        if (copiesError && result == fail) {
            handle->lastError = handle->wrapper->GetLastError();
        }
        return result;
    } catch (const foundation::CodeError& e) {
        // The wrapper's methods catch their own failures, so these handlers serve what escapes
        // them, such as a throw from the recovery step in Update or from the string copy in
        // UIController_GetString. Out of memory here is 0xD9801, while inside the wrapper it is
        // 0xE9801.
        handle->lastError = e.code();
    } catch (const std::bad_alloc&) {
        handle->lastError = fennick::kErrNoMemoryHandle;
    } catch (const std::exception& e) {
        fennick::LogUnexpected(e.what());
        handle->lastError = fennick::kErrBadArgument;
        handle->wrapper->SetLastError(fennick::kErrBadArgument);
    } catch (...) {
        fennick::LogUnexpected("unknown exception");
        handle->lastError = fennick::kErrBadArgument;
        handle->wrapper->SetLastError(fennick::kErrBadArgument);
    }
    return fail;
}

// Short form for the 1/0 calls: 0 is the failure answer and the wrapper's code is copied to the
// handle.
template <typename Call>
unsigned int Exported(YSQUC_Context_struct* handle, Call&& call) {
    return Exported<unsigned int>(handle, 0u, true, std::forward<Call>(call));
}

}  // namespace

// Stores the context in *handle before the wrapper exists, so a failed start still leaves the
// caller a handle. If the context itself cannot be allocated, *handle is not written.
FENNICK_API unsigned int UIController_Initialize(YSQUC_Context_struct** handle) {
    if (!handle) {
        return 0;
    }
    YSQUC_Context_struct* context = nullptr;
    try {
        context = new YSQUC_Context_struct();
    } catch (...) {
        return 0;
    }
    *handle = context;
    try {
        context->wrapper = std::make_unique<WrapUIController>();
    } catch (...) {
        context->lastError = fennick::kErrNoString;
        return 0;
    }
    std::lock_guard<std::mutex> hold(context->mutex);
    // The wrapper is kept on failure: UIController_GetLastError can then read the code, and
    // UIController_Terminate still has to be called to free the handle.
    if (context->wrapper->Initialize() == 0) {
        context->lastError = context->wrapper->GetLastError();
        return 0;
    }
    return 1;
}

// May need two calls. When the save fails, the first answers 0 and leaves *handle set, so the code
// can be read. The second finds no controller, gets 1 from the wrapper, frees the context and sets
// *handle to null.
FENNICK_API unsigned int UIController_Terminate(YSQUC_Context_struct** handle) {
    if (!handle || !*handle) {
        return 0;
    }
    YSQUC_Context_struct* context = *handle;
    unsigned int result = 0;
    {
        // The mutex is a member of the context, so this inner block must end and release it before
        // the context is deleted.
        std::lock_guard<std::mutex> hold(context->mutex);
        if (!context->wrapper) {
            context->lastError = fennick::kErrNoWrapper;
            return 0;
        }
        try {
            result = context->wrapper->Terminate();
        } catch (...) {
            // An exception counts as a failed save and takes the same path as an answer of 0.
            result = 0;
        }
        if (result == 0) {
            // A failed save is kept for UIController_GetLastError: the
            // controller ends (nothing more is saved) and the handle stays
            // until the next UIController_Terminate frees it.
            context->wrapper->EndController();
            context->lastError = context->wrapper->GetLastError();
            return 0;
        }
        try {
            context->wrapper.reset();
        } catch (...) {
            result = 0;
        }
    }
    // The mutex goes with the context, so the caller must make sure that no other call on this
    // handle is running or waiting.
    delete context;
    *handle = nullptr;
    return result;
}

FENNICK_API unsigned int UIController_Update(YSQUC_Context_struct* handle, uint32_t kind) {
    // Capturing by reference is fine here and in the calls below, because Exported runs the lambda
    // before it returns.
    return Exported(handle, [&](WrapUIController& w) { return w.Update(kind); });
}

FENNICK_API unsigned int UIController_SetUIAction(YSQUC_Context_struct* handle, int actionKind, int controlId,
                                                  int value) {
    return Exported(handle, [&](WrapUIController& w) { return w.SetUIAction(actionKind, controlId, value); });
}

FENNICK_API uint32_t UIController_GetValue(YSQUC_Context_struct* handle, uint32_t uiid) {
    // A null handle answers 0 here, whereas the other failures answer 0xFFFFFFFF; without this
    // test Exported would return 0xFFFFFFFF for it too.
    if (!handle) {
        return 0;
    }
    return Exported<uint32_t>(handle, 0xFFFFFFFFu, false, [&](WrapUIController& w) { return w.GetValue(uiid); });
}

FENNICK_API unsigned int UIController_SetValue(YSQUC_Context_struct* handle, uint32_t uiid, int value) {
    return Exported(handle, [&](WrapUIController& w) { return w.SetValue(uiid, value); });
}

FENNICK_API unsigned int UIController_GetString(YSQUC_Context_struct* handle, uint32_t uiid, std::string* out) {
    return Exported<unsigned int>(handle, 0u, false, [&](WrapUIController& w) -> unsigned int {
        if (!out) {
            // Stored in the wrapper directly, because this call does not copy codes and
            // UIController_GetLastError reads the wrapper's.
            w.SetLastError(fennick::kErrBadArgument);
            return 0;
        }
        // The text is copied under the mutex, so another call on the handle cannot change it
        // meanwhile. On failure *out keeps its old content.
        const std::string* text = w.GetString(uiid);
        if (!text) {
            return 0;
        }
        *out = *text;
        return 1;
    });
}

FENNICK_API unsigned int UIController_SetString(YSQUC_Context_struct* handle, uint32_t uiid, const char* text,
                                                uint32_t length) {
    return Exported(handle, [&](WrapUIController& w) { return w.SetString(uiid, text, length); });
}

FENNICK_API unsigned int UIController_GetScanningParam(YSQUC_Context_struct* handle, ISM_SCAN_PARAM* param) {
    return Exported(handle, [&](WrapUIController& w) { return w.GetScanningParam(param); });
}

FENNICK_API unsigned int UIController_SetScanningParam(YSQUC_Context_struct* handle, const UTLP_ScannedParam* param) {
    return Exported(handle, [&](WrapUIController& w) { return w.SetScanningParam(param); });
}

FENNICK_API unsigned int UIController_GetRequireNextParam(YSQUC_Context_struct* handle, UTLP_RequireNextParam* param,
                                                          uint32_t phase) {
    return Exported(handle, [&](WrapUIController& w) { return w.GetRequireNextParam(param, phase); });
}

FENNICK_API unsigned int UIController_GetSaveParam(YSQUC_Context_struct* handle, UTLP_SaveParam* param) {
    return Exported(handle, [&](WrapUIController& w) { return w.GetSaveParam(param); });
}

FENNICK_API unsigned int UIController_SetPushScan(YSQUC_Context_struct* handle, const uint8_t* event, uint32_t size) {
    return Exported(handle, [&](WrapUIController& w) { return w.SetPushScan(event, size); });
}

FENNICK_API unsigned int UIController_GetXFormInfo(YSQUC_Context_struct* handle, ISM_XFORM_INFO* info,
                                                   uint32_t purpose) {
    return Exported(handle, [&](WrapUIController& w) { return w.GetXFormInfo(info, purpose); });
}

FENNICK_API unsigned int UIController_DeletePreference(YSQUC_Context_struct* handle, const char* subfolder,
                                                       uint32_t mode) {
    // A null subfolder is a valid argument and is passed through.
    return Exported(handle, [&](WrapUIController& w) { return w.DeletePreference(subfolder, mode); });
}

FENNICK_API unsigned int UIController_GetLastError(YSQUC_Context_struct* handle, uint32_t* code) {
    if (!handle) {
        return 0;
    }
    // Reads the wrapper's code, not the handle's lastError, and does not clear it, so repeated
    // calls give the same code until another failure replaces it.
    std::lock_guard<std::mutex> hold(handle->mutex);
    if (!handle->wrapper) {
        handle->lastError = fennick::kErrNoWrapper;
        return 0;
    }
    if (!code) {
        return 0;
    }
    *code = handle->wrapper->GetLastError();
    return 1;
}

FENNICK_API unsigned int UIController_SaveSetting(YSQUC_Context_struct* handle) {
    // Answers 1 also when the save failed; the code stays in the wrapper.
    return Exported<unsigned int>(handle, 0u, false, [&](WrapUIController& w) -> unsigned int {
        w.SaveSetting();
        return 1;
    });
}

FENNICK_API unsigned int UIController_GetWarningInfo(YSQUC_Context_struct* handle, std::vector<uint32_t>* warnings) {
    // A null list is refused in the wrapper, which gives 0 and 0xECA01.
    return Exported(handle, [&](WrapUIController& w) { return w.GetWarningInfo(warnings); });
}
