/*
 * Answers the dialogs' driver and network calls from data set beforehand. hold() stores a record
 * that RunProgressJob passes to its callback before blocking until release(), so hold() has to
 * come before the job starts. addPage() fills a map by path, from which GetRawImageInfo reads
 * sizes and LoadThumbnail draws pixels. Each class guards its state with its own mutex; the
 * callback and the drawing run outside it.
 */
#include "fakes.h"

#include <algorithm>
#include <vector>

#include "imagecapture/sim/page.h"

namespace gallery {

void FakeDriver::hold(const SM_ProgressInfo_struct& record) {
    std::lock_guard<std::mutex> l(m_);
    record_ = record;
    held_ = true;
}

void FakeDriver::release() {
    {
        std::lock_guard<std::mutex> l(m_);
        held_ = false;
    }
    cv_.notify_all();
}

uint32_t FakeDriver::RunProgressJob(int, std::shared_ptr<void>, int, int, const core::ProgressCallback& callback) {
    SM_ProgressInfo_struct record;
    {
        std::lock_guard<std::mutex> l(m_);
        record = record_;
    }
    // Called without the lock, so the callback may itself call hold() or release() without
    // deadlocking.
    callback(record);
    std::unique_lock<std::mutex> l(m_);
    // held_ is tested before sleeping, so a release() that came during the callback is not missed,
    // and a job with no hold() returns at once.
    cv_.wait(l, [&] { return !held_; });
    return 0;
}

void FakeDriver::addPage(const std::string& path, int width, int height, const std::string& variant, int sheet) {
    Page page;
    page.info.width = width;
    page.info.height = height;
    page.variant = variant;
    page.sheet = sheet;
    std::lock_guard<std::mutex> l(m_);
    pages_[path] = page;
}

uint32_t FakeDriver::GetRawImageInfo(int, const std::string& path, core::ImageObject& out) {
    std::lock_guard<std::mutex> l(m_);
    auto it = pages_.find(path);
    if (it == pages_.end()) return 0x9CA06;
    out.info = it->second.info;
    return 0;
}

std::unique_ptr<uint8_t[]> FakeDriver::LoadThumbnail(int, const std::string& path, core::ImageInfo& info, int size) {
    Page page;
    {
        std::lock_guard<std::mutex> l(m_);
        auto it = pages_.find(path);
        if (it == pages_.end()) return nullptr;
        page = it->second;
    }
    // The page as the simulated scanner scans it, drawn at the thumbnail's
    // size (its resolution reduced alike).
    const double k = std::min(double(size) / page.info.width, double(size) / page.info.height);
    // One factor for both sides keeps the proportions: 1600 x 800 at size 200 gives k = 0.125, so
    // 200 x 100 at 37.5 dpi. The floor of 1 keeps a very narrow page from rounding down to an
    // empty picture.
    info.width = std::max(1, int(page.info.width * k));
    info.height = std::max(1, int(page.info.height * k));
    imagecapture::sim::PageSpec spec;
    spec.width = static_cast<std::uint32_t>(info.width);
    spec.height = static_cast<std::uint32_t>(info.height);
    spec.dpi = 300.0 * k;
    spec.variant = page.variant;
    spec.deviceName = "Vessa ZA120";
    spec.page = page.sheet;
    spec.sheet = page.sheet;
    std::vector<std::uint8_t> rgb(size_t(info.width) * size_t(info.height) * 3);
    imagecapture::sim::PageRenderer(spec).renderRGB(0, spec.height, rgb.data());
    auto pixels = std::make_unique<uint8_t[]>(size_t(info.width) * size_t(info.height) * 4);
    for (size_t i = 0; i < size_t(info.width) * size_t(info.height); ++i) {
        uint8_t* p = pixels.get() + i * 4;
        p[0] = 255, p[1] = rgb[i * 3], p[2] = rgb[i * 3 + 1], p[3] = rgb[i * 3 + 2];
    }
    return pixels;
}

void FakeNetwork::add(const std::string& model, const std::string& bonjourName, bool pull, bool push) {
    auto d = std::make_shared<Kelvo_ICADevice>();
    d->modelName = model;
    d->bonjourName = bonjourName;
    d->nwPull = pull;
    d->nwPush = push;
    d->interface = 2;
    std::lock_guard<std::mutex> l(m_);
    // The list is optional and stays unset until the first scanner is added.
    if (!stored_.nwDevices) stored_.nwDevices.emplace();
    stored_.nwDevices->push_back(d);
}

std::optional<Kelvo_ICANWSelect> FakeNetwork::Read() {
    std::lock_guard<std::mutex> l(m_);
    const foundation::Value v = stored_.dictionaryRepresentation();
    return Kelvo_ICANWSelect::initWithDictionary(&v);
}

}  // namespace gallery
