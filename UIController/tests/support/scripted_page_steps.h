// A PageSteps double for the controller's tests: it records every call, builds
// control pages from the fixture tables (page list, control lists, control
// properties), merges a folder's saved device settings plainly, and can be
// told to fail any step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Interface/page_steps.h"

namespace fennick::test {

struct PageScript {
    std::vector<std::string> calls;
    // Runs first in every step, with the step's name; may throw.
    std::function<void(const std::string& step)> onStep;
    std::vector<uint32_t> warnings;
    // Names of the calls without their arguments.
    std::vector<std::string> names() const;
};

// Binds the double for the controllers made while it lives.
class ScopedPageSteps {
  public:
    ScopedPageSteps();
    ~ScopedPageSteps();
    ScopedPageSteps(const ScopedPageSteps&) = delete;
    ScopedPageSteps& operator=(const ScopedPageSteps&) = delete;

    PageScript& script() { return *script_; }

  private:
    std::shared_ptr<PageScript> script_;
    PageStepsFactory previous_;
};

}  // namespace fennick::test
