// The scan-settings record of an orbscan run.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/wstring.h"
#include "options.h"
#include "sm_scan_param.h"

namespace orbscan {

// Fills the record for a scan of `device` whose outputs are named
// outFileName + "_%04u" + suffix from firstIndex on. Returns the first failing
// setter's code, or 0.
std::uint32_t FillRecord(ISM_SCAN_PARAM& record, const Options& options, const std::string& device,
                         const foundation::WString& outFileName, std::uint32_t firstIndex);

}  // namespace orbscan
