/*
 * Turns a numeric scan failure code into one line of text for people. The lookup runs from the
 * most specific source to the most general: the pardew table, then whole codes listed here, then
 * the kind held in one byte of the code. A null pointer from one step hands the code to the next,
 * and a code no step knows is still shown as a number.
 */
#include "meaning.h"

#include <fmt/format.h>

#include "pardew/bindings.h"

namespace orbscan {
namespace {

// Codes whose detail says more than their kind.
const char* ExactMeaning(std::uint32_t code) {
    // Must be asked before KindMeaning: 0xAF307 has kind 0xF3, which would read as a file that
    // could not be read, while here it means a missing output file name.
    switch (code) {
        case 0xDCA03:
            return "another program held the lock too long";
        case 0xF9200:
            return "the scanner was removed during the scan, or not found";
        case 0xF9300:
            return "a scanned page could not be taken into the work folder (is its volume full?)";
        case 0xF9C00:
        case 0xF9D00:
            return "the scanner is not connected";
        case 0xF9C01:
        case 0xF9D01:
            return "the scanner did not answer in time";
        case 0xF1F13:
            return "no document in the feeder";
        case 0xAF200:
            return "a page file is missing";
        case 0xAF207:
            return "an output file could not be written (is the volume full?)";
        case 0xAF307:
            return "no output file name";
        case 0xA0B0D:
            return "the saving of pages was cancelled";
        default:
            return nullptr;
    }
}

// Every module puts the kind of a failure in bits 8-15.
const char* KindMeaning(std::uint32_t code) {
    // The shift drops the detail byte and the mask drops the module bits: 0xDCA05 becomes 0xDCA,
    // then 0xCA.
    switch ((code >> 8) & 0xFF) {
        case 0xE9:
            return "no space left on the volume";
        case 0xF4:
            return "no permission to write there, or the folder does not exist";
        case 0xC9:
        case 0x72:
            return "a file or folder does not exist";
        case 0x79:
            return "a path is too long";
        case 0x98:
            return "out of memory";
        case 0xF3:
            return "a file could not be read";
        case 0xCA:
            return "a step of the scan failed (a full or read-only volume, or a missing folder)";
        default:
            return nullptr;
    }
}

}  // namespace

std::string Describe(std::uint32_t code) {
    const char* meaning = pardew::CodeMeaning(code);
    if (meaning == nullptr) meaning = ExactMeaning(code);
    if (meaning == nullptr && code != 0) meaning = KindMeaning(code);
    // The number is padded to eight digits, so 0xF9200 prints as 0x000F9200.
    return meaning != nullptr ? fmt::format("0x{:08X}: {}", code, meaning) : fmt::format("0x{:08X}", code);
}

}  // namespace orbscan
