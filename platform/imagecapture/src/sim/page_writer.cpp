// The page files of the simulated scanner, written by the imaging layer's
// encoders (atomic destinations: a page file that exists is complete).
#include <imaging/encoder.h>

#include "imagecapture/sim/page.h"

namespace imagecapture::sim {

namespace {

// One writer serves one page: open sets up the encoder, writeRows passes rows on in call order,
// finish completes the file. open is no override, so the factory below has to call it on the
// concrete type before handing the object out as a PageWriter.
class ImagingPageWriter final : public PageWriter {
  public:
    bool open(const std::filesystem::path& path, const PageFormat& f, foundation::Error* error) {
        imaging::EncodeOptions o;
        o.format = f.jpeg ? imaging::Format::Jpeg : imaging::Format::Tiff;
        o.width = f.width;
        o.height = f.height;
        // Rows given to writeRows must match this layout, as the encoder learns their sample size
        // and channel count here.
        o.input = imaging::RowLayout{static_cast<std::uint32_t>(f.bitsPerSample),
                                     static_cast<std::uint32_t>(f.channels), false, false};
        o.resolution = imaging::Resolution{true, f.dpi, f.dpi};
        o.jpegQuality = 90;
        // 0xE1 is the APP1 marker, under which JPEG files carry Exif.
        if (!f.exifSegment.empty()) o.jpegSegments.push_back(imaging::JpegSegment{0xE1, f.exifSegment});
        if (encoder_.Open(path, o)) return true;
        fail(error);
        return false;
    }
    bool writeRows(const std::uint8_t* rows, std::uint32_t count) override { return encoder_.WriteRows(rows, count); }
    bool finish(foundation::Error* error) override {
        if (encoder_.Finish()) return true;
        fail(error);
        return false;
    }

  private:
    // Reads the encoder's own state, so call it straight after the failed step.
    void fail(foundation::Error* error) const {
        foundation::setError(error, "com.vessa.orbellina.imaging", static_cast<long>(encoder_.error()),
                             encoder_.message());
    }
    imaging::Encoder encoder_;
};

}  // namespace

std::unique_ptr<PageWriter> makeImagingPageWriter(const std::filesystem::path& path, const PageFormat& format,
                                                  foundation::Error* error) {
    auto w = std::make_unique<ImagingPageWriter>();
    if (!w->open(path, format, error)) return nullptr;
    return w;
}

}  // namespace imagecapture::sim
