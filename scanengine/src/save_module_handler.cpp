#include "save_module_handler.h"

#include "pardew_check.h"

namespace pardew {

std::uint32_t SaveModuleHandler::CallGetErrorMessage() {
    std::uint32_t code = 0;
    return sm_->GetErrorMessage(&code) != 0 ? code : PARDEW_ERR_FAILED;
}

std::uint32_t SaveModuleHandler::Result(unsigned int ok) {
    if (ok != 0) return 0;
    const std::uint32_t code = CallGetErrorMessage();
    // A failure without a kept code must not read as success.
    return code != 0 ? code : PARDEW_ERR_FAILED;
}

}  // namespace pardew
