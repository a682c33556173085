// Lines of the settings model in the process's debug log.
#pragma once

#include <string_view>

namespace fennick {

// An exception the model does not design for reached the exported layer.
void LogUnexpected(std::string_view what);

}  // namespace fennick
