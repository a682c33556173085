// The exported YsqALM_* functions. No exception leaves them: a failure inside
// is a 0 result, as every failure of the usage log is.
#include <memory>
#include <new>

#include "ALMModule.h"
#include "ostrel/alm_handler.h"
#include "ostrel/counter_names.h"

namespace {

template <class Body>
unsigned char guarded(Body body) noexcept {
    try {
        return body() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

YsqALM_Handler* handlerOf(void* handle) { return static_cast<YsqALM_Handler*>(handle); }

}  // namespace

unsigned char YsqALM_Initialize(void** handle, const char* unused1, const char* unused2, const char* version,
                                const char* scanners) {
    if (handle == nullptr) return 0;
    return guarded([&] {
        std::unique_ptr<YsqALM_Handler> handler(new (std::nothrow) YsqALM_Handler);
        if (!handler) return false;
        if (!handler->Initialize(unused1, unused2, version, ostrel::kCounterCount, scanners)) return false;
        if (!handler->Read()) return false;
        *handle = handler.release();
        return true;
    });
}

unsigned char YsqALM_CountUpBootData(void* handle, const YsqALM_BootData* data) {
    if (handle == nullptr || data == nullptr) return 0;
    return guarded([&] { return handlerOf(handle)->CountUpBootData(*data); });
}

unsigned char YsqALM_CountUpScanData(void* handle, const ISM_SCAN_PARAM* scanParam, const YsqALM_ScanExtraData* extra,
                                     const ISM_XFORM_INFO* xform) {
    if (handle == nullptr) return 0;
    return guarded([&] { return handlerOf(handle)->CountUpScanData(scanParam, extra, xform); });
}

unsigned char YsqALM_Terminate(void** handle) {
    if (handle == nullptr || *handle == nullptr) return 0;
    YsqALM_Handler* handler = handlerOf(*handle);
    // A failed write or hand-over is not reported; the handle is freed anyway.
    guarded([&] { return handler->Write(); });
    handler->Terminate();
    delete handler;
    *handle = nullptr;
    return 1;
}
