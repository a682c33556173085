/*
 * Keeps a picture in four quarter turns with a title and a rotation index, and notifies linked
 * listeners from its setters. Picture and title change under m_mutex; the setters leave that lock
 * before calling changed(), which takes the same non-recursive mutex. Links are held weakly, so
 * they last only while an owner keeps them.
 */
#include "settingsui/image_object.h"

#include <QTransform>

namespace settingsui {

// The callback runs with mutex_ held, so cut() on another thread waits for a running callback to
// end. The callback must not call cut() or notify() on its own link.
void ImageChangeLink::notify(const void* item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fn_) fn_(item);
}

void ImageChangeLink::cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    fn_ = nullptr;
}

void Kelvo_DftImageObject::setImage(const QImage& picture) {
    std::array<QImage, 4> turned;
    if (!picture.isNull()) {
        const QImage base = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        turned[0] = base;
        // Quarter turns are exact: transformed() swaps the sides for 90 and 270.
        for (int k = 1; k < 4; ++k) turned[k] = base.transformed(QTransform().rotate(90.0 * k));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_image.swap(turned);
    }
    changed();
}

void Kelvo_DftImageObject::setImageOf(const Kelvo_DftImageObject& other) {
    if (&other == this) return;
    std::array<QImage, 4> turned;
    {
        // Only one object is locked at a time, so two objects copying from each other cannot
        // deadlock.
        std::lock_guard<std::mutex> lock(other.m_mutex);
        turned = other.m_image;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_image.swap(turned);
    }
    changed();
}

QImage Kelvo_DftImageObject::entry(int k) const {
    // setRotate() stores its value unchecked; a rotation of 4 ends here as a null image.
    if (k < 0 || k > 3) return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_image[static_cast<size_t>(k)];
}

QImage Kelvo_DftImageObject::imageRepresentation() const { return entry(m_nRotate.load()); }

std::string Kelvo_DftImageObject::title() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strTitle;
}

void Kelvo_DftImageObject::setTitle(const std::string& title) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strTitle = title;
    }
    changed();
}

void Kelvo_DftImageObject::setRotate(int rotate) {
    m_nRotate = rotate;
    changed();
}

void Kelvo_DftImageObject::addChangeLink(const std::shared_ptr<ImageChangeLink>& link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_links.push_back(link);
}

void Kelvo_DftImageObject::changed() {
    ++m_version;
    std::vector<std::shared_ptr<ImageChangeLink>> live;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_links, [&](const std::weak_ptr<ImageChangeLink>& w) {
            auto l = w.lock();
            if (l) live.push_back(std::move(l));
            return !l;
        });
    }
    // Called without m_mutex, so a callback can read the title or image.
    for (auto& l : live) l->notify(this);
}

}  // namespace settingsui
