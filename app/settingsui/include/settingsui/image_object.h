// One scanned page or piece as the thumbnail strip shows it: a title, the
// page's index in its window's list, and the picture in four turns, of which
// the current rotation is shown. The pictures are QImages, so a loader may
// fill the item on a worker thread while the strip paints it.
#pragma once

#include <QImage>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace settingsui {

// A link from an item to something that wants to hear of its changes; cut()
// waits for a call in progress and stops later ones (any thread).
class ImageChangeLink {
  public:
    explicit ImageChangeLink(std::function<void(const void* item)> fn) : fn_(std::move(fn)) {}
    void notify(const void* item);
    void cut();

  private:
    std::mutex mutex_;
    std::function<void(const void*)> fn_;
};

class Kelvo_DftImageObject {
  public:
    Kelvo_DftImageObject() = default;
    Kelvo_DftImageObject(const Kelvo_DftImageObject&) = delete;
    Kelvo_DftImageObject& operator=(const Kelvo_DftImageObject&) = delete;

    // Builds the four turned copies (entry k turned clockwise by 90·k degrees;
    // the quarter turns on a canvas of swapped sides, so nothing is cut) and
    // swaps them in. Any thread; a null picture clears the entries.
    void setImage(const QImage& picture);
    // Takes the turned copies of another item as they are (shared, nothing
    // turned again): many items showing one picture.
    void setImageOf(const Kelvo_DftImageObject& other);
    // The entry of the current rotation (a shared copy), or a null image when
    // the rotation is outside 0..3 or no picture was set.
    QImage imageRepresentation() const;
    // Entry k whatever the rotation (null outside 0..3).
    QImage entry(int k) const;

    std::string title() const;
    void setTitle(const std::string& title);
    std::string imageTitle() const { return title(); }
    std::string imageUID() const { return title(); }
    int rotate() const { return m_nRotate.load(); }
    void setRotate(int rotate);
    int ID() const { return m_nID.load(); }
    void setID(int id) { m_nID = id; }

    // Changes with every new picture, rotation or title (for caches).
    uint64_t version() const { return m_version.load(); }
    // Tells the link of every later change, on the changing thread.
    void addChangeLink(const std::shared_ptr<ImageChangeLink>& link);

  private:
    void changed();

    mutable std::mutex m_mutex;
    std::array<QImage, 4> m_image;
    std::string m_strTitle;
    std::atomic<int> m_nRotate{0};
    std::atomic<int> m_nID{0};
    std::atomic<uint64_t> m_version{1};
    std::vector<std::weak_ptr<ImageChangeLink>> m_links;
};

}  // namespace settingsui
