// The loader of the network command plug-in and CVSXMPU2IF, the thin wrapper
// over its function table that the device layer and the agent use. Every call
// checks for a loaded plug-in and an open port before it touches the table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "foundation/plist.h"
#include "netplugin/vsxmpu2_abi.h"

#ifndef LORROW_EXPORT
#define LORROW_EXPORT __attribute__((visibility("default")))
#endif

namespace netplugin {
class PlugIn;
}

// What identifies and holds a loaded plug-in.
struct PlugInInfo {
    char* pluginPath = nullptr;  // 4096-byte buffers
    char* factoryUUID = nullptr;
    char* interfaceUUID = nullptr;
    char* typeUUID = nullptr;
    std::shared_ptr<netplugin::PlugIn> plugin;  // null when not loaded
    void* interface = nullptr;                  // a VSXMPU2Instance, null when not bound
};

inline constexpr std::size_t kPlugInInfoStringBytes = 4096;

// From "Plugin", "Factory", "Interface" and "Type"; a missing key gives a null
// field. -1 (and a null *out) for a null dictionary or a value that does not
// fit its buffer.
LORROW_EXPORT int getPluginInfo(const foundation::Value* dict, PlugInInfo** out);
// 0 once the module is loaded and the interface bound; -1 (or the query's
// result) otherwise, with nothing held.
LORROW_EXPORT int load_plugin(PlugInInfo* info);
LORROW_EXPORT void unload_plugin_2(PlugInInfo* info);
LORROW_EXPORT void freePluginInfo(PlugInInfo** info);

class LORROW_EXPORT CVSXMPU2IF {
  public:
    enum URLTYPE { kURLCommand = 0, kURLNotify = 1 };
    enum TIMEOUTTYPE { kTimeoutConnect = 0, kTimeoutSend = 1 };

    CVSXMPU2IF() = default;
    // Releases nothing: callers run Call_puClose and Terminate first.
    ~CVSXMPU2IF() = default;
    CVSXMPU2IF(const CVSXMPU2IF&) = delete;
    CVSXMPU2IF& operator=(const CVSXMPU2IF&) = delete;

    std::int32_t Initialize();
    std::int32_t Terminate();
    std::int32_t Call_puOpen();
    std::int32_t Call_puClose();
    std::int32_t Call_puSetIF();
    std::int32_t Call_puSetIP(const char* address);
    std::int32_t Call_puSetUrl(int urlType);
    std::int32_t Call_puSetTimeout(int timeoutType, std::uint32_t value);
    std::int32_t Call_puSetMasterPortOption();
    std::int32_t Call_puSetEventType();
    std::int32_t Call_puSetCommandType();
    std::int32_t Call_puSetEventBufferSize(std::uint32_t size);
    std::int32_t Call_puWirte(const void* bytes, std::uint32_t length, std::int32_t flag);
    // Retries "not ready" (1) after 0 ms, 10 ms, 100 ms and then 1 s pauses of
    // the process clock; 1 after the 13th retry, or as soon as the stop check
    // (when set) answers true.
    std::int32_t Call_puRead(void* buffer, std::uint32_t* length, std::int32_t* flag);
    // Asked before every retry of Call_puRead (the agent's poller: stop now).
    void setStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }
    // Reads a whole message into the buffer (capacity in *length, bytes out);
    // -14 when it does not fit.
    std::int32_t Call_puRead_All(void* buffer, std::uint32_t* length);

    // The module Initialize loads: the plug-in folder's, unless one is set
    // here (tests; empty restores the default). Process-wide.
    static void setPluginPath(const std::filesystem::path& path);
    static std::filesystem::path pluginPath();

  private:
    const VSXMPU2Interface* table() const;
    bool ready() const { return info_ != nullptr && info_->interface != nullptr && handle_ != 0; }

    PlugInInfo* info_ = nullptr;
    VSXMPU2Handle handle_ = 0;
    std::function<bool()> stopCheck_;
};
