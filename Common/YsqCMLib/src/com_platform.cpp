// Libraries, fixed paths, platform facts, autorelease-pool tokens, bytes per
// line and the process-wide Bonjour selection.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "com_internal.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "foundation/system.h"
#include "ysqcml_func.h"

using foundation::Paths;
using foundation::WString;

// ---- Libraries ---------------------------------------------------------------------

void* ComLoadLibrary(const WString* /*path*/) { return nullptr; }

unsigned int ComUnloadLibrary(void* handle) {
    if (handle == nullptr) return CMERR_BAD_ARGUMENT;
    return foundation::closeLibrary(handle) ? CM_OK : CMERR_PLATFORM_CALL;
}

void* ComGetProcAddress(void* handle, const char* name) {
    if (handle == nullptr || name == nullptr) return nullptr;
    return foundation::librarySymbol(handle, name);
}

// ---- Fixed paths and platform facts -------------------------------------------------

namespace {

// out = folder as text, ending in "/".
unsigned int setFolderText(foundation::WString* out, const std::filesystem::path& folder) {
    if (out == nullptr) return CMERR_BAD_ARGUMENT;
    return tamsin::guarded([&]() -> unsigned int {
        WString text = tamsin::fromPath(folder);
        if (!text.endsWith(u"/")) text.append(std::u16string_view(u"/"));
        *out = std::move(text);
        return CM_OK;
    });
}

}  // namespace

unsigned int ComGetTempPath(unsigned int /*ignored*/, WString* out) {
    if (out == nullptr) return CMERR_BAD_ARGUMENT;
    return tamsin::guarded(
        [&]() -> unsigned int { return setFolderText(out, Paths::userPreferences() / "Vessa" / "Driftel"); });
}

unsigned int ComGetDrumletLibraryPath(unsigned int /*ignored*/, WString* out) {
    if (out == nullptr) return CMERR_BAD_ARGUMENT;
    return tamsin::guarded([&]() -> unsigned int {
        *out = tamsin::fromPath(Paths::pluginsFolder() / "KelvSDC.framework");
        return CM_OK;
    });
}

int ComOrbelle1Exist(void) {
    try {
        const auto list = foundation::plist::readFile(tamsin::utilitySettingsPath());
        if (!list) return 0;
        const foundation::Value* appPath = list->find("AppInfo");
        if (appPath != nullptr) appPath = appPath->find("Orbelle");
        if (appPath != nullptr) appPath = appPath->find("AppPath");
        const std::string* text = appPath != nullptr ? appPath->asString() : nullptr;
        // Only an absolute path names a place; a relative one would depend on
        // the working folder.
        if (text == nullptr || text->empty() || (*text)[0] != '/') return 0;
        std::string folder = *text;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();  // "/a/b/" names b
        folder.erase(folder.rfind('/') + 1);                                  // keeps the slash
        struct stat st {};
        return ::stat((folder + "Vessa Orbelle.app").c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

int ComWinOrNot(void) { return 0; }
int ComMacOrNot(void) { return 1; }
int ComTWAINExist(void) { return 0; }
int YsqCheckCryptProtectMemory(void) { return 1; }

// ---- Autorelease pools ------------------------------------------------------------------
// Nothing needs draining here: a pool is a non-null token.

namespace {
char g_poolToken;
}

void* ComCreateAutoPool(void) { return &g_poolToken; }

unsigned int ComDeleteAutoPool(void* /*pool*/) { return CM_OK; }

// ---- Bytes per line -----------------------------------------------------------------------
// Computed in 64 bits and saturated, so that a size check of the caller refuses
// a width whose line does not fit in 32 bits instead of seeing a wrapped value.

namespace {

unsigned int saturate(std::uint64_t bytes) {
    return static_cast<unsigned int>(std::min<std::uint64_t>(bytes, 0xFFFFFFFFu));
}

}  // namespace

unsigned int ComGetBytesPerLineForBW(unsigned int width) { return saturate((std::uint64_t{width} + 7) / 8); }
unsigned int ComGetBytesPerLineForGray8(unsigned int width) { return width; }
unsigned int ComGetBytesPerLineForGray16(unsigned int width) { return saturate(std::uint64_t{width} * 2); }
unsigned int ComGetBytesPerLineForColor24(unsigned int width) { return saturate(std::uint64_t{width} * 3); }
unsigned int ComGetBytesPerLineForColor48(unsigned int width) { return saturate(std::uint64_t{width} * 6); }

// ---- Bonjour selection ------------------------------------------------------------------------

tamsin::BonjourSelection strOptionBonjourSelectGlobal;

namespace tamsin {

void BonjourSelection::set(const WString* name) {
    std::optional<WString> copy;
    try {
        if (name != nullptr) copy = *name;
    } catch (const std::bad_alloc&) {
        copy.reset();  // no memory for the copy: nothing is selected
    }
    std::lock_guard lock(mutex_);
    value_.swap(copy);
}

std::optional<WString> BonjourSelection::get() const {
    try {
        std::lock_guard lock(mutex_);
        return value_;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::filesystem::path utilitySettingsPath() {
    try {
        return Paths::installerVessaFolder() / "Orbellina" / "KelvUtilitySetting.plist";
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace tamsin
