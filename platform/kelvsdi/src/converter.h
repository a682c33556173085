#pragma once

#include <memory>

#include "kelvsdi/kelvsdi.h"

namespace kelvsdi {

// The built-in converter.
std::unique_ptr<KelvSDI> makeConverter();

}  // namespace kelvsdi
