// Loading a plug-in module: a shared object with one C entry point that makes
// instances for a factory and type UUID pair (vsxmpu2_abi.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "foundation/error.h"

namespace netplugin {

using UUIDBytes = std::array<std::uint8_t, 16>;

// "66ABD596-1816-4B16-AF41-5ADCB7D22228" (hyphens at the usual places, hex of
// either case); nullopt for anything else.
std::optional<UUIDBytes> parseUUID(std::string_view text);

// The plug-in folder's "vsxmpu2.plugin".
std::filesystem::path defaultPluginPath();

class PlugIn {
  public:
    // Loads a regular file as a module and finds its entry point; null with
    // *error when either fails.
    static std::shared_ptr<PlugIn> create(const std::filesystem::path& path, foundation::Error* error = nullptr);
    ~PlugIn();
    PlugIn(const PlugIn&) = delete;
    PlugIn& operator=(const PlugIn&) = delete;
    // A new instance of the type from the factory, or null. Release it through
    // its table before the plug-in goes.
    void* createInstance(const UUIDBytes& factory, const UUIDBytes& type) const;

  private:
    PlugIn(void* handle, void* entry);
    void* handle_;
    void* entry_;
};

}  // namespace netplugin
