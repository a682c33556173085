// The eSCL responder's reading of a ScanSettings document, fed any text: it
// either refuses it or gives a job of a page size above zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "esclresponder/responder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    escl::Job job;
    if (escl::parseScanSettings(xml, &job) && (job.pixelWidth() == 0 || job.pixelHeight() == 0)) std::abort();
    return 0;
}
