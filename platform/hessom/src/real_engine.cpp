// The real engine: PDF documents on libqpdf, corrections on Leptonica, text
// layers and orientation on Tesseract. One open document and one set of
// options, under one mutex.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "codec.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "hessom/engine.h"
#include "hessom/jpeg_probe.h"
#include "image_ops.h"
#include "imaging/decoder.h"
#include "imaging/imaging.h"
#include "pdf_document.h"
#include "recognizer.h"

namespace fs = std::filesystem;

namespace hessom {
namespace {

constexpr std::uint64_t kMaxJpegFile = std::uint64_t{1} << 30;
constexpr std::size_t kMaxInfoText = 4096;
constexpr std::uint32_t kMaxThumbnailBytes = 16u << 20;
constexpr double kMinSkew = 0.0087266;  // half a degree, in radians
constexpr int kHighCompression = 2;     // exmodeset's kind for the smaller file

// The searchable and orientation features need a page within these limits.
bool WithinTextLimits(const PATIMG& p) {
    return p.xResolution >= 75 && p.xResolution <= 600 && p.yResolution >= 75 && p.yResolution <= 600 &&
           p.width <= 10200 && p.height <= 10200;
}

int RotateOf(std::uint32_t options) {
    switch (options & HESSOM_OPT_ROTATE_MASK) {
        case HESSOM_OPT_ROTATE_270:
            return 270;
        case HESSOM_OPT_ROTATE_180:
            return 180;
        case HESSOM_OPT_ROTATE_90:
            return 90;
        default:
            return 0;
    }
}

void Wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

std::string CreationDate() {
    const std::time_t t = std::chrono::system_clock::to_time_t(dispatch::wallNow());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "D:%Y%m%d%H%M%S+00'00'", &tm);
    return buf;
}

int ReadJpegFile(const char* path, std::string* bytes) {
    if (path == nullptr) return HESSOM_E_ARGUMENT;
    struct stat st {};
    if (::stat(path, &st) != 0) return HESSOM_E_MISSING;
    if (!S_ISREG(st.st_mode)) return HESSOM_E_MALFORMED;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxJpegFile) return HESSOM_E_MEMORY;
    std::ifstream f(path, std::ios::binary);
    if (!f) return HESSOM_E_MISSING;
    bytes->resize(static_cast<std::size_t>(st.st_size));
    if (!f.read(bytes->data(), st.st_size)) return HESSOM_E_MALFORMED;
    return HESSOM_OK;
}

std::int32_t WholeDpi(double dpi) { return static_cast<std::int32_t>(std::lround(dpi)); }

// A 64-bit fingerprint of n bytes: tells whether a buffer still holds what it
// held, without keeping a copy.
std::uint64_t Fingerprint(const unsigned char* p, std::size_t n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

std::uint64_t Fingerprint(const std::string& bytes) {
    return Fingerprint(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint64_t PixelFingerprint(const PATIMG& p) {
    return Fingerprint(p.buffer, std::size_t{p.bytesPerLine} * static_cast<std::size_t>(p.height));
}

// A decoded page remembers its file while its pixels stay as decoded, so that
// adding it embeds the file instead of encoding the pixels again.
struct DecodedFile {
    std::string path;
    std::uint64_t fileFingerprint = 0;
    std::uint64_t pixelFingerprint = 0;
    PATIMG fields{};  // as handed out
    double xDpi = 0, yDpi = 0;
};

// A page made ready for the document: its image stream, page size, turn and
// the text-only PDF of its text, grafted at the commit.
struct ReadyPage final : HessomPreparedPage {
    ImageStream stream;
    std::string data;
    double widthPt = 0, heightPt = 0;
    int rotate = 0;
    bool hasText = false;
    std::string textPdf;
};

// What a page's work reads: its option word, the compression kind and a
// recogniser of its own, so that pages can be worked on side by side.
struct PageWork {
    std::uint32_t options = 0;
    int kind = 0;
    Recognizer* recognizer = nullptr;
    std::filesystem::path scratch;  // the document's folder, for the encodings' files

    JpegQuality Quality() const { return kind == kHighCompression ? kHighCompressionJpeg : kNormalJpeg; }
};

// True when page is a decoded JPEG whose pixels and file are both as they
// were decoded (d); *file and *info then hold the file.
bool UnchangedDecodedFile(const PATIMG& page, const DecodedFile& d, std::string* file, JpegInfo* info) {
    if (page.width != d.fields.width || page.height != d.fields.height || page.type != d.fields.type ||
        page.bytesPerLine != d.fields.bytesPerLine || PixelFingerprint(page) != d.pixelFingerprint) {
        return false;
    }
    if (ReadJpegFile(d.path.c_str(), file) < 0 || Fingerprint(*file) != d.fileFingerprint) return false;
    return ProbeJpeg(reinterpret_cast<const std::uint8_t*>(file->data()), file->size(), info) == HESSOM_OK;
}

// Orientation first; the skew is then measured on the upright page.
int Detect(const PATIMG& page, Recognizer& recognizer, int* direction, double* angle) {
    int dir = 0;
    if (direction != nullptr && WithinTextLimits(page)) {
        if (const int r = recognizer.DetectOrientation(page, &dir); r < 0) return r;
        *direction = dir;
    }
    if (angle != nullptr) {
        OwnedImage turned;
        const PATIMG* measured = &page;
        if (dir != 0) {
            if (const int r = CorrectImage(page, dir, 0.0, &turned); r < 0) return r;
            measured = &turned.image;
        }
        PixPtr grey = GreyPix(*measured, 300, nullptr);
        if (!grey) return HESSOM_E_MEMORY;
        *angle = DetectSkew(grey.get());
    }
    return HESSOM_OK;
}

// Applies the page options' corrections. *changed tells whether pixels
// moved; *rotate drops the tag's turn when the orientation was measured.
int Correct(const PATIMG& page, const PageWork& work, OwnedImage* out, bool* changed, int* rotate) {
    *changed = false;
    const bool wantSkew = work.options & HESSOM_OPT_SKEW;
    const bool wantDirection = (work.options & HESSOM_OPT_DIRECTION) && WithinTextLimits(page);
    if (!wantSkew && !wantDirection) return HESSOM_OK;
    int direction = 0;
    double angle = 0.0;
    if (const int r = Detect(page, *work.recognizer, wantDirection ? &direction : nullptr, wantSkew ? &angle : nullptr);
        r < 0) {
        return r;
    }
    if (std::fabs(angle) < kMinSkew) angle = 0.0;
    if (direction == 0 && angle == 0.0) return HESSOM_OK;
    if (const int r = CorrectImage(page, direction, angle, out); r < 0) return r;
    if (direction != 0) *rotate = 0;  // the detection measured what the tag only predicts
    *changed = true;
    return HESSOM_OK;
}

// The page's text as a text-only PDF, recognised as the reader sees the page:
// turned clockwise by rotate. *made stays false when no text is asked for.
int TextPdfOf(const PATIMG& page, const PageWork& work, int rotate, std::string* pdf, bool* made) {
    *made = false;
    if (!(work.options & HESSOM_OPT_SEARCHABLE) || !WithinTextLimits(page)) return HESSOM_OK;
    foundation::Error error;
    const fs::path folder = foundation::Paths::makeWorkFolder("hessom-text-", &error);
    if (folder.empty()) return HESSOM_E_NOT_WRITTEN;
    const fs::path base = folder / "page";
    int r = work.recognizer->WriteTextLayer(page, base.string(), rotate);
    if (r >= 0) {
        std::ifstream f(base.string() + ".pdf", std::ios::binary);
        pdf->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (!f && !f.eof()) r = HESSOM_E_RECOGNITION;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (r < 0) return r;
    *made = true;
    return HESSOM_OK;
}

// The page's image stream is the JPEG just encoded.
int TakeEncoded(EncodedJpeg&& encoded, ReadyPage* out) {
    ImageStream& stream = out->stream;
    stream.coding = ImageStream::Coding::Dct;
    stream.width = encoded.width;
    stream.height = encoded.height;
    stream.components = encoded.components;
    out->data = std::move(encoded.bytes);
    return HESSOM_OK;
}

// A page from its pixels. original holds the page's JPEG when it came from
// one: it is embedded unchanged unless the pixels moved or high compression
// asks for a smaller file.
int PreparePixels(const PATIMG& page, double widthPt, double heightPt, const std::string* original,
                  const JpegInfo* originalInfo, const PageWork& work, ReadyPage* out) {
    int rotate = RotateOf(work.options);
    OwnedImage corrected;
    bool changed = false;
    if (const int r = Correct(page, work, &corrected, &changed, &rotate); r < 0) return r;
    const PATIMG& shown = changed ? corrected.image : page;
    if (changed && shown.width != page.width) std::swap(widthPt, heightPt);
    if (const int r = TextPdfOf(shown, work, rotate, &out->textPdf, &out->hasText); r < 0) return r;
    out->widthPt = widthPt;
    out->heightPt = heightPt;
    out->rotate = rotate;
    ImageStream& stream = out->stream;
    stream.width = shown.width;
    stream.height = shown.height;
    if (original != nullptr && !changed && work.kind != kHighCompression) {
        stream.coding = ImageStream::Coding::Dct;
        stream.components = originalInfo->components;
        stream.invertedCmyk = originalInfo->invertedCmyk;
        out->data = *original;
        return HESSOM_OK;
    }
    if (shown.type == PATIMG_TYPE_BW) {
        stream.coding = ImageStream::Coding::G4;
        stream.components = 1;
        stream.bitsPerComponent = 1;
        return EncodeG4(shown, &out->data);
    }
    EncodedJpeg encoded;
    if (const int r = EncodeJpeg(shown, work.Quality(), work.scratch, &encoded); r < 0) return r;
    return TakeEncoded(std::move(encoded), out);
}

// A page from a JPEG file's bytes: embedded as it is (or re-encoded row by
// row for high compression) when no pixel work is asked for.
// A JPEG file's header as a page: its size checked, the page's fields filled
// from it (no pixels).
int ProbeJpegPage(const std::string& bytes, JpegInfo* info, PATIMG* page) {
    if (const int r = ProbeJpeg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), info); r < 0) {
        return r;
    }
    const std::int32_t type = info->components == 1 ? PATIMG_TYPE_GRAY : PATIMG_TYPE_COLOR;
    if (const int r = CheckPageSize(info->width, info->height, type); r < 0) return r;
    *page = PATIMG{};
    page->width = info->width;
    page->height = info->height;
    page->type = type;
    page->xResolution = WholeDpi(info->xDpi);
    page->yResolution = WholeDpi(info->yDpi);
    return HESSOM_OK;
}

int PrepareJpeg(std::string bytes, const PageWork& work, ReadyPage* out) {
    JpegInfo info;
    PATIMG probe;
    if (const int r = ProbeJpegPage(bytes, &info, &probe); r < 0) return r;
    const bool wantText = (work.options & HESSOM_OPT_SEARCHABLE) && WithinTextLimits(probe);
    const bool wantCorrection =
        (work.options & HESSOM_OPT_SKEW) || ((work.options & HESSOM_OPT_DIRECTION) && WithinTextLimits(probe));
    const double widthPt = info.width * 72.0 / info.xDpi;
    const double heightPt = info.height * 72.0 / info.yDpi;
    if (!wantText && !wantCorrection) {
        out->widthPt = widthPt;
        out->heightPt = heightPt;
        out->rotate = RotateOf(work.options);
        ImageStream& stream = out->stream;
        stream.coding = ImageStream::Coding::Dct;
        if (info.passThrough && work.kind != kHighCompression) {
            stream.width = info.width;
            stream.height = info.height;
            stream.components = info.components;
            stream.invertedCmyk = info.invertedCmyk;
            out->data = std::move(bytes);
            return HESSOM_OK;
        }
        // No pixel work: the page is re-encoded row by row.
        EncodedJpeg encoded;
        if (const int r = TranscodeJpeg(bytes, info, work.Quality(), work.scratch, &encoded); r < 0) return r;
        return TakeEncoded(std::move(encoded), out);
    }
    OwnedImage decoded;
    if (const int r = DecodeJpeg(bytes, &decoded); r < 0) return r;
    decoded.image.xResolution = probe.xResolution;
    decoded.image.yResolution = probe.yResolution;
    return PreparePixels(decoded.image, widthPt, heightPt, info.passThrough ? &bytes : nullptr, &info, work, out);
}

class RealEngineImpl final : public Engine {
  public:
    ~RealEngineImpl() override {
        Wipe(user_);
        Wipe(owner_);
    }

    int exmodeset(int kind, std::uint32_t mode, std::uint32_t sub) override {
        std::lock_guard lock(mutex_);
        if (kind != 0 && kind != 2) return HESSOM_E_ARGUMENT;
        bool fallback = false;
        const std::string name = LanguageName(mode, sub, &fallback);
        if (name.empty()) return HESSOM_E_ARGUMENT;
        if (fallback)
            DebugLine("OCR language " + std::to_string(mode) + "/" + std::to_string(sub) + " recognises as eng");
        kind_ = kind;
        recognizer_.SetLanguage(name);
        language_ = name;
        return HESSOM_OK;
    }

    int exopen(const char* path, std::uint32_t options, std::uint32_t) override {
        std::lock_guard lock(mutex_);
        if (path != nullptr && doc_) return HESSOM_E_ARGUMENT;
        if (const int r = recognizer_.CheckData(options & HESSOM_OPT_SEARCHABLE, options & HESSOM_OPT_DIRECTION);
            r < 0) {
            return r;
        }
        options_ = options;
        if (path == nullptr) return HESSOM_OK;
        return OpenDocument(path);
    }

    int exclose(unsigned long* out) override {
        std::lock_guard lock(mutex_);
        if (out != nullptr) *out = 0;
        int result = HESSOM_OK;
        if (doc_) {
            if (info_) doc_->SetInfo(creator_, producer_, CreationDate());
            result = doc_->Close(user_, owner_);
            doc_.reset();
        }
        // One idle recogniser stays for the next document; the others' models go.
        if (idle_.size() > 1) idle_.resize(1);
        Wipe(user_);
        Wipe(owner_);
        info_ = false;
        return result;
    }

    int addimage(const char* jpegPath) override {
        std::uint32_t options = 0;
        {
            std::lock_guard lock(mutex_);
            if (!doc_) return HESSOM_E_ARGUMENT;
            options = options_;
        }
        return PrepareAndCommit(nullptr, jpegPath, options);
    }

    int spmake(const PATIMG* image, const PATIMG_RECT* rect) override {
        std::uint32_t options = 0;
        {
            std::lock_guard lock(mutex_);
            if (!doc_ || rect != nullptr || !IsValidPatImg(image)) return HESSOM_E_ARGUMENT;
            options = options_;
        }
        return PrepareAndCommit(image, nullptr, options);
    }

    // The page's work runs outside the engine's lock with a recogniser of its
    // own; only the engine's settings are read under it.
    int spprepare(const PATIMG* image, const char* jpegPath, std::uint32_t options, HessomPreparedPage** out) override {
        if (out == nullptr) return HESSOM_E_ARGUMENT;
        *out = nullptr;
        if ((image == nullptr) == (jpegPath == nullptr)) return HESSOM_E_ARGUMENT;
        if (image != nullptr && !IsValidPatImg(image)) return HESSOM_E_ARGUMENT;
        PageWork work;
        work.options = options;
        std::unique_ptr<Recognizer> recognizer;
        std::optional<DecodedFile> decoded;
        {
            std::lock_guard lock(mutex_);
            work.kind = kind_;
            work.scratch = documentFolder_;
            recognizer = BorrowRecognizer();
            if (image != nullptr) {
                if (const auto it = decoded_.find(image->buffer); it != decoded_.end()) decoded = it->second;
            }
        }
        work.recognizer = recognizer.get();
        auto page = std::make_unique<ReadyPage>();
        const int r = image != nullptr ? PrepareImage(*image, decoded ? &*decoded : nullptr, work, page.get())
                                       : PrepareJpegFile(jpegPath, work, page.get());
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(recognizer));
        }
        if (r < 0) return r;
        *out = page.release();
        return HESSOM_OK;
    }

    int spcommit(HessomPreparedPage* prepared) override {
        std::unique_ptr<HessomPreparedPage> owned(prepared);
        auto* page = dynamic_cast<ReadyPage*>(prepared);
        std::lock_guard lock(mutex_);
        if (!doc_ || page == nullptr) return HESSOM_E_ARGUMENT;
        TextLayer layer;
        if (page->hasText) {
            if (const int g = doc_->GraftTextLayer(std::move(page->textPdf), &layer); g < 0) return g;
            layer.turn = page->rotate;
        }
        return doc_->AddPage(page->stream, page->data, page->widthPt, page->heightPt, page->rotate,
                             page->hasText ? &layer : nullptr);
    }

    void spdiscard(HessomPreparedPage* page) override { delete page; }

    int submodeset(int kind, const void* record) override {
        std::lock_guard lock(mutex_);
        if (kind == HESSOM_SUBMODE_WRAP) return HESSOM_OK;
        if (record == nullptr) return HESSOM_E_ARGUMENT;
        if (kind == HESSOM_SUBMODE_DOCINFO) {
            const auto* r = static_cast<const HessomDocInfoRecord*>(record);
            if (r->header != kHessomDocInfoHeader) return HESSOM_E_ARGUMENT;
            creator_ = BoundedText(r->creator);
            producer_ = BoundedText(r->producer);
            info_ = true;
            return HESSOM_OK;
        }
        if (kind == HESSOM_SUBMODE_OCROUTPUT) {
            const auto* r = static_cast<const HessomOcrOutputRecord*>(record);
            if (r->header != kHessomOcrOutputHeader || r->path == nullptr || r->path[0] == '\0' || doc_) {
                return HESSOM_E_ARGUMENT;
            }
            return OpenDocument(r->path);
        }
        return HESSOM_E_ARGUMENT;
    }

    int changepath(const char* folder) override {
        std::lock_guard lock(mutex_);
        if (folder == nullptr) return HESSOM_E_ARGUMENT;
        recognizer_.SetFolder(folder);
        folder_ = folder;
        return HESSOM_OK;
    }

    int changeoption(std::uint32_t options) override {
        std::lock_guard lock(mutex_);
        options_ = options;
        return HESSOM_OK;
    }

    int PDFthumbnail(const std::uint8_t* jpeg, std::uint32_t size, std::uint32_t, std::uint32_t, HESSOMPDFTHUM_IMGTYPE,
                     int) override {
        std::lock_guard lock(mutex_);
        if (!doc_ || jpeg == nullptr || size == 0) return HESSOM_E_ARGUMENT;
        if (size > kMaxThumbnailBytes) return HESSOM_E_MEMORY;
        JpegInfo info;
        if (const int r = ProbeJpeg(jpeg, size, &info); r < 0) return r;
        if (!info.passThrough) return HESSOM_E_MALFORMED;
        ImageStream layout;
        layout.coding = ImageStream::Coding::Dct;
        layout.width = info.width;
        layout.height = info.height;
        layout.components = info.components;
        layout.invertedCmyk = info.invertedCmyk;
        doc_->SetThumbnail(std::string(reinterpret_cast<const char*>(jpeg), size), layout);
        return HESSOM_OK;
    }

    int setHESSOMTYPE(int) override { return HESSOM_OK; }

    int PDFpassword(const char* user, const char* owner) override {
        std::lock_guard lock(mutex_);
        Wipe(user_);
        Wipe(owner_);
        if (user != nullptr) user_ = user;
        if (owner != nullptr) owner_ = owner;
        return HESSOM_OK;
    }

    int spJPEGdecode(const char* path, unsigned long mode, PATIMG* out) override {
        std::lock_guard lock(mutex_);
        if (out == nullptr || (mode != 0 && mode != 1)) return HESSOM_E_ARGUMENT;
        std::string bytes;
        if (const int r = ReadJpegFile(path, &bytes); r < 0) return r;
        JpegInfo info;
        PATIMG p;
        if (const int r = ProbeJpegPage(bytes, &info, &p); r < 0) return r;
        p.bytesPerLine = static_cast<std::uint32_t>(PackedLineBytes(p.type, info.width));
        if (mode == 0) {
            OwnedImage decoded;
            if (const int r = DecodeJpeg(bytes, &decoded); r < 0) return r;
            if (decoded.image.width != p.width || decoded.image.height != p.height) return HESSOM_E_MALFORMED;
            p.type = decoded.image.type;
            p.bytesPerLine = decoded.image.bytesPerLine;
            p.buffer = HandOut(decoded);
            DecodedFile& d = decoded_[p.buffer];
            d.path = path;
            d.fileFingerprint = Fingerprint(bytes);
            d.pixelFingerprint = PixelFingerprint(p);
            d.fields = p;
            d.xDpi = info.xDpi;
            d.yDpi = info.yDpi;
        }
        *out = p;
        return HESSOM_OK;
    }

    int spcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle) override {
        std::lock_guard lock(mutex_);
        if (dst == nullptr || !IsValidPatImg(src)) return HESSOM_E_ARGUMENT;
        OwnedImage corrected;
        if (const int r = CorrectImage(*src, direction, angle, &corrected); r < 0) return r;
        PATIMG p = corrected.image;
        p.buffer = HandOut(corrected);
        *dst = p;
        return HESSOM_OK;
    }

    int spfreeimage(PATIMG* image) override {
        std::lock_guard lock(mutex_);
        if (image == nullptr || image->buffer == nullptr) return HESSOM_OK;
        if (handedOut_.erase(image->buffer) != 0) {
            decoded_.erase(image->buffer);
            std::free(image->buffer);
            image->buffer = nullptr;
        }
        return HESSOM_OK;
    }

    int spdetect(const PATIMG* image, int* direction, double* angle) override {
        if (!IsValidPatImg(image)) return HESSOM_E_ARGUMENT;
        if (direction != nullptr) *direction = 0;
        if (angle != nullptr) *angle = 0.0;
        std::unique_ptr<Recognizer> recognizer;
        {
            std::lock_guard lock(mutex_);
            recognizer = BorrowRecognizer();
        }
        const int r = Detect(*image, *recognizer, direction, angle);
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(recognizer));
        return r;
    }

  private:
    static std::string BoundedText(const char* s) {
        if (s == nullptr) return {};
        return std::string(s, strnlen(s, kMaxInfoText));
    }

    unsigned char* HandOut(OwnedImage& image) {
        unsigned char* b = image.Release();
        handedOut_.insert(b);
        return b;
    }

    int OpenDocument(const char* path) {
        info_ = false;
        documentFolder_ = std::filesystem::path(path).parent_path();
        return PdfDocument::Open(path, &doc_);
    }

    // An idle recogniser set to the engine's folder and language, or a new one
    // (under the lock). Each keeps its Tesseract instances while the language
    // and folder stay the same.
    std::unique_ptr<Recognizer> BorrowRecognizer() {
        std::unique_ptr<Recognizer> r;
        if (!idle_.empty()) {
            r = std::move(idle_.back());
            idle_.pop_back();
        } else {
            r = std::make_unique<Recognizer>();
        }
        r->SetFolder(folder_);
        r->SetLanguage(language_);
        return r;
    }

    static int PrepareImage(const PATIMG& image, const DecodedFile* decoded, const PageWork& work, ReadyPage* out) {
        if (const int r = CheckPageSize(image.width, image.height, image.type); r < 0) return r;
        std::string file;
        JpegInfo info;
        if (decoded != nullptr && UnchangedDecodedFile(image, *decoded, &file, &info)) {
            // The file's exact density, unless the caller gave the page another.
            const double xDpi = image.xResolution == decoded->fields.xResolution ? decoded->xDpi : image.xResolution;
            const double yDpi = image.yResolution == decoded->fields.yResolution ? decoded->yDpi : image.yResolution;
            return PreparePixels(image, image.width * 72.0 / xDpi, image.height * 72.0 / yDpi,
                                 info.passThrough ? &file : nullptr, &info, work, out);
        }
        return PreparePixels(image, image.width * 72.0 / image.xResolution, image.height * 72.0 / image.yResolution,
                             nullptr, nullptr, work, out);
    }

    static int PrepareJpegFile(const char* path, const PageWork& work, ReadyPage* out) {
        if (path != nullptr && imaging::DetectFileFormat(path) != imaging::Format::Jpeg &&
            imaging::DetectFileFormat(path) != imaging::Format::Unknown) {
            return PrepareRowsFile(path, work, out);
        }
        std::string bytes;
        if (const int r = ReadJpegFile(path, &bytes); r < 0) return r;
        return PrepareJpeg(std::move(bytes), work, out);
    }

    // Another image file's rows go to the page's JPEG as they are read: the
    // page the engine image of the same pixels would give, never held whole.
    // Pixel work (text, skew, orientation) needs the engine image.
    static int PrepareRowsFile(const char* path, const PageWork& work, ReadyPage* out) {
        if (work.options & (HESSOM_OPT_SEARCHABLE | HESSOM_OPT_SKEW | HESSOM_OPT_DIRECTION)) return HESSOM_E_ARGUMENT;
        imaging::Decoder decoder;
        PATIMG fields;
        if (const int r = OpenRowsFile(path, &decoder, &fields); r < 0) return r;
        out->widthPt = fields.width * 72.0 / fields.xResolution;
        out->heightPt = fields.height * 72.0 / fields.yResolution;
        out->rotate = RotateOf(work.options);
        EncodedJpeg encoded;
        if (const int r = EncodeJpegRows(decoder, fields, work.Quality(), work.scratch, &encoded); r < 0) return r;
        return TakeEncoded(std::move(encoded), out);
    }

    int PrepareAndCommit(const PATIMG* image, const char* jpegPath, std::uint32_t options) {
        HessomPreparedPage* page = nullptr;
        if (const int r = spprepare(image, jpegPath, options, &page); r < 0) return r;
        return spcommit(page);
    }

    std::mutex mutex_;
    int kind_ = 0;
    std::uint32_t options_ = 0;
    std::string user_, owner_;
    std::string creator_, producer_;
    bool info_ = false;
    std::unique_ptr<PdfDocument> doc_;
    std::filesystem::path documentFolder_;  // of the last document opened
    std::set<unsigned char*> handedOut_;
    std::map<unsigned char*, DecodedFile> decoded_;
    // Holds the folder and language for the data checks; pages and detections
    // borrow recognisers of their own.
    Recognizer recognizer_;
    std::string folder_;
    std::string language_ = "eng";
    std::vector<std::unique_ptr<Recognizer>> idle_;
};

}  // namespace

Engine& RealEngine() {
    static RealEngineImpl* engine = [] {
        setMsgSeverity(L_SEVERITY_NONE);  // Leptonica's messages would go to stderr
        return new RealEngineImpl;
    }();
    return *engine;
}

}  // namespace hessom
