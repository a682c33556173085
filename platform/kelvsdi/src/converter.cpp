#include "converter.h"

namespace kelvsdi {

namespace {

// Decoding and encoding pages needs the imaging layer; until it is in the
// build every conversion fails and leaves nothing behind.
class Unavailable final : public KelvSDI {
  public:
    int ChangeResolution(const std::filesystem::path&, unsigned, const std::string*) override { return -1; }
    int ConvertJpegToTiff(std::vector<foundation::Value>&, const std::filesystem::path&, int, int, unsigned, bool,
                          std::uint32_t, std::uint32_t, std::uint32_t, int, int) override {
        return -1;
    }
};

}  // namespace

std::unique_ptr<KelvSDI> makeConverter() { return std::make_unique<Unavailable>(); }

}  // namespace kelvsdi
