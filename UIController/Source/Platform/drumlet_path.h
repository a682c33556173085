// Which settings table file a model uses: VsxUIL02.TBL when the
// connected-devices list has the model with the capability "cr" = 0, else
// VsxUIL01.TBL, both in the resources folder. One rule for the application
// and the tools.
#pragma once

#include <string>

namespace fennick {

std::string DrumletTablePath(const std::string& modelName);

}  // namespace fennick
