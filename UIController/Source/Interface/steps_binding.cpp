// The factories that make each controller's PageSteps and RecordSteps.
#include <mutex>
#include <utility>

#include "Interface/page_steps.h"
#include "Interface/record_steps.h"

namespace fennick {

namespace {

// Guards both factories, since controllers may be constructed on several threads while a binding
// changes.
std::mutex bindingMutex;
PageStepsFactory pageFactory;
RecordStepsFactory recordFactory;

}  // namespace

// Hands back the old factory, so a caller can bind it again afterwards; an empty result means the
// production binding was in use.
PageStepsFactory BindPageSteps(PageStepsFactory factory) {
    std::lock_guard<std::mutex> hold(bindingMutex);
    return std::exchange(pageFactory, std::move(factory));
}

// Returns a copy, so the factory runs without the lock and a later bind does not affect it.
PageStepsFactory CurrentPageStepsFactory() {
    std::lock_guard<std::mutex> hold(bindingMutex);
    if (pageFactory) {
        return pageFactory;
    }
    return &MakeDefaultPageSteps;
}

RecordStepsFactory BindRecordSteps(RecordStepsFactory factory) {
    std::lock_guard<std::mutex> hold(bindingMutex);
    return std::exchange(recordFactory, std::move(factory));
}

RecordStepsFactory CurrentRecordStepsFactory() {
    std::lock_guard<std::mutex> hold(bindingMutex);
    if (recordFactory) {
        return recordFactory;
    }
    return &MakeDefaultRecordSteps;
}

}  // namespace fennick
