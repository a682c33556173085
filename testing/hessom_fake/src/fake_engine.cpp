/*
 * Stands in for the real engine by logging calls and keeping just enough document and image state
 * to answer them. An engine call first builds a FakeCall and passes it to Record, which logs it
 * and picks the scripted result; a negative result ends the image calls early and keeps the
 * document calls from opening a document or counting a page. Opening, through exopen or the OCR
 * output record, sets the path and resets the page count, adding pages raises it, and exclose
 * writes the file. Buffers go out through Allocate and come back through spfreeimage. One
 * non-recursive mutex guards the state, and Record and Allocate take it themselves, so callers
 * must not hold it.
 */
#include "hessom/fake_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "hessom/jpeg_probe.h"

namespace hessom {
namespace {

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

FakeCall Named(const char* name) {
    FakeCall c;
    c.name = name;
    return c;
}

// Pushes to both vectors together so that texts[i] and nullTexts[i] describe the same argument; a
// null and an empty string give the same text and differ only in the flag.
void AddText(FakeCall& call, const char* s) {
    call.texts.push_back(Text(s));
    call.nullTexts.push_back(s == nullptr);
}

}  // namespace

FakeEngine::FakeEngine() = default;

FakeEngine::~FakeEngine() {
    // Buffers still in the set belong to the fake, so images obtained from it must not be used
    // after it is destroyed.
    for (unsigned char* b : buffers_) std::free(b);
}

void FakeEngine::SetResult(const std::string& name, int code) {
    std::lock_guard lock(mutex_);
    if (code == 0) {
        results_.erase(name);
    } else {
        results_[name] = code;
    }
}

// Entries stay in place after they are used, and a code of 0 does not force success: Record then
// falls back to the result set for the name as a whole.
void FakeEngine::SetResultAt(const std::string& name, int nth, int code) {
    std::lock_guard lock(mutex_);
    // seen_ turns the relative position into an absolute call index. After three exopen calls, nth
    // 1 is stored under index 4, which is the second exopen from now.
    resultsAt_[name][seen_[name] + nth] = code;
}

void FakeEngine::SetDetection(int direction, double angle) {
    std::lock_guard lock(mutex_);
    direction_ = direction;
    angle_ = angle;
}

void FakeEngine::SetDecoded(std::int32_t width, std::int32_t height, std::int32_t xRes, std::int32_t yRes,
                            std::int32_t type) {
    std::lock_guard lock(mutex_);
    PATIMG p{};
    p.width = width;
    p.height = height;
    p.xResolution = xRes;
    p.yResolution = yRes;
    p.type = type;
    // The line size is derived from type and width, since spJPEGdecode multiplies it by the height
    // to size the buffer.
    p.bytesPerLine = static_cast<std::uint32_t>(PackedLineBytes(type, width));
    decoded_ = p;
}

void FakeEngine::SetEmptyOutput(bool empty) {
    std::lock_guard lock(mutex_);
    emptyOutput_ = empty;
}

std::vector<FakeCall> FakeEngine::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeCall> FakeEngine::CallsNamed(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<FakeCall> out;
    for (const FakeCall& c : calls_) {
        if (c.name == name) out.push_back(c);
    }
    return out;
}

std::vector<std::string> FakeEngine::Names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(calls_.size());
    for (const FakeCall& c : calls_) out.push_back(c.name);
    return out;
}

void FakeEngine::Clear() {
    std::lock_guard lock(mutex_);
    // Only the log is emptied. Scripts, call counters, the open document and live buffers carry
    // on, so positions given to SetResultAt earlier keep their meaning.
    calls_.clear();
}

std::size_t FakeEngine::LiveBuffers() const {
    std::lock_guard lock(mutex_);
    return buffers_.size();
}

int FakeEngine::OpenPages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}

// Takes the lock itself and releases it on return, so callers update further state under a second
// lock.
int FakeEngine::Record(FakeCall call) {
    std::lock_guard lock(mutex_);
    // The counter moves on for failing calls too; the index is the value before the increment, so
    // the first call of a name is 0.
    const int index = seen_[call.name]++;
    int result = 0;
    if (auto at = resultsAt_.find(call.name); at != resultsAt_.end()) {
        if (auto it = at->second.find(index); it != at->second.end()) result = it->second;
    }
    // A result for this exact call wins over the one for the name; the latter is consulted only
    // when the former is absent or 0.
    if (result == 0) {
        if (auto it = results_.find(call.name); it != results_.end()) result = it->second;
    }
    calls_.push_back(std::move(call));
    return result;
}

unsigned char* FakeEngine::Allocate(std::size_t bytes) {
    // calloc may return null for zero bytes, which callers would take for lack of memory, so at
    // least one byte is requested. The zero fill gives images defined contents.
    auto* b = static_cast<unsigned char*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
    if (b != nullptr) {
        std::lock_guard lock(mutex_);
        buffers_.insert(b);
    }
    return b;
}

int FakeEngine::exmodeset(int kind, std::uint32_t mode, std::uint32_t sub) {
    FakeCall c = Named("exmodeset");
    c.ints = {kind, mode, sub};
    return Record(std::move(c));
}

int FakeEngine::exopen(const char* path, std::uint32_t options, std::uint32_t fourth) {
    FakeCall c = Named("exopen");
    c.ints = {options, fourth};
    AddText(c, path);
    const int r = Record(std::move(c));
    // Any result from 0 up counts as success. A failed open leaves the path, open flag and page
    // count of an earlier document as they were.
    if (r >= 0 && path != nullptr) {
        std::lock_guard lock(mutex_);
        documentPath_ = path;
        documentOpen_ = true;
        pages_ = 0;
    }
    return r;
}

int FakeEngine::exclose(unsigned long* out) {
    const int r = Record(Named("exclose"));
    std::lock_guard lock(mutex_);
    // A document without pages leaves no file at all, while SetEmptyOutput gives a file of zero
    // bytes, because the stream is opened with truncation but nothing is written.
    if (r >= 0 && documentOpen_ && pages_ > 0) {
        std::ofstream f(documentPath_, std::ios::binary | std::ios::trunc);
        if (!emptyOutput_) f << "%PDF-1.7 fake document of " << pages_ << " pages\n";
    }
    // The document counts as closed even when the scripted result is a failure, so a second
    // exclose writes nothing.
    documentOpen_ = false;
    pages_ = 0;
    if (out != nullptr) *out = 0;
    return r;
}

int FakeEngine::addimage(const char* jpegPath) {
    FakeCall c = Named("addimage");
    AddText(c, jpegPath);
    const int r = Record(std::move(c));
    if (r >= 0) {
        std::lock_guard lock(mutex_);
        ++pages_;
    }
    return r;
}

int FakeEngine::spmake(const PATIMG* image, const PATIMG_RECT* rect) {
    FakeCall c = Named("spmake");
    // Copies the fields, not the pixels. The buffer pointer in the log may already be freed when a
    // test reads it, so it serves for comparison only.
    if (image != nullptr) c.image = *image;
    c.rectGiven = rect != nullptr;
    const int r = Record(std::move(c));
    if (r >= 0) {
        std::lock_guard lock(mutex_);
        ++pages_;
    }
    return r;
}

int FakeEngine::submodeset(int kind, const void* record) {
    FakeCall c = Named("submodeset");
    c.ints = {kind};
    if (record != nullptr) {
        std::memcpy(&c.word, record, sizeof c.word);
        if (kind == HESSOM_SUBMODE_DOCINFO) {
            const auto* r = static_cast<const HessomDocInfoRecord*>(record);
            AddText(c, r->creator);
            AddText(c, r->producer);
        } else if (kind == HESSOM_SUBMODE_OCROUTPUT) {
            const auto* r = static_cast<const HessomOcrOutputRecord*>(record);
            c.word = r->header;
            AddText(c, r->path);
        }
    }
    const int r = Record(std::move(c));
    // This record opens a document just as exopen does, so pages added next are counted for its
    // path and exclose writes there.
    if (r >= 0 && kind == HESSOM_SUBMODE_OCROUTPUT && record != nullptr) {
        const auto* rec = static_cast<const HessomOcrOutputRecord*>(record);
        std::lock_guard lock(mutex_);
        documentPath_ = Text(rec->path);
        documentOpen_ = true;
        pages_ = 0;
    }
    return r;
}

int FakeEngine::changepath(const char* folder) {
    FakeCall c = Named("changepath");
    AddText(c, folder);
    return Record(std::move(c));
}

int FakeEngine::changeoption(std::uint32_t options) {
    FakeCall c = Named("changeoption");
    c.ints = {options};
    return Record(std::move(c));
}

int FakeEngine::PDFthumbnail(const std::uint8_t* jpeg, std::uint32_t size, std::uint32_t width, std::uint32_t height,
                             HESSOMPDFTHUM_IMGTYPE type, int last) {
    FakeCall c = Named("PDFthumbnail");
    c.ints = {size, width, height, type, last};
    // A null jpeg gives 0 here while ints still holds the size passed, so a test can tell the two
    // apart.
    c.bytes = jpeg != nullptr ? size : 0;
    return Record(std::move(c));
}

int FakeEngine::setHESSOMTYPE(int value) {
    FakeCall c = Named("setHESSOMTYPE");
    c.ints = {value};
    return Record(std::move(c));
}

int FakeEngine::PDFpassword(const char* user, const char* owner) {
    FakeCall c = Named("PDFpassword");
    AddText(c, user);
    AddText(c, owner);
    return Record(std::move(c));
}

int FakeEngine::spJPEGdecode(const char* path, unsigned long mode, PATIMG* out) {
    FakeCall c = Named("spJPEGdecode");
    c.ints = {static_cast<std::int64_t>(mode)};
    AddText(c, path);
    const int r = Record(std::move(c));
    // A scripted failure is returned before the arguments are checked and leaves *out untouched.
    // The call is logged in either case.
    if (r < 0) return r;
    if (out == nullptr || path == nullptr) return HESSOM_E_ARGUMENT;
    PATIMG p{};
    std::optional<PATIMG> scripted;
    {
        // The scripted image is copied in its own scope because Allocate locks the same mutex
        // further down; holding it until then would deadlock.
        std::lock_guard lock(mutex_);
        scripted = decoded_;
    }
    if (scripted) {
        p = *scripted;
    } else {
        std::ifstream f(path, std::ios::binary);
        if (!f) return HESSOM_E_MISSING;
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        JpegInfo info;
        const int pr = ProbeJpeg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &info);
        if (pr < 0) return pr;
        p.width = info.width;
        p.height = info.height;
        // Adding 0.5 before the cast rounds to the nearest whole number, so 299.7 becomes 300
        // rather than 299.
        p.xResolution = static_cast<std::int32_t>(info.xDpi + 0.5);
        p.yResolution = static_cast<std::int32_t>(info.yDpi + 0.5);
        p.type = info.components == 1 ? PATIMG_TYPE_GRAY : PATIMG_TYPE_COLOR;
        p.bytesPerLine = static_cast<std::uint32_t>(PackedLineBytes(p.type, p.width));
    }
    // Only mode 0 hands out a buffer, which the caller returns through spfreeimage. Other modes
    // fill in the fields with a null buffer and add nothing to LiveBuffers.
    if (mode == 0) {
        p.buffer = Allocate(std::size_t{p.bytesPerLine} * static_cast<std::size_t>(p.height));
        if (p.buffer == nullptr) return HESSOM_E_MEMORY;
    } else {
        p.buffer = nullptr;
    }
    *out = p;
    return HESSOM_OK;
}

int FakeEngine::spcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle) {
    FakeCall c = Named("spcorrect");
    c.ints = {direction};
    c.angle = angle;
    if (src != nullptr) c.image = *src;
    const int r = Record(std::move(c));
    if (r < 0) return r;
    if (!IsValidPatImg(src) || dst == nullptr) return HESSOM_E_ARGUMENT;
    PATIMG p = *src;
    // A quarter turn swaps the sides together with their resolutions: 200 x 100 at 300 x 600
    // becomes 100 x 200 at 600 x 300. Other directions, and the angle, leave the size alone.
    if (direction == 90 || direction == 270) {
        p.width = src->height;
        p.height = src->width;
        p.xResolution = src->yResolution;
        p.yResolution = src->xResolution;
    }
    // Recomputed after the swap because the line size follows the new width. The new buffer is
    // zero filled; the source pixels are not turned, and the source keeps its own buffer.
    p.bytesPerLine = static_cast<std::uint32_t>(PackedLineBytes(p.type, p.width));
    p.buffer = Allocate(std::size_t{p.bytesPerLine} * static_cast<std::size_t>(p.height));
    if (p.buffer == nullptr) return HESSOM_E_MEMORY;
    *dst = p;
    return HESSOM_OK;
}

int FakeEngine::spfreeimage(PATIMG* image) {
    FakeCall c = Named("spfreeimage");
    if (image != nullptr) c.image = *image;
    const int r = Record(std::move(c));
    if (image == nullptr || image->buffer == nullptr) return r;
    std::lock_guard lock(mutex_);
    // Only pointers still in the set are freed, so a second free through a copied PATIMG or a
    // buffer from elsewhere does nothing. A scripted failure does not stop the release, which
    // keeps LiveBuffers accurate.
    if (buffers_.erase(image->buffer) != 0) {
        std::free(image->buffer);
        image->buffer = nullptr;
    }
    return r;
}

int FakeEngine::spdetect(const PATIMG* image, int* direction, double* angle) {
    FakeCall c = Named("spdetect");
    if (image != nullptr) c.image = *image;
    c.wantDirection = direction != nullptr;
    c.wantAngle = angle != nullptr;
    const int r = Record(std::move(c));
    // On a scripted failure neither output is written, so the caller's earlier values remain.
    if (r < 0) return r;
    std::lock_guard lock(mutex_);
    if (direction != nullptr) *direction = direction_;
    if (angle != nullptr) *angle = angle_;
    return HESSOM_OK;
}

}  // namespace hessom
