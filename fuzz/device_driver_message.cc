// The driver messages the device layer decodes from an error's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lorrow/ica_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The lowest bit of the first byte picks the mode and the rest is the error text, so a
    // three-byte input gives a two-byte text.
    const bool isAuto = (data[0] & 1) != 0;
    foundation::Error e{"com.vessa.orbellina.imagecapture", -9930,
                        std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
    Kelvo_ICAUtility::Decoded d;
    const bool real = Kelvo_ICAUtility::isRealError(&e, &d, isAuto);
    // An error reported as real must leave nwPush and mPDF unset.
    if (real && (d.nwPush || d.mPDF != 0)) __builtin_trap();
    if (d.autoResult.photoOrDoc > 2 || d.autoResult.bookOrFilm > 2 || d.autoResult.bookOrADF > 2) __builtin_trap();
    return 0;
}
