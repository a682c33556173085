// Text recognition and orientation detection through Tesseract: finds the
// language data, keeps one recogniser (and one orientation detector) while the
// language and folder stay the same, and writes a page's text as a text-only
// PDF for the document to graft.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hessom/hessom.h"

namespace tesseract {
class TessBaseAPI;
}

namespace hessom {

// The Tesseract name of an OCR language (mode, sub), or "" when the pair is
// unknown. Pairs without data of their own recognise as eng (*fallback true).
std::string LanguageName(std::uint32_t mode, std::uint32_t sub, bool* fallback);

// A minimum margin of Tesseract's orientation over the runner-up.
inline constexpr float kMinOrientationMargin = 7.0f;

class Recognizer {
  public:
    Recognizer();
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // The dictionary folder (its "tessdata/" is searched first) and language.
    void SetFolder(const std::string& folder);
    void SetLanguage(const std::string& language);
    // HESSOM_E_LANGUAGE when eng (for text) or osd (for orientation) is missing.
    int CheckData(bool text, bool orientation);

    // Recognises a page, turned clockwise by a multiple of 90 degrees first
    // (the turn that shows it upright), and writes its text-only PDF to
    // pdfPath.
    int WriteTextLayer(const PATIMG& page, const std::string& pdfPathWithoutExtension, int clockwise = 0);
    // The counter-clockwise turn that makes the page upright, 0 when not
    // confident.
    int DetectOrientation(const PATIMG& page, int* direction);

  private:
    // Folder holding name.traineddata, "" when none.
    std::string FindData(const std::string& name) const;
    int EnsureText();
    int EnsureOsd();

    std::string folder_;
    std::string language_ = "eng";
    std::unique_ptr<tesseract::TessBaseAPI> text_;
    std::string textKey_;
    std::string textFolder_;
    std::unique_ptr<tesseract::TessBaseAPI> osd_;
    std::string osdKey_;
};

}  // namespace hessom
