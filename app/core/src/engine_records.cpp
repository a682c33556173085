/*
 * Wraps the engine's records in objects that allocate in the constructor and free in the
 * destructor. A failed allocation leaves a null pointer, which callers must test before passing
 * the record on. ImagePropertyOf translates page values into the engine's property structure.
 */
#include "core/engine_records.h"

#include "foundation/wstring.h"
#include "orb_ids.h"

namespace core {

XformRecord::XformRecord() {
    if (NEW_SM_XFORM_INFO(&p_) != 0) p_ = nullptr;
}
XformRecord::~XformRecord() { reset(); }
// May be called early and more than once: the pointer is cleared, so the destructor does not free
// it again.
void XformRecord::reset() {
    if (p_ != nullptr) DELETE_SM_XFORM_INFO(&p_);
    p_ = nullptr;
}

ImageRecord::ImageRecord(const std::string& in, const std::string& out, const SM_ImageProperty_Struct* property) {
    const foundation::WString inPath = foundation::WString::fromUtf8Lossless(in);
    const foundation::WString outPath = foundation::WString::fromUtf8Lossless(out);
    if (NEW_SM_IMAGE_INFO_PARAM(&p_, property, &inPath, &outPath) != 0) p_ = nullptr;
}
ImageRecord::~ImageRecord() {
    if (p_ != nullptr) DELETE_SM_IMAGE_INFO(&p_);
}

OptionRecord::OptionRecord(int rotation, bool autoImageProcess) {
    if (NEW_SM_OPTION_INFO(&p_) != 0) {
        p_ = nullptr;
        return;
    }
    p_->SetRotation(static_cast<short>(rotation));
    p_->SetAutoImageProcess(static_cast<unsigned short>(autoImageProcess ? ids::value::kOn : ids::value::kOff));
}
OptionRecord::~OptionRecord() {
    if (p_ != nullptr) DELETE_SM_OPTION_INFO(&p_);
}

// The total depth is split into bits and samples: 48 becomes 16 bits in 3 samples, 32 becomes 8
// bits in 4. Any depth not listed, including 0, is taken as 24-bit colour.
SM_ImageProperty_Struct ImagePropertyOf(int fileDepth, int width, int height, int resolution) {
    SM_ImageProperty_Struct p{};
    switch (fileDepth) {
        case 1:
            p.bitsPerSample = 1, p.samplesPerPixel = 1;
            break;
        case 8:
            p.bitsPerSample = 8, p.samplesPerPixel = 1;
            break;
        case 16:
            p.bitsPerSample = 16, p.samplesPerPixel = 1;
            break;
        case 32:
            p.bitsPerSample = 8, p.samplesPerPixel = 4;
            break;
        case 48:
            p.bitsPerSample = 16, p.samplesPerPixel = 3;
            break;
        default:
            p.bitsPerSample = 8, p.samplesPerPixel = 3;
            break;
    }
    // Negative values become 0; cast directly, -1 would turn into 4294967295.
    p.width = width > 0 ? static_cast<uint32_t>(width) : 0;
    p.height = height > 0 ? static_cast<uint32_t>(height) : 0;
    p.xResolution = p.yResolution = resolution > 0 ? resolution : 0;
    return p;
}

}  // namespace core
