// Pages of the PDF and OCR workers: what a scanned file holds, and the file
// loaded into an engine image. Files are read by their content: a JPEG is a
// JPEG whatever its job calls it.
#pragma once

#include <cstdint>

#include "cmstr_class.h"
#include "foundation/wstring.h"
#include "pdf_xform.h"
#include "sm_xform_info.h"

namespace quenby {

// Whether the file's content is a JPEG.
bool IsJpegFile(const foundation::WString* path);

// Loads the file into page (pixels from malloc, freed with free) in the
// engine's layout: B, G, R colour, 8-bit grey, or 1 bit with set bits black.
// A JPEG is decoded at 1/decodeScale of its size (2, 4 or 8) when asked.
std::uint32_t LoadFileToPatImg(const ISM_XFORM_INFO* job, const ICMSTR_CLASS* tempFolder,
                               const foundation::WString& path, PATIMG* page, std::uint32_t decodeScale = 1);

// An engine image a worker holds for a while, and who frees its pixels: the
// engine (a decoded JPEG or a correction) or the module (a loaded file).
class HeldPage {
  public:
    enum class Owner { None, Engine, Module };
    explicit HeldPage(PDFXform& pdf) : pdf_(pdf) {}
    ~HeldPage() { Free(); }
    HeldPage(const HeldPage&) = delete;
    HeldPage& operator=(const HeldPage&) = delete;

    // Frees the pixels; the fields stay.
    void Free();
    PATIMG page{};
    Owner owner = Owner::None;

  private:
    PDFXform& pdf_;
};

}  // namespace quenby
