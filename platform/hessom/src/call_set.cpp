// The C call set: each function forwards to the installed engine.
#include <atomic>
#include <mutex>

#include "hessom/engine.h"

namespace hessom {
namespace {

std::atomic<Engine*> g_installed{nullptr};

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& Sink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

}  // namespace

Engine& InstalledEngine() {
    Engine* e = g_installed.load(std::memory_order_acquire);
    return e != nullptr ? *e : RealEngine();
}

ScopedEngine::ScopedEngine(Engine& engine) : previous_(g_installed.exchange(&engine, std::memory_order_acq_rel)) {}
ScopedEngine::~ScopedEngine() { g_installed.store(previous_, std::memory_order_release); }

void SetDebugSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(SinkMutex());
    Sink() = std::move(sink);
}

void DebugLine(const std::string& line) {
    std::lock_guard lock(SinkMutex());
    if (Sink()) Sink()(line);
}

std::uint64_t PackedLineBytes(std::int32_t type, std::int32_t width) {
    if (width < 0) return 0;
    const auto w = static_cast<std::uint64_t>(width);
    switch (type) {
        case PATIMG_TYPE_BW:
            return (w + 7) / 8;
        case PATIMG_TYPE_GRAY:
            return w;
        case PATIMG_TYPE_COLOR:
            return w * 3;
        default:
            return 0;
    }
}

bool IsValidPatImg(const PATIMG* image) {
    if (image == nullptr || image->buffer == nullptr) return false;
    if (image->width < 1 || image->height < 1) return false;
    if (image->xResolution < 1 || image->yResolution < 1) return false;
    const std::uint64_t packed = PackedLineBytes(image->type, image->width);
    return packed != 0 && image->bytesPerLine >= packed;
}

}  // namespace hessom

using hessom::InstalledEngine;

HESSOM_API int HessomC_exmodeset(int kind, std::uint32_t mode, std::uint32_t sub) {
    return InstalledEngine().exmodeset(kind, mode, sub);
}
HESSOM_API int HessomC_exopen(const char* path, std::uint32_t options, std::uint32_t fourth) {
    return InstalledEngine().exopen(path, options, fourth);
}
HESSOM_API int HessomC_exclose(unsigned long* out) { return InstalledEngine().exclose(out); }
HESSOM_API int HessomC_addimage(const char* jpegPath) { return InstalledEngine().addimage(jpegPath); }
HESSOM_API int HessomC_spmake(const PATIMG* image, const PATIMG_RECT* rect) {
    return InstalledEngine().spmake(image, rect);
}
HESSOM_API int HessomC_submodeset(int kind, const void* record) { return InstalledEngine().submodeset(kind, record); }
HESSOM_API int HessomC_changepath(const char* folder) { return InstalledEngine().changepath(folder); }
HESSOM_API int HessomC_changeoption(std::uint32_t options) { return InstalledEngine().changeoption(options); }
HESSOM_API int HessomC_PDFthumbnail(const std::uint8_t* jpeg, std::uint32_t size, std::uint32_t width,
                                    std::uint32_t height, HESSOMPDFTHUM_IMGTYPE type, int last) {
    return InstalledEngine().PDFthumbnail(jpeg, size, width, height, type, last);
}
HESSOM_API int HessomC_setHESSOMTYPE(int value) { return InstalledEngine().setHESSOMTYPE(value); }
HESSOM_API int HessomC_PDFpassword(const char* user, const char* owner) {
    return InstalledEngine().PDFpassword(user, owner);
}
HESSOM_API int HessomF_spJPEGdecode(const char* path, unsigned long mode, PATIMG* out) {
    return InstalledEngine().spJPEGdecode(path, mode, out);
}
HESSOM_API int HessomF_spcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle) {
    return InstalledEngine().spcorrect(src, dst, direction, angle);
}
HESSOM_API int HessomF_spfreeimage(PATIMG* image) { return InstalledEngine().spfreeimage(image); }
HESSOM_API int HessomD_spdetect(const PATIMG* image, int* direction, double* angle) {
    return InstalledEngine().spdetect(image, direction, angle);
}
