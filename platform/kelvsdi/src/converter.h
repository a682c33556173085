#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "kelvsdi/kelvsdi.h"

namespace kelvsdi {

// The built-in converter.
std::unique_ptr<KelvSDI> makeConverter();

// What ConvertJpegToTiff is asked to do to a page.
struct Steps {
    int mc3 = 0;
    int bps = 24;
    unsigned outputResolution = 0;
    bool descreen = false;
    std::uint32_t docType = 0, reduce = 0, attr = 0;
    int ausm = 0, brightness = 0;
    // Whether a step looks at the whole page or is made on it held whole
    // (crops, smoothing); the unsharp mask works on a few rows as they pass.
    bool wholePage() const;
    // The paper lift: its table comes from a first look at the whole page.
    bool liftsPaper() const;
    // Whether a step other than the paper lift changes pixels.
    bool changesPixels() const;
};

// The two roads of a conversion, with ConvertJpegToTiff's answers: the page
// decoded into memory, and (when no step needs the whole page) rows streamed
// from the decoder to the writer.
int convertWholePage(std::vector<foundation::Value>& results, const std::filesystem::path& source, const Steps& steps);
int convertStreamed(std::vector<foundation::Value>& results, const std::filesystem::path& source, const Steps& steps);

}  // namespace kelvsdi
