// Small helpers of the settings model.
#pragma once

#include <optional>
#include <string>

namespace fennick {

class UC_Utility {
  public:
    // Throws a nonzero code.
    static void IsError(uint32_t code);
    // folder + name (+ "_" + host for a host tag of the settings files) + extension.
    static std::string CreatePath(const std::string& folder, const std::string& name, const std::string* host,
                                  const std::string& extension);
    // CreatePath, and whether a file exists there.
    static bool CreatePathAndExist(std::string* path, const std::string& folder, const std::string& name,
                                   const std::string* host, const std::string& extension);
};

// The device key of the web manual for a model name; nullopt when a word it
// needs is missing.
std::optional<std::string> GetDeviceForWebManual(const std::string& modelName);

}  // namespace fennick
