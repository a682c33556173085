// One PDF document being assembled with libqpdf. Page image and text data are
// spooled to an unlinked file in the private temporary folder and read back by
// the writer, so memory stays at about one page whatever the page count. The
// file is written under a hidden name beside the output and renamed over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {
class AtomicFile;
}

namespace hessom {

// How a page image's bytes are encoded.
struct ImageStream {
    enum class Coding { Dct, G4, Raw };
    Coding coding = Coding::Raw;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t components = 1;  // 1 grey (or 1-bit), 3 RGB, 4 CMYK
    std::int32_t bitsPerComponent = 8;
    bool invertedCmyk = false;  // Adobe CMYK: /Decode [1 0 1 0 1 0 1 0]
};

// A page's text, grafted from a text-only PDF.
struct TextLayer {
    double box[4] = {0, 0, 0, 0};  // the text page's MediaBox
    std::uint64_t offset = 0;      // its content in the spool
    std::uint64_t length = 0;
    std::vector<std::string> fonts;  // resource names of the document's copied fonts
    int turn = 0;                    // the clockwise turn of the page under which the text was recognised
};

class Spool;

class PdfDocument {
  public:
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // Starts a document for path (HESSOM_E_NOT_WRITTEN when its folder cannot
    // take the hidden file, or the spool cannot be made).
    static int Open(const std::string& path, std::unique_ptr<PdfDocument>* out);

    // Reads a text-only PDF of one page into a layer (HESSOM_E_RECOGNITION when
    // it is not such a file).
    int GraftTextLayer(std::string pdfBytes, TextLayer* out);

    // Adds a page showing the image over widthPt x heightPt points, rotated by
    // rotate degrees clockwise (0, 90, 180, 270), with an optional text layer.
    int AddPage(const ImageStream& image, std::string_view data, double widthPt, double heightPt, int rotate,
                const TextLayer* text);
    // The first page's thumbnail: a JPEG of the given layout.
    void SetThumbnail(std::string jpeg, const ImageStream& layout);
    void SetInfo(const std::string& creator, const std::string& producer, const std::string& creationDate);
    int Pages() const { return pages_; }

    // Writes and renames the document over its path (empty passwords: no
    // encryption). Without a page nothing is written and the result is 0.
    int Close(const std::string& user, const std::string& owner);

  private:
    // libqpdf stays inside the source file: its headers build only as C++17
    // with clang 14.
    struct Impl;
    PdfDocument();
    int AppendToSpool(std::string_view data, std::uint64_t* offset);

    std::unique_ptr<Impl> impl_;
    std::unique_ptr<foundation::AtomicFile> file_;
    std::shared_ptr<Spool> spool_;
    std::string thumbnail_;
    ImageStream thumbnailLayout_;
    std::string creator_, producer_, creationDate_;
    bool info_ = false;
    int pages_ = 0;
};

}  // namespace hessom
