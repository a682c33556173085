// The C call set: each function forwards to the installed engine.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "hessom/engine.h"

namespace hessom {
namespace {

// Null means no override is in place, and InstalledEngine then falls back to RealEngine. The
// pointer is borrowed: nothing here deletes the engine it names.
std::atomic<Engine*> g_installed{nullptr};

// Function-local statics are built at first use, so a DebugLine that runs during another file's
// static initialisation still finds a constructed mutex and sink.
std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& Sink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

// The default prepared page: the request, replayed at the commit.
struct DeferredPage final : HessomPreparedPage {
    PATIMG image{};
    bool hasImage = false;
    // A copy of the caller's string, which may therefore go away once spprepare has returned.
    std::string jpegPath;
    std::uint32_t options = 0;
};

}  // namespace

// Does no page work: it only records the request for spcommit. On success the caller owns *out and
// ends it with exactly one spcommit or spdiscard.
int Engine::spprepare(const PATIMG* image, const char* jpegPath, std::uint32_t options, HessomPreparedPage** out) {
    if (out == nullptr) return HESSOM_E_ARGUMENT;
    *out = nullptr;
    // The two tests are equal when both sources are given and when neither is, so exactly one must
    // be present.
    if ((image == nullptr) == (jpegPath == nullptr)) return HESSOM_E_ARGUMENT;
    auto page = std::make_unique<DeferredPage>();
    if (image != nullptr) {
        // Copies the struct with its buffer pointer, not the pixels: the caller's buffer must stay
        // alive and unchanged until the commit.
        page->image = *image;
        page->hasImage = true;
    } else {
        page->jpegPath = jpegPath;
    }
    page->options = options;
    *out = page.release();
    return HESSOM_OK;
}

// Takes ownership at once, so the page is gone on every return, failures included, and must not be
// discarded afterwards.
int Engine::spcommit(HessomPreparedPage* page) {
    std::unique_ptr<HessomPreparedPage> owned(page);
    // Gives null for a null page and for a page type made by some other engine; both are refused.
    auto* deferred = dynamic_cast<DeferredPage*>(page);
    if (deferred == nullptr) return HESSOM_E_ARGUMENT;
    // The options must reach the engine before the page does. They are not put back afterwards.
    if (const int r = changeoption(deferred->options); r < 0) return r;
    return deferred->hasImage ? spmake(&deferred->image, nullptr) : addimage(deferred->jpegPath.c_str());
}

void Engine::spdiscard(HessomPreparedPage* page) { delete page; }

// The acquire load pairs with the release in ScopedEngine, so a thread that sees the pointer also
// sees the engine set up before it.
Engine& InstalledEngine() {
    Engine* e = g_installed.load(std::memory_order_acquire);
    return e != nullptr ? *e : RealEngine();
}

// Scopes nest by remembering the pointer they replace, so they must end in reverse order. With A
// and then B installed, ending B restores A; ending A first would let B put A back later.
ScopedEngine::ScopedEngine(Engine& engine) : previous_(g_installed.exchange(&engine, std::memory_order_acq_rel)) {}
ScopedEngine::~ScopedEngine() { g_installed.store(previous_, std::memory_order_release); }

void SetDebugSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(SinkMutex());
    Sink() = std::move(sink);
}

// The sink runs with the lock held, which keeps lines from several threads apart. A sink must not
// call DebugLine or SetDebugSink itself, since the mutex is not recursive.
void DebugLine(const std::string& line) {
    std::lock_guard lock(SinkMutex());
    if (Sink()) Sink()(line);
}

// A bilevel width of 10 needs (10 + 7) / 8 = 2 bytes, a colour one 30. The 64-bit result keeps
// width * 3 from overflowing; 0 stands for a negative width or unknown type.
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
    // Rows may be padded beyond the packed length but not shorter. That the buffer really holds
    // height rows cannot be checked here.
    return packed != 0 && image->bytesPerLine >= packed;
}

}  // namespace hessom

using hessom::InstalledEngine;

// The entry points look the engine up on each call, so a ScopedEngine takes effect from the next
// call on. Arguments pass through unchecked.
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
HESSOM_API int HessomC_spprepare(const PATIMG* image, const char* jpegPath, std::uint32_t options,
                                 HessomPreparedPage** out) {
    return InstalledEngine().spprepare(image, jpegPath, options, out);
}
HESSOM_API int HessomC_spcommit(HessomPreparedPage* page) { return InstalledEngine().spcommit(page); }
HESSOM_API void HessomC_spdiscard(HessomPreparedPage* page) { InstalledEngine().spdiscard(page); }
