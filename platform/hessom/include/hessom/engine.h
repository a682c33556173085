// The engine behind the C call set of hessom.h. The real engine is installed by
// default; a test installs another (the recording fake) with ScopedEngine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hessom/hessom.h"

// A page made ready for the open document (see HessomC_spprepare); each engine
// keeps its own kind of record behind it.
struct HessomPreparedPage {
    virtual ~HessomPreparedPage() = default;
};

namespace hessom {

class Engine {
  public:
    virtual ~Engine() = default;
    virtual int exmodeset(int kind, std::uint32_t mode, std::uint32_t sub) = 0;
    virtual int exopen(const char* path, std::uint32_t options, std::uint32_t fourth) = 0;
    virtual int exclose(unsigned long* out) = 0;
    virtual int addimage(const char* jpegPath) = 0;
    virtual int spmake(const PATIMG* image, const PATIMG_RECT* rect) = 0;
    virtual int submodeset(int kind, const void* record) = 0;
    virtual int changepath(const char* folder) = 0;
    virtual int changeoption(std::uint32_t options) = 0;
    virtual int PDFthumbnail(const std::uint8_t* jpeg, std::uint32_t size, std::uint32_t width, std::uint32_t height,
                             HESSOMPDFTHUM_IMGTYPE type, int last) = 0;
    virtual int setHESSOMTYPE(int value) = 0;
    virtual int PDFpassword(const char* user, const char* owner) = 0;
    virtual int spJPEGdecode(const char* path, unsigned long mode, PATIMG* out) = 0;
    virtual int spcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle) = 0;
    virtual int spfreeimage(PATIMG* image) = 0;
    virtual int spdetect(const PATIMG* image, int* direction, double* angle) = 0;

    // A page's work apart from the document, then its addition in page order.
    // By default the page is only remembered, and spcommit sets its options
    // and adds it with addimage or spmake; the image and file must stay as
    // they are until then.
    virtual int spprepare(const PATIMG* image, const char* jpegPath, std::uint32_t options, HessomPreparedPage** out);
    virtual int spcommit(HessomPreparedPage* page);
    virtual void spdiscard(HessomPreparedPage* page);
};

// The process's real engine (made on first use, never freed).
Engine& RealEngine();
// The engine the C calls reach now.
Engine& InstalledEngine();

// Installs an engine for its lifetime and puts the previous one back after.
class ScopedEngine {
  public:
    explicit ScopedEngine(Engine& engine);
    ~ScopedEngine();
    ScopedEngine(const ScopedEngine&) = delete;
    ScopedEngine& operator=(const ScopedEngine&) = delete;

  private:
    Engine* previous_;
};

// Where the engine's debug lines go (the save module points it at the debug
// log). An empty sink drops them. Passwords are never logged.
void SetDebugSink(std::function<void(const std::string&)> sink);
void DebugLine(const std::string& line);

// Checks a page record: width and height at least 1, a known type, bytes per
// line at least the packed length, a buffer, resolutions at least 1.
bool IsValidPatImg(const PATIMG* image);
// Bytes of one packed line of the type, 0 for an unknown type.
std::uint64_t PackedLineBytes(std::int32_t type, std::int32_t width);

}  // namespace hessom
