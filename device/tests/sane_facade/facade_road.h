// The scan engine's road through the device layer's facade, for the tests on
// SANE devices: the device by its model name, the scan request, then the pages
// until the hand-out answers none.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "lorrow/ica_scanner.h"

namespace sanefacade {

struct Road {
    std::shared_ptr<Kelvo_ICADevice> device;
    bool requested = false;
    foundation::Error requestError;  // of the scan request
    std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> pages;
    foundation::Error endError;  // what the hand-out ended with
};

// `call(f)` runs one facade call and answers its result: at once on the real
// clock, or on a worker while a test moves a manual clock. `afterRequest` runs
// once the request has returned YES, before the first page is asked for.
template <class Call>
Road runRoad(Call&& call, const std::string& model, const ISM_SCAN_PARAM* record, ICAScanSize size,
             const std::filesystem::path& savePath, const std::function<void()>& afterRequest = {}) {
    Road road;
    const std::string path = savePath.string();
    foundation::Error error;
    road.device = call([&] { return Kelvo_ICAScanner::YsqICA_GetScanDevice(model, record, &error); });
    if (!road.device) {
        road.requestError = error;
        return road;
    }
    road.requested = call([&] {
        return Kelvo_ICAScanner::YsqICA_RequestScan(road.device.get(), record, &size, &path, &road.requestError);
    });
    if (!road.requested) return road;
    if (afterRequest) afterRequest();
    for (;;) {
        auto page =
            call([&] { return Kelvo_ICAScanner::YsqICA_GetImageProperty(road.device.get(), record, &road.endError); });
        if (!page) break;
        road.pages.push_back(page);
    }
    return road;
}

// The files in a folder.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path());
    return out;
}

}  // namespace sanefacade
