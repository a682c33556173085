// A recording fake of the engine's call set: every call is recorded with its
// arguments (option words, the 150/151 records' texts, image fields), results
// can be scripted per call name, detections are scripted, and the documents it
// "writes" are small files (or empty ones, when asked).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hessom/engine.h"

namespace hessom {

struct FakeCall {
    std::string name;                // the call's name without its prefix: "exopen", "spmake", ...
    std::vector<std::int64_t> ints;  // integer arguments in order
    std::vector<std::string> texts;  // text arguments and record texts in order ("" for null)
    std::vector<bool> nullTexts;     // which texts were null
    double angle = 0;                // spcorrect's angle
    std::optional<PATIMG> image;     // the image argument's fields (spmake, spcorrect src, spdetect)
    bool rectGiven = false;          // spmake's rectangle was not null
    std::uint64_t word = 0;          // a sub-mode record's first 64 bits
    bool wantDirection = false;      // spdetect: the direction pointer was given
    bool wantAngle = false;          // spdetect: the angle pointer was given
    std::size_t bytes = 0;           // PDFthumbnail's size
};

class FakeEngine : public Engine {
  public:
    FakeEngine();
    ~FakeEngine() override;

    // ---- Script ---------------------------------------------------------------
    // Every later call of that name returns code (0 clears the script).
    void SetResult(const std::string& name, int code);
    // Only the nth (0-based) later call of that name returns code.
    void SetResultAt(const std::string& name, int nth, int code);
    void SetDetection(int direction, double angle);
    // What spJPEGdecode reports; without it the file's header is read.
    void SetDecoded(std::int32_t width, std::int32_t height, std::int32_t xRes, std::int32_t yRes, std::int32_t type);
    // exclose leaves an empty document instead of a small one.
    void SetEmptyOutput(bool empty);

    // ---- Record -----------------------------------------------------------------
    std::vector<FakeCall> Calls() const;
    std::vector<FakeCall> CallsNamed(const std::string& name) const;
    std::vector<std::string> Names() const;  // call names in order
    void Clear();
    // Engine buffers handed out and not freed yet.
    std::size_t LiveBuffers() const;
    // Pages added to the document now open.
    int OpenPages() const;

    // ---- Engine ----------------------------------------------------------------------
    int exmodeset(int kind, std::uint32_t mode, std::uint32_t sub) override;
    int exopen(const char* path, std::uint32_t options, std::uint32_t fourth) override;
    int exclose(unsigned long* out) override;
    int addimage(const char* jpegPath) override;
    int spmake(const PATIMG* image, const PATIMG_RECT* rect) override;
    int submodeset(int kind, const void* record) override;
    int changepath(const char* folder) override;
    int changeoption(std::uint32_t options) override;
    int PDFthumbnail(const std::uint8_t* jpeg, std::uint32_t size, std::uint32_t width, std::uint32_t height,
                     HESSOMPDFTHUM_IMGTYPE type, int last) override;
    int setHESSOMTYPE(int value) override;
    int PDFpassword(const char* user, const char* owner) override;
    int spJPEGdecode(const char* path, unsigned long mode, PATIMG* out) override;
    int spcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle) override;
    int spfreeimage(PATIMG* image) override;
    int spdetect(const PATIMG* image, int* direction, double* angle) override;

  private:
    // Records the call and returns its scripted result (0 when none).
    int Record(FakeCall call);
    unsigned char* Allocate(std::size_t bytes);

    mutable std::mutex mutex_;
    std::vector<FakeCall> calls_;
    std::map<std::string, int> results_;
    std::map<std::string, std::map<int, int>> resultsAt_;
    std::map<std::string, int> seen_;
    int direction_ = 0;
    double angle_ = 0;
    std::optional<PATIMG> decoded_;
    bool emptyOutput_ = false;
    std::string documentPath_;  // exopen's path or the 151 record's path
    bool documentOpen_ = false;
    int pages_ = 0;
    std::set<unsigned char*> buffers_;
};

}  // namespace hessom
