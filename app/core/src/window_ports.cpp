// Factories of the preferences and stitch windows, and the stitch window's
// driver.
#include <mutex>

#include "core/preferences_port.h"
#include "core/stitch_port.h"

namespace core {

// The classes' headers leave these destructors to be defined once, here, for everything that links
// against them.
CUIItemCore::~CUIItemCore() = default;
DlgPreference::~DlgPreference() = default;
StitchObject::~StitchObject() = default;
DlgImageMerge::~DlgImageMerge() = default;
StitchDriver::~StitchDriver() = default;

namespace {

// One guarded slot per installed object.
template <typename T>
struct Slot {
    std::mutex mutex;
    T value;
    void set(T v) {
        std::lock_guard<std::mutex> lock(mutex);
        value = std::move(v);
    }
    T get() {
        std::lock_guard<std::mutex> lock(mutex);
        // The copy is made under the lock and used after it is released. A driver taken this way
        // stays alive even if set() replaces it meanwhile.
        return value;
    }
};

Slot<DlgPreferenceFactory>& preferenceFactory() {
    static Slot<DlgPreferenceFactory> s;
    return s;
}
Slot<DlgImageMergeFactory>& mergeFactory() {
    static Slot<DlgImageMergeFactory> s;
    return s;
}
Slot<std::shared_ptr<StitchDriver>>& stitchDriver() {
    static Slot<std::shared_ptr<StitchDriver>> s;
    return s;
}

}  // namespace

void SetDlgPreferenceFactory(DlgPreferenceFactory factory) { preferenceFactory().set(std::move(factory)); }
std::shared_ptr<DlgPreference> MakeDlgPreference() {
    // The factory runs outside the lock, so it may itself install another factory without
    // deadlock. With none installed the answer is null, which callers must expect.
    DlgPreferenceFactory f = preferenceFactory().get();
    return f ? f() : nullptr;
}

void SetDlgImageMergeFactory(DlgImageMergeFactory factory) { mergeFactory().set(std::move(factory)); }
std::shared_ptr<DlgImageMerge> MakeDlgImageMerge() {
    DlgImageMergeFactory f = mergeFactory().get();
    return f ? f() : nullptr;
}

void SetStitchDriver(std::shared_ptr<StitchDriver> driver) { stitchDriver().set(std::move(driver)); }
// Null until InstallStitchDriver or another caller has set a driver.
std::shared_ptr<StitchDriver> GetStitchDriver() { return stitchDriver().get(); }

}  // namespace core
