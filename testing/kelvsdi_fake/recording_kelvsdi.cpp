/*
 * Stands in for the real KelvSDI by handing out converter objects that pass each call to one
 * shared recorder. The recorder notes the call first, then gives the set answer or, for a
 * conversion, decodes the source and writes it out as TIFF pages. Tests read the calls while
 * converters may run on other threads, so one mutex guards the lists and settings, and the readers
 * return copies.
 */
#include "kelvsdi_fake/recording_kelvsdi.h"

#include <fmt/format.h>

#include "imaging/decoder.h"
#include "imaging/encoder.h"

namespace kelvsdi_fake {

namespace fs = std::filesystem;

namespace {

class Converter final : public KelvSDI {
  public:
    explicit Converter(std::shared_ptr<RecordingKelvSDI> r) : r_(std::move(r)) {}
    int ChangeResolution(const fs::path& file, unsigned res, const std::string* profile) override {
        return r_->changeResolution(ResolutionCall{file, res, profile != nullptr});
    }
    int ConvertJpegToTiff(std::vector<foundation::Value>& results, const fs::path& source, int mc3, int bps,
                          unsigned res, bool descreen, std::uint32_t docType, std::uint32_t reduce, std::uint32_t attr,
                          int ausm, int brightness) override {
        return r_->convert(results,
                           ConvertCall{source, mc3, bps, res, descreen, docType, reduce, attr, ausm, brightness});
    }

  private:
    std::shared_ptr<RecordingKelvSDI> r_;
};

// "<stem>.tiff", else "<stem> <n>.tiff" with the first free n.
fs::path freeName(const fs::path& source) {
    // The name is only looked up, not reserved, so a page must be written before the next name is
    // sought. Three pages of a.jpg in an empty folder become a.tiff, "a 1.tiff" and "a 2.tiff".
    const fs::path stem = source.parent_path() / source.stem();
    fs::path p = stem.string() + ".tiff";
    for (int i = 1; fs::exists(p); ++i) p = fmt::format("{} {}.tiff", stem.string(), i);
    return p;
}

}  // namespace

std::shared_ptr<RecordingKelvSDI> RecordingKelvSDI::install() {
    auto r = std::make_shared<RecordingKelvSDI>();
    // The factory's own reference keeps the recorder alive when the test drops the returned
    // pointer, and every converter made shares it.
    KelvSDI::setFactory([r] { return std::make_unique<Converter>(r); });
    return r;
}

void RecordingKelvSDI::uninstall() { KelvSDI::setFactory(nullptr); }

std::vector<ConvertCall> RecordingKelvSDI::converts() const {
    std::lock_guard<std::mutex> lock(m_);
    return converts_;
}

std::vector<ResolutionCall> RecordingKelvSDI::resolutionChanges() const {
    std::lock_guard<std::mutex> lock(m_);
    return resolutions_;
}

void RecordingKelvSDI::setAnswer(int code) {
    std::lock_guard<std::mutex> lock(m_);
    answer_ = code;
}

void RecordingKelvSDI::setPagesPerSource(int pages, bool photo) {
    std::lock_guard<std::mutex> lock(m_);
    pages_ = pages;
    photo_ = photo;
}

int RecordingKelvSDI::changeResolution(const ResolutionCall& call) {
    std::lock_guard<std::mutex> lock(m_);
    resolutions_.push_back(call);
    // The answer set for conversions applies here too, and stays until it is set again.
    return answer_;
}

int RecordingKelvSDI::convert(std::vector<foundation::Value>& results, const ConvertCall& call) {
    int answer, pages;
    bool photo;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Recorded before the answer is looked at, so refused conversions show up in converts() as
        // well.
        converts_.push_back(call);
        answer = answer_;
        pages = pages_;
        photo = photo_;
    }
    // From here on only the local copies are used: the slow decoding and encoding run without the
    // lock, and a setting changed meanwhile counts from the next conversion.
    if (answer != 0) return answer;
    imaging::Image image;
    imaging::ImageProperties props;
    if (imaging::DecodeImage(call.source, &image, {}, &props) != imaging::Error::None) return -2;
    for (int i = 0; i < pages; ++i) {
        const fs::path out = freeName(call.source);
        imaging::EncodeOptions o;
        o.format = imaging::Format::Tiff;
        // Pages made before a failure stay on disk and in results.
        if (imaging::EncodeImage(out, image, o) != imaging::Error::None) return -3;
        foundation::Value d;
        d.set("URL", out.string());
        d.set("PHOTO", photo ? 1 : 0);
        results.push_back(d);
    }
    return 0;
}

}  // namespace kelvsdi_fake
