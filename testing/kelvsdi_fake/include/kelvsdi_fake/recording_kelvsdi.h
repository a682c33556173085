// A KelvSDI that records every call and makes simple pages: each page is the
// source decoded and written as an uncompressed TIFF beside it ("<stem>.tiff",
// numbered when taken), as many pages as asked. Tests install it with
// RecordingKelvSDI::install() and read the calls back.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvsdi/kelvsdi.h"

namespace kelvsdi_fake {

struct ConvertCall {
    std::filesystem::path source;
    int MC3 = 0;
    int BPS = 0;
    unsigned OutputResolution = 0;
    bool Descreen = false;
    std::uint32_t RacsDocType = 0;
    std::uint32_t RacsReduce = 0;
    std::uint32_t RacsAttr = 0;
    int AUSM = 0;
    int BRIGHTNESS = 0;
};

struct ResolutionCall {
    std::filesystem::path file;
    unsigned OutputResolution = 0;
    bool withProfile = false;
};

class RecordingKelvSDI {
  public:
    // Installs the recorder as KelvSDI's factory; the returned state lives on.
    static std::shared_ptr<RecordingKelvSDI> install();
    static void uninstall();

    std::vector<ConvertCall> converts() const;
    std::vector<ResolutionCall> resolutionChanges() const;
    // The next conversions answer `code` (0: succeed) and write nothing.
    void setAnswer(int code);
    // Pages a conversion makes (multi-crop); each marked PHOTO = photo.
    void setPagesPerSource(int pages, bool photo = false);

    // Internal (the converter objects).
    int convert(std::vector<foundation::Value>& results, const ConvertCall& call);
    int changeResolution(const ResolutionCall& call);

  private:
    mutable std::mutex m_;
    std::vector<ConvertCall> converts_;
    std::vector<ResolutionCall> resolutions_;
    int answer_ = 0;
    int pages_ = 1;
    bool photo_ = false;
};

}  // namespace kelvsdi_fake
