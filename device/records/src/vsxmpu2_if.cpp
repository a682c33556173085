/*
 * Loads a plug-in module and wraps its function table in CVSXMPU2IF. Initialize copies the path
 * and UUIDs into a PlugInInfo, loads the module and keeps its interface; Call_puOpen then gets the
 * handle that the later calls pass on. Settings, writing and reading follow, then Call_puClose and
 * last Terminate. The plug-in path is shared by all objects and guarded by a mutex.
 */
#include "lorrow/vsxmpu2_if.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dispatch/clock.h"
#include "netplugin/plugin.h"

namespace {

std::mutex g_pathMutex;
std::filesystem::path g_pluginPath;

// A fresh buffer with the text; false when the text does not fit.
bool getStringInfo(const foundation::Value* dict, const char* key, char** out) {
    *out = nullptr;
    const foundation::Value* v = dict->find(key);
    // A missing key is no error here: the pointer stays null, and load_plugin refuses the record
    // later.
    if (v == nullptr || v->asString() == nullptr) return true;
    const std::string& s = *v->asString();
    // The >= leaves room for the closing zero that calloc provides. A zero inside the text is
    // refused because it would cut the C string short.
    if (s.size() >= kPlugInInfoStringBytes || s.find('\0') != std::string::npos) return false;
    *out = static_cast<char*>(std::calloc(kPlugInInfoStringBytes, 1));
    if (*out == nullptr) return false;
    std::memcpy(*out, s.data(), s.size());
    return true;
}

// Works for the created instance and for the queried interface alike, as both are read as a
// VSXMPU2Instance holding a table pointer.
const VSXMPU2Interface* tableOf(void* instance) { return static_cast<VSXMPU2Instance*>(instance)->vtbl; }

}  // namespace

// On success the caller owns *out and must give it to freePluginInfo; on failure *out is null.
int getPluginInfo(const foundation::Value* dict, PlugInInfo** out) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (dict == nullptr || dict->asDictionary() == nullptr) return -1;
    auto* info = new (std::nothrow) PlugInInfo;
    if (info == nullptr) return -1;
    if (!getStringInfo(dict, "Plugin", &info->pluginPath) || !getStringInfo(dict, "Factory", &info->factoryUUID) ||
        !getStringInfo(dict, "Interface", &info->interfaceUUID) || !getStringInfo(dict, "Type", &info->typeUUID)) {
        freePluginInfo(&info);
        return -1;
    }
    *out = info;
    return 0;
}

int load_plugin(PlugInInfo* info) {
    if (info == nullptr || info->pluginPath == nullptr || info->factoryUUID == nullptr ||
        info->interfaceUUID == nullptr || info->typeUUID == nullptr) {
        return -1;
    }
    const auto factory = netplugin::parseUUID(info->factoryUUID);
    const auto iid = netplugin::parseUUID(info->interfaceUUID);
    const auto type = netplugin::parseUUID(info->typeUUID);
    if (!factory || !iid || !type) return -1;
    auto plugin = netplugin::PlugIn::create(info->pluginPath);
    if (!plugin) return -1;
    void* instance = plugin->createInstance(*factory, *type);
    if (instance == nullptr) return -1;
    void* iface = nullptr;
    const std::int32_t rc = tableOf(instance)->QueryInterface(instance, iid->data(), &iface);
    // The interface from QueryInterface holds its own reference, so the first one is dropped
    // whether the query worked or not.
    tableOf(instance)->Release(instance);
    if (rc != 0 || iface == nullptr) return rc != 0 ? rc : -1;
    // info is changed only after success. It must keep the plug-in as long as the interface, whose
    // functions come from it.
    info->plugin = std::move(plugin);
    info->interface = iface;
    return 0;
}

void unload_plugin_2(PlugInInfo* info) {
    if (info == nullptr || !info->plugin) return;
    // Released while the plug-in is still held, because Release is itself a function of that
    // plug-in.
    if (info->interface != nullptr) tableOf(info->interface)->Release(info->interface);
    info->interface = nullptr;
    info->plugin.reset();
}

// Accepts a null record and clears the caller's pointer, so a second call does nothing. The
// strings come from calloc and need free, while the record comes from new and needs delete.
void freePluginInfo(PlugInInfo** info) {
    if (info == nullptr || *info == nullptr) return;
    unload_plugin_2(*info);
    std::free((*info)->pluginPath);
    std::free((*info)->factoryUUID);
    std::free((*info)->interfaceUUID);
    std::free((*info)->typeUUID);
    delete *info;
    *info = nullptr;
}

void CVSXMPU2IF::setPluginPath(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    // Takes effect at the next load; an object that is already initialised keeps its module. An
    // empty path brings back the default.
    g_pluginPath = path;
}

std::filesystem::path CVSXMPU2IF::pluginPath() {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return g_pluginPath.empty() ? netplugin::defaultPluginPath() : g_pluginPath;
}

const VSXMPU2Interface* CVSXMPU2IF::table() const { return tableOf(info_->interface); }

std::int32_t CVSXMPU2IF::Initialize() {
    // A repeated call succeeds without loading again.
    if (info_ != nullptr) return 0;
    foundation::Value dict{foundation::Value::Dictionary{}};
    dict.set("Plugin", pluginPath().string());
    dict.set("Factory", VSXMPU2_FACTORY_UUID);
    dict.set("Interface", VSXMPU2_INTERFACE_UUID);
    dict.set("Type", VSXMPU2_TYPE_UUID);
    PlugInInfo* info = nullptr;
    if (getPluginInfo(&dict, &info) != 0 || load_plugin(info) != 0) {
        // Covers both failures: after a failed getPluginInfo the pointer is null, and after a
        // failed load it frees the strings.
        freePluginInfo(&info);
        return -1;
    }
    info_ = info;
    return 0;
}

// The handle is only forgotten here, not closed, so Call_puClose has to come first. Initialize can
// be called again afterwards.
std::int32_t CVSXMPU2IF::Terminate() {
    if (info_ != nullptr) freePluginInfo(&info_);
    handle_ = 0;
    return 0;
}

std::int32_t CVSXMPU2IF::Call_puOpen() {
    if (info_ == nullptr || info_->interface == nullptr) return -1;
    handle_ = table()->Open();
    // A handle of 0 means that opening failed.
    return handle_ != 0 ? 0 : -1;
}

std::int32_t CVSXMPU2IF::Call_puClose() {
    if (!ready()) return VSXMPU2_NO_PORT;
    const std::int32_t rc = table()->Close(handle_);
    // Cleared even if Close reports an error, so the old handle is not used again.
    handle_ = 0;
    return rc;
}

std::int32_t CVSXMPU2IF::Call_puSetIF() { return ready() ? table()->SetIF(handle_, 1) : VSXMPU2_NO_PORT; }

std::int32_t CVSXMPU2IF::Call_puSetIP(const char* address) {
    return ready() && address != nullptr ? table()->SetIP(handle_, address) : VSXMPU2_NO_PORT;
}

std::int32_t CVSXMPU2IF::Call_puSetUrl(int urlType) {
    if (!ready()) return VSXMPU2_NO_PORT;
    const char* path = urlType == kURLCommand  ? VSXMPU2_URL_COMMAND
                       : urlType == kURLNotify ? VSXMPU2_URL_NOTIFY
                                               : nullptr;
    return table()->SetUrl(handle_, path);
}

std::int32_t CVSXMPU2IF::Call_puSetTimeout(int timeoutType, std::uint32_t value) {
    // Any type other than kTimeoutConnect is passed on as 2.
    return ready() ? table()->SetTimeout(handle_, timeoutType == kTimeoutConnect ? 1 : 2, value) : VSXMPU2_NO_PORT;
}

std::int32_t CVSXMPU2IF::Call_puSetMasterPortOption() {
    return ready() ? table()->SetMasterPortOption(handle_, 2) : VSXMPU2_NO_PORT;
}

std::int32_t CVSXMPU2IF::Call_puSetEventType() { return ready() ? table()->SetEventType(handle_, 1) : VSXMPU2_NO_PORT; }

std::int32_t CVSXMPU2IF::Call_puSetCommandType() {
    return ready() ? table()->SetCommandType(handle_, 1) : VSXMPU2_NO_PORT;
}

std::int32_t CVSXMPU2IF::Call_puSetEventBufferSize(std::uint32_t size) {
    return ready() ? table()->SetEventBufferSize(handle_, size) : VSXMPU2_NO_PORT;
}

std::int32_t CVSXMPU2IF::Call_puWirte(const void* bytes, std::uint32_t length, std::int32_t flag) {
    return ready() ? table()->Write(handle_, bytes, length, flag) : VSXMPU2_NO_PORT;
}

// Repeats a read while the module reports that it is not ready. Up to 14 reads are made, with
// pauses of 0, 10 and 100 ms and then ten of 1000 ms, about 10.1 seconds in all.
std::int32_t CVSXMPU2IF::Call_puRead(void* buffer, std::uint32_t* length, std::int32_t* flag) {
    if (!ready() || flag == nullptr || length == nullptr) return VSXMPU2_NO_PORT;
    // Read may overwrite *length, so the full capacity is put back before each try.
    const std::uint32_t capacity = *length;
    using std::chrono::milliseconds;
    for (int retry = 0;; ++retry) {
        *length = capacity;
        const std::int32_t rc = table()->Read(handle_, buffer, length, flag);
        if (rc != VSXMPU2_NOT_READY) return rc;
        // The stop check runs before the pause, so a stop request made during a pause is noticed
        // only after the next read.
        if (retry == 13 || (stopCheck_ && stopCheck_())) return rc;
        // The pause before retry number retry + 1.
        if (retry == 1)
            dispatch::sleepFor(milliseconds(10));
        else if (retry == 2)
            dispatch::sleepFor(milliseconds(100));
        else if (retry >= 3)
            dispatch::sleepFor(milliseconds(1000));
    }
}

// Joins chunks until the module says that no more follow. With a capacity of 272, a first chunk of
// 200 leaves room for 72; a last chunk of 72 then sets *length to 272. On failure the buffer may
// be partly filled. Each chunk gets the full set of retries in Call_puRead.
std::int32_t CVSXMPU2IF::Call_puRead_All(void* buffer, std::uint32_t* length) {
    if (!ready() || length == nullptr || buffer == nullptr) return VSXMPU2_NO_PORT;
    const std::uint32_t capacity = *length;
    std::uint32_t offset = 0;
    for (;;) {
        if (offset >= capacity) return VSXMPU2_NO_PORT;  // more follows, but the buffer is full
        std::uint32_t chunk = capacity - offset;
        std::int32_t more = 0;
        const std::int32_t rc = Call_puRead(static_cast<std::uint8_t*>(buffer) + offset, &chunk, &more);
        if (rc != 0) return rc;
        // Must come before offset grows, or capacity - offset could wrap around in the next round.
        if (chunk > capacity - offset) return VSXMPU2_RESET;  // a module that claims more than it was given
        if (chunk == 0 && more != 0) return VSXMPU2_RESET;    // no progress: it would loop for ever
        offset += chunk;
        if (more == 0) {
            *length = offset;
            return 0;
        }
    }
}
