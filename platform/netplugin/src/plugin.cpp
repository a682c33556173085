/*
 * Loads a shared library, looks up its entry point and calls that to make instances, and parses
 * UUID text into the 16 bytes the entry point is given. create reports failure through error and a
 * null result; on success the new PlugIn owns the library handle, and its destructor closes it. A
 * PlugIn must therefore outlive the use of instances whose code lies in that library.
 */
#include "netplugin/plugin.h"

#include <dlfcn.h>

#include "foundation/paths.h"
#include "netplugin/vsxmpu2_abi.h"

namespace netplugin {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr const char* kDomain = "netplugin";
}  // namespace

std::optional<UUIDBytes> parseUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUIDBytes out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dashes belong at these four indexes. Elsewhere one pass reads two digits, and the extra
        // ++i below skips the second: "66" gives 6 * 16 + 6 = 102.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        ++i;
    }
    return n == 16 ? std::optional<UUIDBytes>(out) : std::nullopt;
}

std::filesystem::path defaultPluginPath() { return foundation::Paths::pluginsFolder() / VSXMPU2_PLUGIN_FILE; }

PlugIn::PlugIn(void* handle, void* entry) : handle_(handle), entry_(entry) {}

PlugIn::~PlugIn() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

std::shared_ptr<PlugIn> PlugIn::create(const std::filesystem::path& path, foundation::Error* error) {
    // With an error code the check returns false on a file system error instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        foundation::setError(error, kDomain, 1, "no plug-in at " + path.string());
        return nullptr;
    }
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, and not at a later
    // call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        foundation::setError(error, kDomain, 2, why != nullptr ? why : "cannot load");
        return nullptr;
    }
    void* entry = ::dlsym(handle, ORB_PLUGIN_ENTRY_NAME);
    if (entry == nullptr) {
        ::dlclose(handle);
        foundation::setError(error, kDomain, 3, "no entry point in " + path.string());
        return nullptr;
    }
    return std::shared_ptr<PlugIn>(new PlugIn(handle, entry));
}

void* PlugIn::createInstance(const UUIDBytes& factory, const UUIDBytes& type) const {
    auto fn = reinterpret_cast<OrbPlugInEntry>(entry_);
    return fn(factory.data(), type.data());
}

}  // namespace netplugin
