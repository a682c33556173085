#include "fakes.h"

#include <algorithm>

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
    callback(record);
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return !held_; });
    return 0;
}

void FakeDriver::addPage(const std::string& path, int width, int height) {
    core::ImageInfo info;
    info.width = width;
    info.height = height;
    std::lock_guard<std::mutex> l(m_);
    pages_[path] = info;
}

uint32_t FakeDriver::GetRawImageInfo(int, const std::string& path, core::ImageObject& out) {
    std::lock_guard<std::mutex> l(m_);
    auto it = pages_.find(path);
    if (it == pages_.end()) return 0x9CA06;
    out.info = it->second;
    return 0;
}

std::unique_ptr<uint8_t[]> FakeDriver::LoadThumbnail(int, const std::string& path, core::ImageInfo& info, int size) {
    core::ImageInfo page;
    {
        std::lock_guard<std::mutex> l(m_);
        auto it = pages_.find(path);
        if (it == pages_.end()) return nullptr;
        page = it->second;
    }
    // A page reduced to fit size x size: white with a grey block of text
    // lines, so that pages are told apart from empty cells.
    const double k = std::min(double(size) / page.width, double(size) / page.height);
    info.width = std::max(1, int(page.width * k));
    info.height = std::max(1, int(page.height * k));
    auto pixels = std::make_unique<uint8_t[]>(size_t(info.width) * size_t(info.height) * 4);
    for (int y = 0; y < info.height; ++y)
        for (int x = 0; x < info.width; ++x) {
            uint8_t* p = pixels.get() + (size_t(y) * size_t(info.width) + size_t(x)) * 4;
            const bool text = x > info.width / 8 && x < info.width * 7 / 8 && y > info.height / 8 &&
                              y < info.height * 7 / 8 && (y / 3) % 3 == 0;
            const uint8_t v = text ? 90 : 250;
            p[0] = 255, p[1] = v, p[2] = v, p[3] = v;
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
    if (!stored_.nwDevices) stored_.nwDevices.emplace();
    stored_.nwDevices->push_back(d);
}

std::optional<Kelvo_ICANWSelect> FakeNetwork::Read() {
    std::lock_guard<std::mutex> l(m_);
    const foundation::Value v = stored_.dictionaryRepresentation();
    return Kelvo_ICANWSelect::initWithDictionary(&v);
}

}  // namespace gallery
