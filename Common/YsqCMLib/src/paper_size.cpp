// Paper sizes and scan areas.
#include "paper_size.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/paths.h"
#include "foundation/plist.h"

// Width and height are centimetres, derived from the pixel values below: 5100 / 600 * 2.54 =
// 21.59. These values hold until getFlatbedSize succeeds.
double flatbed_width = 21.59;
double flatbed_height = 29.7;
double flatbed_width_pixel = 5100;
double flatbed_height_pixel = 7016;
double flatbed_native_resolution = 600;
double adf_width_pixel = 5100;
double adf_height_pixel = 8400;
double adf_native_resolution = 600;

namespace {

using foundation::Value;

// Serialises getFlatbedSize with this library's own readers of the globals, so
// that they never see half of a device's values.
std::mutex g_sizeMutex;

// Sizes are in centimetres, like flatbed_width and flatbed_height, and are compared with them
// directly.
struct Size {
    int id;
    double width;
    double height;
};

constexpr Size kSizes[] = {
    {4251, 12.7, 17.8}, {4252, 17.8, 12.7},   {4255, 14.8, 21.0},    {4256, 21.0, 14.8},   {4257, 18.2, 25.7},
    {4258, 21.0, 29.7}, {4259, 21.59, 27.94}, {4268, 18.415, 26.67}, {4274, 13.97, 21.59}, {4275, 21.59, 13.97},
};

// Ids 4255 to 4268.
constexpr bool kFeederTakes[] = {true,  false, true,  true,  true,  true,  false,
                                 false, false, false, false, false, false, true};

// One of these ids in a list is what makes updatePaperSizeList filter it at all.
constexpr unsigned int kLandscapeIds[] = {4244, 4246, 4248, 4250, 4252, 4256};

struct Group {
    double width;
    double height;
    double resolution;
};

// The three numbers under the keys when each is a number and together they
// describe a real area: finite and positive, and (for the flatbed) giving
// finite positive centimetres. A resolution of 0 would make them infinite.
std::optional<Group> groupOf(const Value& capabilities, const char* widthKey, const char* heightKey,
                             const char* resolutionKey) {
    const Value* values[] = {capabilities.find(widthKey), capabilities.find(heightKey),
                             capabilities.find(resolutionKey)};
    double numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
        const auto number = values[i] != nullptr ? values[i]->asReal() : std::nullopt;  // integers or reals
        // One missing or unusable number rejects the whole group, so values from the device are
        // never mixed with default ones.
        if (!number || !std::isfinite(*number) || *number <= 0) return std::nullopt;
        numbers[i] = *number;
    }
    const double widthCm = numbers[0] / numbers[2] * 2.54;
    const double heightCm = numbers[1] / numbers[2] * 2.54;
    // Each number can pass alone and the quotient still overflow or shrink to 0, for example 1e308
    // divided by 1e-10, so the results are checked too.
    if (!std::isfinite(widthCm) || !std::isfinite(heightCm) || widthCm <= 0 || heightCm <= 0) return std::nullopt;
    return Group{numbers[0], numbers[1], numbers[2]};
}

// The caller must hold g_sizeMutex. Sizes are compared as they stand, without turning the paper:
// 4256 needs a width of 21.0 and a height of 14.8. An id without a row in kSizes counts as
// fitting.
bool fitsLocked(long long id) {
    for (const Size& s : kSizes) {
        if (s.id == id) return flatbed_width >= s.width && flatbed_height >= s.height;
    }
    return true;  // no size to check
}

}  // namespace

// Returns 0 with the globals unchanged when the file, the model or its capabilities cannot be
// found. Once the capabilities are found the result is 1, even if the default numbers had to stand
// in for either group.
int getFlatbedSize(const foundation::WString* modelName) {
    if (modelName == nullptr) return 0;
    try {
        const std::string model = modelName->toUtf8();
        const auto list = foundation::plist::readFile(
            foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist"));
        if (!list || list->asArray() == nullptr) return 0;
        const Value* capabilities = nullptr;
        for (const Value& entry : *list->asArray()) {
            const Value* name = entry.find("modelName");
            const Value* caps = entry.find("capabilities");
            // An entry with the right name but no capabilities dictionary is passed over and the
            // search goes on; the first complete match wins.
            if (name != nullptr && name->asString() != nullptr && *name->asString() == model && caps != nullptr &&
                caps->asDictionary() != nullptr) {
                capabilities = caps;
                break;
            }
        }
        if (capabilities == nullptr) return 0;

        const Group flatbed =
            groupOf(*capabilities, "flatbed_width_pixel", "flatbed_height_pixel", "flatbed_native_resolution")
                .value_or(Group{5100, 7016, 600});
        const Group feeder = groupOf(*capabilities, "adf_width_pixel", "adf_height_pixel", "adf_native_resolution")
                                 .value_or(Group{5100, 8400, 600});
        // Reading and checking are finished before the lock is taken, so other callers never wait
        // for the file.
        std::lock_guard<std::mutex> lock(g_sizeMutex);
        flatbed_width_pixel = flatbed.width;
        flatbed_height_pixel = flatbed.height;
        flatbed_native_resolution = flatbed.resolution;
        adf_width_pixel = feeder.width;
        adf_height_pixel = feeder.height;
        adf_native_resolution = feeder.resolution;
        flatbed_width = flatbed_width_pixel / flatbed_native_resolution * 2.54;
        flatbed_height = flatbed_height_pixel / flatbed_native_resolution * 2.54;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int isSupportSize(int id) {
    std::lock_guard<std::mutex> lock(g_sizeMutex);
    return fitsLocked(id) ? 1 : 0;
}

int isSupportSizeADF(int id) {
    // The range check must come before the lookup, as id - 4255 is the index: 4255 gives 0 and
    // 4268 gives 13, the last entry. An unknown id is refused here, whereas isSupportSize accepts
    // it.
    if (id < 4255 || id > 4268) return 0;
    return kFeederTakes[id - 4255] ? 1 : 0;
}

unsigned int updatePaperSizeList(const unsigned int* source, unsigned int* result) {
    if (source == nullptr || result == nullptr) return CMERR_BAD_ARGUMENT;
    unsigned int length = 0;
    bool landscape = false;
    bool has4260 = false;
    // The list ends at its first 0 or at kPaperSizeListLength entries. Both flags are settled over
    // the whole list before filtering, so the position of 4260 does not matter.
    for (; length < kPaperSizeListLength && source[length] != 0; ++length) {
        for (unsigned int id : kLandscapeIds) landscape = landscape || source[length] == id;
        has4260 = has4260 || source[length] == 4260;
    }
    // Without a landscape id the list is copied as it is, with no size check.
    if (!landscape) {
        for (unsigned int i = 0; i < length; ++i) result[i] = source[i];
        return CM_OK;
    }

    std::lock_guard<std::mutex> lock(g_sizeMutex);
    unsigned int out = 0;
    auto add = [&](unsigned int id) {
        // The bound is needed because the output can outgrow the input: one 4257 may add three
        // ids.
        if (out < kPaperSizeListLength) result[out++] = id;
    };
    // These limits repeat the rows for 4274 and 4275 in kSizes and must change together with them.
    const bool portraitLetterHalf = flatbed_width >= 13.97 && flatbed_height >= 21.59;   // 4274
    const bool landscapeLetterHalf = flatbed_width >= 21.59 && flatbed_height >= 13.97;  // 4275
    for (unsigned int i = 0; i < length; ++i) {
        const unsigned int id = source[i];
        // With the default flatbed of 21.59 by 29.7 both half sizes fit, and so does 18.2 by 25.7,
        // so 4257 becomes 4274, 4275, 4257 in that order.
        if (id == 4257) {
            if (portraitLetterHalf) add(4274);
            if (landscapeLetterHalf) add(4275);
            if (has4260 || fitsLocked(id)) add(id);
            continue;
        }
        // When 4260 is in the list, these ids stay whatever the flatbed measures. On a flatbed
        // 27.94 high, 4258 with its 29.7 is kept beside 4260 but dropped without it; 4256 is
        // tested in both cases.
        const bool untested = has4260 && (id == 4255 || id == 4258 || id == 4259 || id == 4260 || id == 4268);
        if (untested || fitsLocked(id)) add(id);
    }
    return CM_OK;
}
