// Pixel patterns, profiles, files and crafted bytes of the image fixtures.
#include "imagefixtures/fixtures.h"

#include <lcms2.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace imagefixtures {

// Builds test pixels in memory, makes ICC profiles with Little CMS and reads, writes and shortens
// files. RowBytes fixes the packed row layout, and Pattern and Solid size their data by it and
// reach rows through Row. The profile functions build a profile and hand it to Save, which turns
// it into bytes and closes it. Nothing here depends on time or random state, so the same arguments
// give the same pixels.
std::uint64_t Pixels::RowBytes() const {
    // Samples below 8 bits are packed and the row is rounded up to whole bytes: 10 one-bit pixels
    // give (10 + 7) / 8 = 2. The width is widened to 64 bits first so that the product does not
    // overflow 32 bits.
    if (bits < 8) return (std::uint64_t{width} * samples * bits + 7) / 8;
    return std::uint64_t{width} * samples * (bits / 8);
}

namespace {

// A hash of position, sample and seed that relies on unsigned wraparound. Changing a constant
// changes the pixels Pattern makes.
std::uint32_t Mix(std::uint32_t x, std::uint32_t y, std::uint32_t s, std::uint32_t seed) {
    std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ (s + 1) * 0xC2B2AE3Du ^ seed * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// Goes by the sample count alone, so Pattern also fills the fourth sample of CMYK pixels with
// alpha-style values.
bool HasAlpha(const Pixels& p) { return p.samples == 2 || p.samples == 4; }

}  // namespace

Pixels Pattern(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t samples,
               std::uint32_t seed) {
    Pixels p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    p.samples = samples;
    // Starting from zero matters at 1 bit, where the loop only sets bits and never clears them.
    p.data.assign(p.RowBytes() * height, 0);
    const bool alpha = HasAlpha(p);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = p.Row(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t s = 0; s < samples; ++s) {
                // The linear part gives steps along x, y and sample; the hash changes only its low
                // six bits, so the pattern is irregular without losing those steps.
                std::uint32_t v = (x * 37 + y * 101 + s * 53 + seed * 11) ^ (Mix(x, y, s, seed) & 0x3F);
                if (alpha && s == samples - 1) {
                    // Transparent, opaque and partial alpha all occur.
                    const std::uint32_t k = (x + y) % 4;
                    // Partial values run from 0x4000 to 0xBFFF, so they never meet 0 or full.
                    // Shifted down for 8 bits they run from 0x40 to 0xBF.
                    v = k == 0 ? 0 : k == 1 ? 0xFFFF : 0x4000 + (Mix(x, y, 9, seed) & 0x7FFF);
                    if (bits == 8) v = k == 0 ? 0 : k == 1 ? 0xFF : v >> 8;
                } else if (bits == 16) {
                    // For v below 256, times 257 alone would give two equal bytes and hide a byte
                    // swap; the added hash breaks that up.
                    v = (v * 257 + Mix(x, y, s, seed)) & 0xFFFF;
                }
                if (bits == 1) {
                    // One-bit pixels come straight from the hash and ignore v. Pixel 10 lands in
                    // byte 1 under mask 0x80 >> 2 = 0x20.
                    if (Mix(x, y, s, seed) & 1) row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
                } else if (bits == 8) {
                    row[x * samples + s] = static_cast<std::uint8_t>(v);
                } else {
                    // Written byte by byte, low byte first, so the layout does not depend on the
                    // machine's byte order.
                    row[2 * (x * samples + s)] = static_cast<std::uint8_t>(v);
                    row[2 * (x * samples + s) + 1] = static_cast<std::uint8_t>(v >> 8);
                }
            }
        }
    }
    return p;
}

Pixels Solid(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t samples,
             std::uint32_t value) {
    Pixels p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    p.samples = samples;
    p.data.assign(p.RowBytes() * height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = p.Row(y);
        // Samples are all alike, so the row is filled as one run of width x samples without
        // telling pixels apart.
        for (std::uint32_t i = 0; i < width * samples; ++i) {
            if (bits == 1) {
                if (value >= 128) row[i >> 3] |= static_cast<std::uint8_t>(0x80 >> (i & 7));
            } else if (bits == 8) {
                row[i] = static_cast<std::uint8_t>(value);
            } else {
                // Times 257 scales 8 bits to 16 with 255 reaching 65535; 200 becomes 51400, which
                // is 0xC8C8.
                row[2 * i] = static_cast<std::uint8_t>(value * 257);
                row[2 * i + 1] = static_cast<std::uint8_t>((value * 257) >> 8);
            }
        }
    }
    return p;
}

// Values wrap modulo 256: index 10 gives 73, 225 and 390 - 256 = 134. The multipliers are odd, so
// within each channel the 256 indexes give 256 different values.
void PaletteEntry(std::uint32_t index, std::uint8_t rgb[3]) {
    rgb[0] = static_cast<std::uint8_t>(index * 7 + 3);
    rgb[1] = static_cast<std::uint8_t>(255 - index * 3);
    rgb[2] = static_cast<std::uint8_t>(index * 29 + 100);
}

// ---- Profiles ------------------------------------------------------------------------

namespace {

// Takes over the profile and closes it on every path, so callers must not use it afterwards. A
// null profile or a failed size query gives an empty vector.
std::vector<std::uint8_t> Save(cmsHPROFILE profile) {
    std::vector<std::uint8_t> bytes;
    cmsUInt32Number size = 0;
    // The first call, with a null buffer, only reports the size needed; the second fills the
    // buffer.
    if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        cmsSaveProfileToMem(profile, bytes.data(), &size);
    }
    if (profile != nullptr) cmsCloseProfile(profile);
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> SrgbIcc() { return Save(cmsCreate_sRGBProfile()); }

std::vector<std::uint8_t> GreyIcc() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
    std::vector<std::uint8_t> bytes = Save(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return bytes;
}

namespace {

// CMYK to Lab through the plain inversion, with red and blue exchanged: a
// reader that honours the profile gives colours the plain inversion does not.
int SampleCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
    // Full cyan alone gives (1, 1, 0), which is yellow, where the plain inversion would give (0,
    // 1, 1).
    const double rgb[3] = {(1 - y) * (1 - k), (1 - m) * (1 - k), (1 - c) * (1 - k)};
    cmsCIELab lab;
    // cargo is the transform made in CmykIcc; it must take RGB doubles and deliver Lab doubles to
    // match these buffers.
    cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    // Zero would tell Little CMS to stop sampling the table.
    return 1;
}

}  // namespace

std::vector<std::uint8_t> CmykIcc() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    // Set before the tags are written, because the version decides the form in which Little CMS
    // stores the table.
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
    // Nine grid points on each of four inks make 9^4 = 6561 nodes with three Lab values each.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    // Fills the whole table now, calling SampleCmyk for each node, so toLab must be alive here but
    // is no longer needed once the table is made.
    cmsStageSampleCLut16bit(clut, SampleCmyk, toLab, 0);
    // Identity curves around the table: the stored form is A curves, table, B curves.
    cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    // The pipeline owns the inserted stages, so clut is not freed separately; cmsPipelineFree
    // releases it.
    cmsPipelineInsertStage(pipeline, cmsAT_END, clut);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    // Writing a tag stores a copy, which is why the pipeline and the text can be freed before the
    // profile is saved.
    cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", "Fixture CMYK");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    cmsPipelineFree(pipeline);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return Save(profile);
}

// Overwrites the 72 bytes that follow the 128-byte ICC header, starting with the tag count, and
// leaves the length unchanged.
std::vector<std::uint8_t> BrokenIcc() {
    std::vector<std::uint8_t> bytes = SrgbIcc();
    // Keep the size field and signature, wreck the tag table.
    for (std::size_t i = 128; i < bytes.size() && i < 200; ++i) bytes[i] = 0xFF;
    return bytes;
}

// ---- Files -------------------------------------------------------------------------------

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces existing contents. If the file cannot be opened, the write does nothing and the result
// is false.
bool WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool Truncate(const std::filesystem::path& path, std::uint64_t size) {
    std::error_code ec;
    // The error_code form reports a missing file as false instead of throwing. A size beyond the
    // current length extends the file with zeros.
    std::filesystem::resize_file(path, size, ec);
    return !ec;
}

}  // namespace imagefixtures
