// Raw line intake: the line routines over the imaging layer's row converters,
// the stored layout of each destination, and the controller's XferRawData,
// which converts a block of the current raw page's lines and stores it in the
// page's writer or in its page in memory.
#include "raw_intake.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "catch_code.h"
#include "imaging/rows.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

namespace quenby {

namespace {

// Rounds up to whole bytes, as a part-filled last byte still takes a full one: 8 pixels give 1
// byte, 10 give (10 + 7) / 8 = 2.
constexpr std::uint64_t Packed1(std::uint64_t width) { return (width + 7) / 8; }

bool Fits(std::uint64_t need, std::uint64_t have) { return need <= have; }

// The bytes one line of a depth takes after the flags' conversion; 0 for a
// depth no routine takes.
std::uint64_t ConvertedBytes(std::uint32_t bitsPerPixel, std::uint64_t width, const LineFlags& f) {
    // Mirrors the choices of the line routines, since AlignmentData sizes destination lines from
    // it. A line of 10 pixels at 1 bit takes 2 bytes, 10 as grey or 30 as colour; toColour wins
    // over toGrey here as it does in SortOneLine1.
    switch (bitsPerPixel) {
        case 1:
            return f.toColour ? 3 * width : f.toGrey ? width : Packed1(width);
        case 8:
            return f.toColour ? 3 * width : width;
        case 16:
            // toColour counts only together with to8Bits; samples kept at 16 bits stay grey, which
            // matches SortOneLine16.
            return f.to8Bits ? (f.toColour ? 3 * width : width) : 2 * width;
        case 24:
            return 3 * width;
        case 48:
            return f.to8Bits ? 3 * width : 6 * width;
        default:
            return 0;
    }
}

// One bit needs its own case because 1 / 8 is 0 in integer division. The other depths are whole
// bytes: 100 pixels at 48 bits take 100 * 6 = 600.
std::uint64_t PackedBytes(std::uint32_t bitsPerPixel, std::uint64_t width) {
    return bitsPerPixel == 1 ? Packed1(width) : width * (bitsPerPixel / 8);
}

bool IsEnginePage(std::uint32_t target) {
    return target == kFormatSinglePdf || target == kFormatMultiPdf || target == kFormatMemory;
}

}  // namespace

// ---- Line routines ---------------------------------------------------------------------

std::uint32_t SortOneLine1(const std::uint8_t* source, std::uint64_t sourceBytes, std::uint32_t width,
                           std::uint8_t* destination, std::uint64_t destinationSize, std::uint8_t inPlace,
                           std::uint8_t toColour, std::uint8_t toGrey, std::uint8_t invert) {
    if (source == nullptr || destination == nullptr) return SVM_ERR_ARGUMENT;
    // Expansion to grey or colour reads only the packed bytes of width pixels and ignores invert.
    if (toColour || toGrey) {
        // The ull factors keep the product in 64 bits: 3 * 2,000,000,000 would wrap in 32 bits and
        // let a destination that is too small pass.
        if (!Fits(Packed1(width), sourceBytes) || !Fits((toColour ? 3ull : 1ull) * width, destinationSize)) {
            return SVM_ERR_ARGUMENT;
        }
        if (toColour) {
            imaging::BilevelToRgb(source, destination, width);
        } else {
            imaging::BilevelToGrey(source, destination, width);
        }
        return 0;
    }
    // Without expansion the line keeps its length, so sourceBytes alone bounds both the read and
    // the write; width plays no part.
    if (!Fits(sourceBytes, destinationSize)) return SVM_ERR_ARGUMENT;
    // Inversion has to run in place too, while a plain copy is skipped there because the bytes are
    // already where they belong. Whole bytes are inverted, so the padding bits change as well: 10
    // pixels fill 2 bytes and their 6 spare bits flip.
    if (invert) {
        imaging::InvertBytes(source, destination, sourceBytes);
    } else if (!inPlace) {
        std::memmove(destination, source, sourceBytes);
    }
    return 0;
}

// Takes no source byte count, so the caller must guarantee width readable bytes. AlignmentData
// does so by comparing the source stride with the packed line first.
std::uint32_t SortOneLine8(const std::uint8_t* source, std::uint32_t width, std::uint8_t* destination,
                           std::uint64_t destinationSize, std::uint8_t toColour) {
    if (source == nullptr || destination == nullptr) return SVM_ERR_ARGUMENT;
    if (!Fits((toColour ? 3ull : 1ull) * width, destinationSize)) return SVM_ERR_ARGUMENT;
    if (toColour) {
        imaging::GreyToRgb(source, destination, width);
    } else {
        std::memmove(destination, source, width);
    }
    return 0;
}

std::uint32_t SortOneLine16(const std::uint8_t* source, std::uint64_t sourceBytes, std::uint8_t* destination,
                            std::uint64_t destinationSize, std::uint8_t toColour, std::uint8_t to8Bits) {
    if (source == nullptr || destination == nullptr) return SVM_ERR_ARGUMENT;
    // Derived from the byte count, so an odd last byte belongs to no sample: the narrowing paths
    // drop it and the plain copy below still carries it.
    const std::uint64_t samples = sourceBytes / 2;
    if (to8Bits) {
        if (!Fits((toColour ? 3 : 1) * samples, destinationSize)) return SVM_ERR_ARGUMENT;
        if (toColour) {
            // Narrowing and the spread to three channels happen in one row conversion, so no
            // intermediate 8-bit line is needed.
            imaging::ConvertRow(source, imaging::kGrey16, destination, imaging::kRgb24, samples, nullptr);
        } else {
            imaging::SixteenToEight(source, destination, samples);
        }
        return 0;
    }
    if (!Fits(sourceBytes, destinationSize)) return SVM_ERR_ARGUMENT;
    std::memmove(destination, source, sourceBytes);
    return 0;
}

std::uint32_t SortOneLine24(std::uint8_t* source, std::uint64_t sourceBytes, std::uint8_t* destination,
                            std::uint64_t destinationSize, std::uint8_t inPlace, std::uint8_t swap) {
    if (source == nullptr || destination == nullptr) return SVM_ERR_ARGUMENT;
    const std::uint64_t pixels = sourceBytes / 3;
    // In place, only source is worked on: destination must still be non-null, but neither it nor
    // destinationSize is otherwise used. Without swap the line is already in its stored form.
    if (inPlace) {
        if (swap) imaging::SwapRedBlue(source, source, pixels);
        return 0;
    }
    if (!Fits(sourceBytes, destinationSize)) return SVM_ERR_ARGUMENT;
    if (swap) {
        imaging::SwapRedBlue(source, destination, pixels);
    } else {
        std::memmove(destination, source, sourceBytes);
    }
    return 0;
}

std::uint32_t SortOneLine48(const std::uint8_t* source, std::uint64_t sourceBytes, std::uint8_t* destination,
                            std::uint64_t destinationSize, std::uint8_t to8Bits, std::uint8_t swap) {
    if (source == nullptr || destination == nullptr) return SVM_ERR_ARGUMENT;
    const std::uint64_t pixels = sourceBytes / 6;
    if (to8Bits) {
        if (!Fits(3 * pixels, destinationSize)) return SVM_ERR_ARGUMENT;
        imaging::SixteenToEight(source, destination, pixels, 3);
        // The swap comes after the narrowing and works within the destination, because SwapRedBlue
        // handles pixels of three bytes, not six.
        if (swap) imaging::SwapRedBlue(destination, destination, pixels);
        return 0;
    }
    if (!Fits(sourceBytes, destinationSize)) return SVM_ERR_ARGUMENT;
    if (!swap) {
        std::memmove(destination, source, sourceBytes);
        return 0;
    }
    for (std::uint64_t x = 0; x < pixels; ++x) {
        // The pixel is copied out first, so writing its first sample cannot destroy the third if
        // both lines share memory. Samples trade places but keep their own byte order: 10 11 20 21
        // 30 31 becomes 30 31 20 21 10 11.
        std::uint8_t pixel[6];
        std::memcpy(pixel, source + 6 * x, 6);
        std::uint8_t* to = destination + 6 * x;
        to[0] = pixel[4];
        to[1] = pixel[5];
        to[2] = pixel[2];
        to[3] = pixel[3];
        to[4] = pixel[0];
        to[5] = pixel[1];
    }
    return 0;
}

// Checks the strides once for the whole block, then sends each line to the routine for its depth.
// The first line that fails ends the run with its code, and lines before it stay converted.
std::uint32_t AlignmentData(std::uint8_t* source, std::uint32_t width, std::uint32_t lineCount,
                            std::uint32_t bitsPerPixel, std::uint32_t sourceBytesPerLine, std::uint8_t* destination,
                            std::uint32_t destinationBytesPerLine, std::uint8_t inPlace, std::uint8_t toColour,
                            std::uint8_t to8Bits, std::uint8_t swap, std::uint8_t toGrey, std::uint8_t invert) {
    if (source == nullptr || destination == nullptr) return SVM_ERR_ARGUMENT;
    const LineFlags f{inPlace, toColour, to8Bits, swap, toGrey, invert};
    const std::uint64_t packed = PackedBytes(bitsPerPixel, width);
    // This is also 0 when width is 0, so an empty line returns success below before any stride is
    // checked.
    const std::uint64_t converted = ConvertedBytes(bitsPerPixel, width, f);
    if (converted == 0) return 0;  // a depth no routine takes: nothing to convert
    if (sourceBytesPerLine < packed) return SVM_ERR_ARGUMENT;
    if (inPlace) {
        // The conversion works inside each source line.
        if (converted != packed) return SVM_ERR_ARGUMENT;
        // The caller's destination and its stride are dropped here, so both pointers below step
        // through the source lines by the source stride.
        destination = source;
        destinationBytesPerLine = sourceBytesPerLine;
    } else if (destinationBytesPerLine < converted) {
        return SVM_ERR_ARGUMENT;
    }
    for (std::uint64_t line = 0; line < lineCount; ++line) {
        std::uint8_t* from = source + line * sourceBytesPerLine;
        std::uint8_t* to = destination + line * destinationBytesPerLine;
        std::uint32_t rc = 0;
        switch (bitsPerPixel) {
            case 1:
                // The packed length is passed rather than the stride, so bytes between the end of
                // a line and the next are neither converted nor copied. This depth and 24 bits are
                // called in place as well, for invert and swap.
                rc = SortOneLine1(from, packed, width, to, destinationBytesPerLine, inPlace, toColour, toGrey, invert);
                break;
            case 8:
                // An in-place line has kept its length, which for 8-bit grey rules out colour, so
                // there is nothing left to do.
                if (!inPlace) rc = SortOneLine8(from, width, to, destinationBytesPerLine, toColour);
                break;
            case 16:
                if (!inPlace) rc = SortOneLine16(from, packed, to, destinationBytesPerLine, toColour, to8Bits);
                break;
            case 24:
                rc = SortOneLine24(from, packed, to, destinationBytesPerLine, inPlace, swap);
                break;
            case 48:
                // ChooseStoredLines pairs swap at this depth with to8Bits, which halves the line
                // and so cannot be in place. Lines that keep all 48 bits under its flags need no
                // change in place.
                if (!inPlace) rc = SortOneLine48(from, packed, to, destinationBytesPerLine, to8Bits, swap);
                break;
        }
        if (rc != 0) return rc;
    }
    return 0;
}

// Fills out only on success; after an error it still holds what the caller put there.
std::uint32_t ChooseStoredLines(std::uint32_t bitsPerPixel, std::uint32_t lineTarget, std::uint32_t width,
                                StoredLines* out) {
    if (out == nullptr) return SVM_ERR_ARGUMENT;
    LineFlags f;
    const bool engine = IsEnginePage(lineTarget);
    switch (bitsPerPixel) {
        case 1:
            // At most one of toGrey and toColour is set, as each belongs to a different target.
            // Targets outside these two keep the line at 1 bit.
            f.toGrey = lineTarget == kFormatJpeg;
            f.toColour = lineTarget == kFormatJpegExif;
            f.invert = engine;  // the engine's 1-bit pages have set bits black
            break;
        case 8:
            f.toColour = lineTarget == kFormatJpegExif;
            break;
        case 16:
            f.to8Bits =
                engine || lineTarget == kFormatJpeg || lineTarget == kFormatJpegExif || lineTarget == kFormatPict;
            f.toColour = lineTarget == kFormatJpegExif;
            break;
        case 24:
            f.swap = engine;  // the engine's colour pages are B, G, R
            break;
        case 48:
            // Every target that gets swap below is also in this list, so the exchange is made on
            // 8-bit samples.
            f.to8Bits =
                engine || lineTarget == kFormatJpeg || lineTarget == kFormatJpegExif || lineTarget == kFormatPict;
            f.swap = engine || lineTarget == kFormatPict;
            break;
        default:
            return SVM_ERR_MODE;
    }
    out->flags = f;
    // Both lengths come from the flags just chosen, so they agree with what AlignmentData will
    // produce. For 100 pixels at 48 bits and an engine page, sourceBytes is 600 and targetBytes
    // 300.
    out->sourceBytes = PackedBytes(bitsPerPixel, width);
    out->targetBytes = ConvertedBytes(bitsPerPixel, width, f);
    return 0;
}

// ---- The controller's intake -------------------------------------------------------------

std::uint32_t SaveModuleCore::LineTargetOf(RawRoute route, std::uint32_t output) {
    switch (route) {
        case RawRoute::TempTiff:
            return kFormatTiff;
        case RawRoute::InMemory:
            // Any output other than the two PDF formats is treated as a memory page. All three
            // results satisfy IsEnginePage, so an in-memory page gets the engine's layout either
            // way.
            return output == kFormatSinglePdf || output == kFormatMultiPdf ? output : kFormatMemory;
        case RawRoute::TempJpeg:
            // Selects the layout in which 1-bit and grey lines are widened to 24-bit colour,
            // whatever the job's output is.
            return kFormatJpegExif;
        case RawRoute::LargeTiff:
            return kFormatLargeTiff;
        case RawRoute::ImageWriter:
            return output;
        case RawRoute::None:
            break;
    }
    return 0;
}

void SaveModuleCore::ResetRawIntake() {
    // Assigning a fresh vector gives the memory back, where clear() would keep the capacity of the
    // largest page. The seen flags and their count must be reset together, as the count is only
    // ever raised alongside a flag.
    rawLineBuffer_ = std::vector<std::uint8_t>();
    rawLinesSeen_ = std::vector<bool>();
    rawLinesSeenCount_ = 0;
}

std::uint32_t SaveModuleCore::CurrentRawPage(std::uint32_t* slot) {
    if (!IsRawMode(ModeOfXformType(GetXformType()))) return SVM_ERR_MODE;
    const std::uint32_t total = GetTotalImgCount();
    // With 1000 unfinished pages the current slot still belongs to the worker.
    if (total - GetFinishedImgCount() >= kSlotCount) return SVM_ERR_BUSY;
    // Slots are reused in a ring, so with 1000 slots a total of 2005 selects slot 5.
    const std::uint32_t s = total % kSlotCount;
    // A created page that is not released yet.
    if (routes_[s] == RawRoute::None || outNames_[s] == nullptr || options_[s] != nullptr) return SVM_ERR_BUSY;
    *slot = s;
    return 0;
}

// Finds the current page, derives its stored layout, converts the block, then stores it by route.
// The unnamed fourth argument is ignored; the block's size is computed from the line count and the
// stored line length instead.
std::uint32_t SaveModuleCore::XferRawData(std::uint32_t firstLine, std::uint32_t lineCount,
                                          std::uint64_t sourceBytesPerLine, std::uint64_t, std::uint8_t* lines) {
    return CatchCode([&] {
        if (lines == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        std::uint32_t slot = 0;
        SVM_CHECK(CurrentRawPage(&slot));
        const SM_ImageProperty_Struct& page = currentProperty_;
        const std::uint64_t bitsPerPixel = std::uint64_t{page.bitsPerSample} * page.samplesPerPixel;
        const RawRoute route = routes_[slot];
        const std::uint32_t target = LineTargetOf(route, XformOutput(GetXformType()));
        StoredLines stored;
        // Depths above 48 are passed as 0, so the narrowing cast cannot turn a large product into
        // a supported depth. Five samples of 16 bits make 80, go in as 0 and are refused with
        // SVM_ERR_MODE.
        SVM_CHECK(ChooseStoredLines(bitsPerPixel > 48 ? 0 : static_cast<std::uint32_t>(bitsPerPixel), target,
                                    page.width, &stored));
        // A short stride would read past the caller's last line.
        if (sourceBytesPerLine < stored.sourceBytes || sourceBytesPerLine > std::numeric_limits<std::uint32_t>::max() ||
            stored.targetBytes > std::numeric_limits<std::uint32_t>::max()) {
            SVM_CHECK(SVM_ERR_ARGUMENT);
        }
        // Nothing is stored of a block that does not lie within the page.
        if (std::uint64_t{firstLine} + lineCount > page.height) SVM_CHECK(SVM_ERR_RANGE);
        // Tested after the range check, so an empty block that starts beyond the page height is
        // still an error, while one that starts exactly at the height succeeds.
        if (lineCount == 0) return;

        // The limits checked above make this cast and the next lossless; AlignmentData takes
        // 32-bit strides.
        const auto stride = static_cast<std::uint32_t>(sourceBytesPerLine);
        const auto targetBytes = static_cast<std::uint32_t>(stored.targetBytes);
        const std::uint32_t bpp = static_cast<std::uint32_t>(bitsPerPixel);
        const LineFlags& f = stored.flags;
        // Converted in the caller's buffer only when the stride is the packed
        // line and the conversion keeps its length.
        bool inPlace = stride == stored.targetBytes && stored.sourceBytes == stored.targetBytes;
        // The large-TIFF writer turns 16-bit samples big-endian in the buffer it
        // is given: that is never the caller's.
        if (route == RawRoute::LargeTiff && page.bitsPerSample == 16) inPlace = false;
        const std::uint64_t blockBytes = std::uint64_t{lineCount} * targetBytes;

        if (route == RawRoute::InMemory) {
            PATIMG* image = patImgs_[slot];
            if (image == nullptr || image->buffer == nullptr) SVM_CHECK(SVM_ERR_BUSY);
            // Lines are placed at multiples of targetBytes, so the page's own stride must be
            // exactly that or every line after the first would land in the wrong place.
            if (image->bytesPerLine != targetBytes) SVM_CHECK(SVM_ERR_MODE);
            std::uint8_t* at = image->buffer + std::uint64_t{firstLine} * targetBytes;
            // The caller's buffer must be writable: after this path it holds the converted lines,
            // which are then copied into the page as one block because no gaps lie between them.
            if (inPlace) {
                SVM_CHECK(AlignmentData(lines, page.width, lineCount, bpp, stride, lines, targetBytes, 1, f.toColour,
                                        f.to8Bits, f.swap, f.toGrey, f.invert));
                std::memcpy(at, lines, blockBytes);
            } else {
                SVM_CHECK(AlignmentData(lines, page.width, lineCount, bpp, stride, at, targetBytes, 0, f.toColour,
                                        f.to8Bits, f.swap, f.toGrey, f.invert));
            }
            // Sized by the first block of a page. The count is not cleared here, so a new page
            // relies on ResetRawIntake having run before it.
            if (rawLinesSeen_.size() != page.height) rawLinesSeen_.assign(page.height, false);
            for (std::uint32_t y = firstLine; y < firstLine + lineCount; ++y) {
                if (!rawLinesSeen_[y]) {
                    rawLinesSeen_[y] = true;
                    ++rawLinesSeenCount_;
                }
            }
            return;
        }

        RawPageWriter* writer = WriterOf(route);
        if (writer == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        std::uint8_t* data = lines;
        if (inPlace) {
            SVM_CHECK(AlignmentData(lines, page.width, lineCount, bpp, stride, lines, targetBytes, 1, f.toColour,
                                    f.to8Bits, f.swap, f.toGrey, f.invert));
        } else {
            // The page's one conversion buffer, grown to the largest block.
            if (rawLineBuffer_.size() < blockBytes) rawLineBuffer_.resize(blockBytes);
            // Taken only after the resize, which may move the storage. Converted lines lie
            // targetBytes apart with no padding, the stride the writer is then given.
            data = rawLineBuffer_.data();
            SVM_CHECK(AlignmentData(lines, page.width, lineCount, bpp, stride, data, targetBytes, 0, f.toColour,
                                    f.to8Bits, f.swap, f.toGrey, f.invert));
        }
        // The writers refuse lines out of order or beyond the height (0xACA01).
        SVM_CHECK(writer->ExecXferRawData(firstLine, lineCount, targetBytes, blockBytes, data));
    });
}

// Reads currentProperty_ and the one shared line count whatever slot is passed, so it must be
// called while that slot's page is still the current one.
std::uint32_t SaveModuleCore::CheckRawPageComplete(std::uint32_t slot) const {
    // Writers check their own pages when they finish.
    if (routes_[slot] != RawRoute::InMemory) return 0;
    // Repeated lines are not counted and lines outside the page are refused, so the count equals
    // the height only when every line has arrived.
    return rawLinesSeenCount_ == currentProperty_.height ? 0 : SVM_ERR_RANGE;
}

}  // namespace quenby
