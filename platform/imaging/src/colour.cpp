// Colour profiles and transforms on Little CMS. One process-wide context whose
// log handler drops every message, so that nothing reaches stderr.
#include "imaging/colour.h"

#include <lcms2.h>

#include <bit>

namespace imaging {

namespace {

// Embedded profiles above this size are not carried.
constexpr std::size_t kMaxProfileBytes = std::size_t{4} << 20;

void SilentLog(cmsContext, cmsUInt32Number, const char*) {}

// The context is made on the first call; the language guarantees that one thread runs the
// initialiser while others wait. It is never deleted, so profiles and transforms made from it can
// live until the process ends.
cmsContext Context() {
    static cmsContext context = [] {
        cmsContext c = cmsCreateContext(nullptr, nullptr);
        cmsSetLogErrorHandlerTHR(c, SilentLog);
        return c;
    }();
    return context;
}

// Owns one Little CMS profile handle and closes it at the end of the scope. A null handle is
// allowed, so the result of a failed open or create can be wrapped first and tested afterwards.
// Copying is deleted because two owners would close the same handle twice.
struct Profile {
    cmsHPROFILE handle = nullptr;
    explicit Profile(cmsHPROFILE h) : handle(h) {}
    ~Profile() {
        if (handle != nullptr) cmsCloseProfile(handle);
    }
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
};

// Serialises in two passes: the first call has no buffer and only reports the size, the second
// fills a buffer of that size. A null profile or a failure in either pass gives an empty vector,
// so callers test for emptiness.
std::vector<std::uint8_t> SaveProfile(cmsHPROFILE profile) {
    std::vector<std::uint8_t> bytes;
    cmsUInt32Number size = 0;
    if (profile == nullptr || !cmsSaveProfileToMem(profile, nullptr, &size) || size == 0) return bytes;
    bytes.resize(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    return bytes;
}

// Returns null for an empty or oversized profile as well as for bytes the library refuses. The
// size check also keeps the cast to the library's 32-bit count from cutting anything off. The
// caller closes the handle, here by wrapping it in Profile.
cmsHPROFILE OpenProfile(const std::vector<std::uint8_t>& icc) {
    if (icc.empty() || icc.size() > kMaxProfileBytes) return nullptr;
    return cmsOpenProfileFromMemTHR(Context(), icc.data(), static_cast<cmsUInt32Number>(icc.size()));
}

cmsColorSpaceSignature SignatureOf(ProfileColour colour) {
    switch (colour) {
        case ProfileColour::Grey:
            return cmsSigGrayData;
        case ProfileColour::Rgb:
            return cmsSigRgbData;
        case ProfileColour::Cmyk:
            return cmsSigCmykData;
    }
    return cmsSigRgbData;
}

cmsUInt32Number FormatterOf(ProfileColour colour) {
    switch (colour) {
        case ProfileColour::Grey:
            return TYPE_GRAY_8;
        case ProfileColour::Rgb:
            return TYPE_RGB_8;
        case ProfileColour::Cmyk:
            return TYPE_CMYK_8;
    }
    return TYPE_RGB_8;
}

// Little CMS reads 16-bit samples in the host's order unless the format asks for a swap. Choosing
// the swapped format on a big-endian host means that 16-bit grey rows are little-endian in memory
// on either kind of machine.
constexpr cmsUInt32Number kGrey16 = std::endian::native == std::endian::little ? TYPE_GRAY_16 : TYPE_GRAY_16_SE;

}  // namespace

struct ColourTransform::Impl {
    cmsHTRANSFORM transform = nullptr;  // null: the plain CMYK inversion
    bool inverted = false;
    ~Impl() {
        if (transform != nullptr) cmsDeleteTransform(transform);
    }
};

const std::vector<std::uint8_t>& SrgbProfile() {
    static const std::vector<std::uint8_t> bytes = [] {
        Profile profile(cmsCreate_sRGBProfileTHR(Context()));
        return SaveProfile(profile.handle);
    }();
    return bytes;
}

// Built once and then shared. If any step before the save fails, the profile stays null and the
// cached result is an empty vector; a failure to set the description alone still yields a usable
// profile.
const std::vector<std::uint8_t>& GreyGamma22Profile() {
    static const std::vector<std::uint8_t> bytes = [] {
        cmsToneCurve* curve = cmsBuildGamma(Context(), 2.2);
        Profile profile(curve != nullptr ? cmsCreateGrayProfileTHR(Context(), cmsD50_xyY(), curve) : nullptr);
        // Creating the profile stores a duplicate of the curve, so the curve is still ours to
        // free, whether or not the profile was made. The same holds for the description text
        // below.
        if (curve != nullptr) cmsFreeToneCurve(curve);
        if (profile.handle != nullptr) {
            cmsMLU* text = cmsMLUalloc(Context(), 1);
            if (text != nullptr) {
                cmsMLUsetASCII(text, "en", "US", "Grey Gamma 2.2");
                cmsWriteTag(profile.handle, cmsSigProfileDescriptionTag, text);
                cmsMLUfree(text);
            }
        }
        return SaveProfile(profile.handle);
    }();
    return bytes;
}

// Accepts a profile only if it opens, has the colour space asked for, belongs to a class that
// describes a device or colour space, and can really drive a transform. The trial transform is
// built and deleted without converting a pixel.
bool IsValidProfile(const std::vector<std::uint8_t>& icc, ProfileColour colour) {
    Profile profile(OpenProfile(icc));
    if (profile.handle == nullptr) return false;
    if (cmsGetColorSpace(profile.handle) != SignatureOf(colour)) return false;
    // Device links, abstract and named-colour profiles stop here even when their colour space
    // matches, since they do not describe how a plain row of samples looks.
    const cmsProfileClassSignature kind = cmsGetDeviceClass(profile.handle);
    if (kind != cmsSigInputClass && kind != cmsSigDisplayClass && kind != cmsSigOutputClass &&
        kind != cmsSigColorSpaceClass) {
        return false;
    }
    // A profile that cannot take part in a transform to Lab is of no use to a reader.
    Profile lab(cmsCreateLab4ProfileTHR(Context(), nullptr));
    if (lab.handle == nullptr) return false;
    cmsHTRANSFORM t = cmsCreateTransformTHR(Context(), profile.handle, FormatterOf(colour), lab.handle, TYPE_Lab_DBL,
                                            INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
    if (t == nullptr) return false;
    cmsDeleteTransform(t);
    return true;
}

ColourTransform::ColourTransform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ColourTransform::~ColourTransform() = default;

// Never returns null. When the profile is missing, invalid or unusable, the transform stays null
// and Apply falls back to arithmetic. The inversion goes into the input format for Little CMS and
// into the flag for the fallback, so both paths read the samples the same way.
std::unique_ptr<ColourTransform> ColourTransform::CmykToRgb(const std::vector<std::uint8_t>& icc, bool inverted) {
    auto impl = std::make_unique<Impl>();
    impl->inverted = inverted;
    if (IsValidProfile(icc, ProfileColour::Cmyk)) {
        Profile source(OpenProfile(icc));
        Profile srgb(cmsCreate_sRGBProfileTHR(Context()));
        if (source.handle != nullptr && srgb.handle != nullptr) {
            impl->transform = cmsCreateTransformTHR(Context(), source.handle, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8,
                                                    srgb.handle, TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
        }
    }
    return std::unique_ptr<ColourTransform>(new ColourTransform(std::move(impl)));
}

// Unlike CmykToRgb this returns null on failure. Apply's fallback reads four samples a pixel, so a
// grey converter without a transform must not exist. Input and output share one format, which
// keeps the sample depth and row size unchanged.
std::unique_ptr<ColourTransform> ColourTransform::GreyToGamma22(const std::vector<std::uint8_t>& icc,
                                                                std::uint32_t bitsPerSample) {
    if (bitsPerSample != 8 && bitsPerSample != 16) return nullptr;
    if (!IsValidProfile(icc, ProfileColour::Grey)) return nullptr;
    Profile source(OpenProfile(icc));
    Profile target(OpenProfile(GreyGamma22Profile()));
    if (source.handle == nullptr || target.handle == nullptr) return nullptr;
    const cmsUInt32Number format = bitsPerSample == 8 ? TYPE_GRAY_8 : kGrey16;
    auto impl = std::make_unique<Impl>();
    impl->transform =
        cmsCreateTransformTHR(Context(), source.handle, format, target.handle, format, INTENT_RELATIVE_COLORIMETRIC,
                              cmsFLAGS_NOCACHE | cmsFLAGS_BLACKPOINTCOMPENSATION);
    if (impl->transform == nullptr) return nullptr;
    return std::unique_ptr<ColourTransform>(new ColourTransform(std::move(impl)));
}

// Converts one row of width pixels, not bytes. With a CMYK source the row takes 4 * width bytes in
// and 3 * width bytes out.
void ColourTransform::Apply(const std::uint8_t* source, std::uint8_t* destination, std::size_t width) const {
    if (impl_->transform != nullptr) {
        cmsDoTransform(impl_->transform, source, destination, static_cast<cmsUInt32Number>(width));
        return;
    }
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* s = source + 4 * x;
        std::uint32_t c = s[0], m = s[1], y = s[2], k = s[3];
        if (impl_->inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        // Each channel is the light left by its ink times the light left by black. With c = 51 and
        // k = 51 this is 204 * 204 / 255, which the integer division cuts to 163; no ink gives 255
        // and full black gives 0. The product is at most 255 * 255, so the result fits a byte.
        destination[3 * x] = static_cast<std::uint8_t>((255 - c) * (255 - k) / 255);
        destination[3 * x + 1] = static_cast<std::uint8_t>((255 - m) * (255 - k) / 255);
        destination[3 * x + 2] = static_cast<std::uint8_t>((255 - y) * (255 - k) / 255);
    }
}

}  // namespace imaging
