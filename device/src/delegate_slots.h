// What the parts of the device layer know of the browser that holds them:
// whose device delegate slot they take and give back on a device, and the
// application delegate they tell of devices and button presses. The browser
// hands both to its parts, which never reach for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "imagecapture/device.h"
#include "lorrow/browse_delegates.h"

namespace lorrow {

class DeviceDelegateSlot {
  public:
    // `self` is the delegate by address; `take` hands out a reference to it
    // (called only once the delegate is fully made).
    DeviceDelegateSlot(const imagecapture::ICDeviceDelegate* self,
                       std::function<std::shared_ptr<imagecapture::ICDeviceDelegate>()> take)
        : self_(self), take_(std::move(take)) {}

    bool isDelegateOf(const imagecapture::ICDevice& device) const { return device.isDelegate(self_); }
    // Takes the device's free slot; true when it is ours (already or now).
    bool set(imagecapture::ICDevice& device) const {
        if (isDelegateOf(device)) return true;
        return device.compareAndSetDelegate(nullptr, take_());
    }
    // Gives the slot back when it is ours.
    void clear(imagecapture::ICDevice& device) const { device.compareAndSetDelegate(self_, {}); }

  private:
    const imagecapture::ICDeviceDelegate* self_;
    std::function<std::shared_ptr<imagecapture::ICDeviceDelegate>()> take_;
};

class AppDelegateSlot {
  public:
    std::shared_ptr<Kelvo_ICABrowseDelegate> get() const {
        std::lock_guard<std::mutex> lock(m_);
        return d_.lock();
    }
    void set(std::weak_ptr<Kelvo_ICABrowseDelegate> d) {
        std::lock_guard<std::mutex> lock(m_);
        d_ = std::move(d);
    }
    // The delegate when it answers to `method`, else null.
    std::shared_ptr<Kelvo_ICABrowseDelegate> answering(Kelvo_ICABrowseDelegate::Method method) const {
        auto d = get();
        return d && d->respondsTo(method) ? d : nullptr;
    }

  private:
    mutable std::mutex m_;
    std::weak_ptr<Kelvo_ICABrowseDelegate> d_;
};

}  // namespace lorrow
