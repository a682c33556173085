// Test doubles of stitching: a bitmap loader giving 4-byte bitmaps
// [255, R, G, B] of chosen sizes, a red block at the top-left corner and a
// green rest, and recording its calls.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stitch/stitch_controller.h"

namespace stitchtest {

inline constexpr std::uint8_t kRest[3] = {40, 160, 90};

struct LoadCall {
    std::string path;
    int mode;
    int size;
};

struct FakeLoader {
    std::map<std::string, std::pair<int, int>> sizes;  // by path; else 40 x 50
    std::vector<std::string> failing;
    std::vector<LoadCall> calls;
    int redBlock = 1;  // side of the red top-left block, pixels

    std::unique_ptr<std::uint8_t[]> load(const std::string& path, core::ImageInfo& info, int mode, int size) {
        calls.push_back({path, mode, size});
        for (const auto& f : failing) {
            if (f == path) return nullptr;
        }
        auto [w, h] = sizes.count(path) ? sizes[path] : std::pair{40, 50};
        auto px = std::make_unique<std::uint8_t[]>(size_t(w) * size_t(h) * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
                const bool red = x < redBlock && y < redBlock;
                p[0] = 255;
                p[1] = red ? 255 : kRest[0];
                p[2] = red ? 0 : kRest[1];
                p[3] = red ? 0 : kRest[2];
            }
        }
        info.fileDepth = 24;
        info.dataDepth = 32;
        info.width = w;
        info.height = h;
        info.resolution = size;
        info.rotation = 4751;  // whatever the loader leaves, the model sets its own
        return px;
    }

    stitch::StitchServices services(bool rtl = false, bool letter = false) {
        stitch::StitchServices s;
        s.loadRaw = [this](const std::string& path, core::ImageInfo& info, int mode, int size) {
            return load(path, info, mode, size);
        };
        s.isLetter = [letter] { return letter; };
        s.isRightToLeft = [rtl] { return rtl; };
        return s;
    }
};

// A file standing for a scanned piece, in the test's temporary folder.
inline std::string PieceFile(const std::string& name) {
    std::filesystem::path p = std::filesystem::temp_directory_path() / name;
    std::ofstream(p) << "piece";
    return p.string();
}

}  // namespace stitchtest
