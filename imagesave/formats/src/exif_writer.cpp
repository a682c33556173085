// The Exif record and the APP1 segment this module writes into its JPEG files.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "format_io.h"
#include "jpeg_header.h"
#include "quenby/jpeg_exif.h"

namespace quenby {
namespace {

// Offsets, counts and tags below are written through this one constant; it has to agree with the
// "II" in both kHead arrays, which tells a reader how to decode them.
constexpr CMUINT8Order kOrder = kCMUINT8OrderII;  // the Exif block is little-endian
// Caps how far a text field is read, however long its array is.
constexpr std::size_t kMaxTextRead = 256;
// At the limit of 65527 the length field holds exactly 0xFFFF, the largest 16-bit number: 2 bytes
// for the field itself and 6 for "Exif" and its two NULs come on top.
constexpr std::uint64_t kMaxTiffBytes = 0xFFFF - 8;  // the segment length counts 8 bytes more

// Needs a non-null text but no NUL in it: the scan stops at the capacity, so a field filled to its
// last byte is still read within bounds.
std::size_t textLength(const char* text, std::size_t capacity) {
    return strnlen(text, std::min(capacity, kMaxTextRead));
}

// A decimal number at the start of [p, end): optional sign and digits; anything
// else ends it. Saturates instead of overflowing.
std::int64_t parseDecimal(const char*& p, const char* end) {
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    std::int64_t value = 0;
    // Advances the caller's pointer past the digits, which lets rational look for the slash
    // exactly where the number ended.
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        // Once value reaches a tenth of the maximum, further digits are consumed but not added.
        // The largest result is 922337203685477579 * 10 + 9 = 9223372036854775799, still 8 below
        // the int64 maximum, so negating it is fine too.
        if (value < std::numeric_limits<std::int64_t>::max() / 10) value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

// Takes the array by reference so that its size N bounds the read. A field that is empty or starts
// with something other than a sign or digit gives 0.
template <std::size_t N>
std::int64_t decimalField(const char (&field)[N]) {
    const char* p = field;
    return parseDecimal(p, field + textLength(field, N));
}

// "numerator/denominator": both halves in the order; missing parts are 0.
std::array<std::uint8_t, 8> rational(const char* text, std::size_t capacity, CMUINT8Order order) {
    std::array<std::uint8_t, 8> out{};
    if (text == nullptr) return out;
    const char* p = text;
    const char* end = text + textLength(text, capacity);
    // The cast keeps the low 32 bits, so a negative half becomes its two's complement and the same
    // bytes serve signed and unsigned rationals.
    const auto numerator = static_cast<std::uint32_t>(parseDecimal(p, end));
    std::uint32_t denominator = 0;
    if (p < end && *p == '/') {
        ++p;
        denominator = static_cast<std::uint32_t>(parseDecimal(p, end));
    }
    // "1/125" becomes 01 00 00 00 7D 00 00 00 in little-endian order. The numerator comes first in
    // either order; only the bytes inside each half are swapped.
    changeToByteOrder(out.data(), 4, numerator, order);
    changeToByteOrder(out.data() + 4, 4, denominator, order);
    return out;
}

// Builds one IFD: its entries in order, the values that do not fit an entry
// behind them, each at the running offset (kept even).
class IfdWriter {
  public:
    // The values start behind the 2-byte entry count, 12 bytes per entry and the 4-byte link to
    // the next IFD. With start 8 and 10 entries that is 8 + 2 + 120 + 4 = 134. The count must be
    // known up front, because each value's offset is fixed as soon as it is added.
    IfdWriter(std::uint32_t start, std::size_t count)
        : count_(count), next_(static_cast<std::uint32_t>(start + 2 + 12 * count + 4)) {}

    // The offset just behind the last value so far. It is the start of whatever follows only after
    // the last value has been added.
    std::uint32_t end() const { return next_; }

    // Appends an entry with tag, type and count and leaves its value field, bytes 8 to 11, zero
    // for the caller. The pointer goes into entries_, so it must be used before the next add,
    // which may move the vector. Entries keep the order of the calls, and TIFF wants tags
    // ascending, so a new call belongs at its tag's place.
    std::uint8_t* add(std::uint16_t tag, ExifFormat type, std::uint32_t count) {
        std::array<std::uint8_t, 12>& e = entries_.emplace_back();
        e.fill(0);
        changeToByteOrder(e.data(), 2, tag, kOrder);
        changeToByteOrder(e.data() + 2, 2, type, kOrder);
        changeToByteOrder(e.data() + 4, 4, count, kOrder);
        return e.data();
    }
    // A short takes the first two bytes of the value field; the other two stay zero from add.
    void addShort(std::uint16_t tag, std::int64_t value) {
        changeToByteOrder(add(tag, kExifFormatShort, 1) + 8, 2, static_cast<std::uint32_t>(value), kOrder);
    }
    void addLong(std::uint16_t tag, std::uint32_t value) {
        changeToByteOrder(add(tag, kExifFormatLong, 1) + 8, 4, value, kOrder);
    }
    // A value of more than 4 bytes, behind the entries.
    void addOutOfLine(std::uint16_t tag, ExifFormat type, std::uint32_t count, const std::uint8_t* bytes,
                      std::size_t size) {
        // The offset must be stored before append moves next_ past the value.
        changeToByteOrder(add(tag, type, count) + 8, 4, next_, kOrder);
        append(bytes, size);
    }
    void addRational(std::uint16_t tag, const char* text, std::size_t capacity) {
        const std::array<std::uint8_t, 8> value = rational(text, capacity, kOrder);
        addOutOfLine(tag, kExifFormatRational, 1, value.data(), value.size());
    }
    // Takes numerator and denominator in turn, so the list needs an even length. {313, 1000, 329,
    // 1000} gives 16 bytes and a count of 2.
    void addRationals(std::uint16_t tag, std::initializer_list<std::uint32_t> halves) {
        std::vector<std::uint8_t> bytes(halves.size() * 4);
        std::size_t i = 0;
        for (std::uint32_t v : halves) changeToByteOrder(&bytes[4 * i++], 4, v, kOrder);
        addOutOfLine(tag, kExifFormatRational, static_cast<std::uint32_t>(halves.size() / 2), bytes.data(),
                     bytes.size());
    }
    // A text value (ASCII with its NUL, or UNDEFINED bytes), through setTagValue.
    void addText(std::uint16_t tag, const char* text, std::size_t capacity, ExifFormat type) {
        // The count of 0 is a placeholder that setTagValue overwrites. It also fills the value
        // field and moves next_, but it never stores an out-of-line text; that is done below.
        std::uint8_t* entry = add(tag, type, 0);
        const std::uint32_t before = next_;
        setTagValue(text, capacity, entry, &next_, kOrder, type);
        const std::size_t taken = next_ - before;  // 0 when the value stands in the entry
        if (taken == 0) return;
        const std::size_t length = textLength(text, capacity);
        values_.insert(values_.end(), text, text + length);
        // Brings values_ back in step with next_. "Scan" has length 4 and count 5, so 6 bytes were
        // taken: 4 of text, then 2 zeros. "Scans" has count 6 and needs just 1 zero.
        values_.resize(values_.size() + taken - length, 0);  // NUL and pad byte
    }
    // A value of exactly `count` bytes: the field's text, zero-padded (ASCII
    // keeps room for its NUL).
    void addFixedText(std::uint16_t tag, ExifFormat type, const char* text, std::size_t capacity, std::uint32_t count) {
        std::vector<std::uint8_t> bytes(count, 0);
        const std::size_t room = type == kExifFormatAscii ? count - 1 : count;
        std::memcpy(bytes.data(), text, std::min(textLength(text, capacity), room));
        if (count <= 4) {
            std::memcpy(add(tag, type, count) + 8, bytes.data(), count);
        } else {
            addOutOfLine(tag, type, count, bytes.data(), bytes.size());
        }
    }
    // Sets the 32-bit value field of the entry with the tag.
    void patch(std::uint16_t tag, std::uint32_t value) {
        for (auto& e : entries_) {
            if (readByteOrder(e.data(), 2, kOrder) == tag) changeToByteOrder(e.data() + 8, 4, value, kOrder);
        }
    }

    void serialize(std::vector<std::uint8_t>& out, std::uint32_t nextIfd) const {
        // A differing count would shift the values against the offsets stored in the entries, so
        // it is refused before anything is appended.
        if (entries_.size() != count_) SVM_CHECK(SVM_ERR_ARGUMENT);
        std::uint8_t word[4];
        changeToByteOrder(word, 2, static_cast<std::uint32_t>(count_), kOrder);
        out.insert(out.end(), word, word + 2);
        // The order of count, entries, link and values is the layout the constructor's offset
        // assumes. The bytes appended add up to end() minus start, which lets the next IFD follow
        // directly.
        for (const auto& e : entries_) out.insert(out.end(), e.begin(), e.end());
        changeToByteOrder(word, 4, nextIfd, kOrder);
        out.insert(out.end(), word, word + 4);
        out.insert(out.end(), values_.begin(), values_.end());
    }

  private:
    void append(const std::uint8_t* bytes, std::size_t size) {
        values_.insert(values_.end(), bytes, bytes + size);
        // Pads an odd size with a zero so that the next value starts at an even offset; next_ must
        // grow by the same amount as values_.
        if (size % 2 != 0) values_.push_back(0);
        next_ += static_cast<std::uint32_t>(size + size % 2);
    }

    std::size_t count_;
    std::uint32_t next_;
    std::vector<std::array<std::uint8_t, 12>> entries_;
    std::vector<std::uint8_t> values_;
};

template <std::size_t N>
void setText(char (&field)[N], std::string_view text) {
    // Leaves one byte for the NUL. Bytes behind the NUL keep their old content, so readers have to
    // stop at it, as textLength does.
    const std::size_t n = foundation::utf8::cutLength(text, N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

void setWideText(char (&field)[256], const foundation::WString* text) {
    if (text == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
    setText(field, text->toUtf8());
}

// Whole dpi, truncated toward zero, as "n/1".
std::string resolutionText(double dpi) {
    double whole = std::trunc(dpi);
    // Written as a negation so that NaN, which fails every comparison, also becomes 0 along with
    // negative numbers.
    if (!(whole > 0)) whole = 0;
    // Converting a double beyond the uint32 range would be undefined, so it is capped first. 299.9
    // gives "299/1", infinity gives "4294967295/1".
    whole = std::min(whole, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    return fmt::format("{}/1", static_cast<std::uint32_t>(whole));
}

// Reduces a flag byte to 0 or 1, so a flag stored as 2 still adds just one entry to the counts in
// MakeExifSegment.
bool flag(std::uint8_t f) { return f != 0; }

// The process clock's wall time in the local time zone.
bool localNow(std::tm* local) {
    const std::time_t now = std::chrono::system_clock::to_time_t(dispatch::wallNow());
    return localtime_r(&now, local) != nullptr;
}

}  // namespace

// Fills the count and value field of a 12-byte entry; tag and type stay as the caller set them. Up
// to 4 bytes go into the entry itself: "abc" as ASCII counts 4 with its NUL. "abcd" counts 5, so
// the entry gets *runningOffset, which then grows by 6 to stay even. The caller must place the
// text at the old offset. A null text counts as empty.
void setTagValue(const char* text, std::size_t capacity, std::uint8_t* entry, std::uint32_t* runningOffset,
                 CMUINT8Order order, ExifFormat format) {
    const std::size_t length = text == nullptr ? 0 : textLength(text, capacity);
    const auto count = static_cast<std::uint32_t>(format == kExifFormatAscii ? length + 1 : length);
    changeToByteOrder(entry + 4, 4, count, order);
    if (count < 5) {
        std::memset(entry + 8, 0, 4);
        if (length > 0) std::memcpy(entry + 8, text, std::min<std::size_t>(length, 4));
        return;
    }
    changeToByteOrder(entry + 8, 4, *runningOffset, order);
    *runningOffset += count + count % 2;
}

std::array<std::uint8_t, 8> getRational(const char* text, std::size_t capacity, CMUINT8Order order) {
    return rational(text, capacity, order);
}

// "-1/2" in little-endian order gives FF FF FF FF 02 00 00 00.
std::array<std::uint8_t, 8> getSRational(const char* text, std::size_t capacity, CMUINT8Order order) {
    // The halves are stored as two's complement 32-bit numbers either way.
    return rational(text, capacity, order);
}

// Lays out three IFDs and the thumbnail back to back: IFD0 at offset 8, the Exif IFD at its end,
// IFD1 behind that, then the thumbnail bytes. Offsets count from the "II" of the TIFF header, not
// from the start of the segment. All three are built first, because each start depends on the size
// of the part before it, and only then written out.
std::uint32_t MakeExifSegment(const ExifData& exif, const std::uint8_t* thumbnail, std::size_t thumbnailLength,
                              std::vector<std::uint8_t>* segment) {
    if (segment == nullptr || (thumbnail == nullptr && thumbnailLength != 0)) return SVM_ERR_ARGUMENT;
    return detail::guardCode([&] {
        // Chromaticities bring three entries: two in IFD0 and the gamma in the Exif IFD, which is
        // why chroma appears in both counts.
        const bool chroma = flag(exif.hasChromaticities);
        const std::size_t ifd0Count =
            10 + flag(exif.hasImageDescription) + flag(exif.hasArtist) + 2 * static_cast<std::size_t>(chroma);
        // The fixed numbers, 10 and here 7, stand for the entries added unconditionally. Whoever
        // adds or drops an entry below must change the count and its condition alike, or serialize
        // refuses the record.
        const std::size_t exifCount = 7 + flag(exif.hasExposureTime) + flag(exif.hasFNumber) + flag(exif.hasISOSpeed) +
                                      flag(exif.hasDateTimeOriginal) + flag(exif.hasShutterSpeed) +
                                      flag(exif.hasAperture) + flag(exif.hasFlash) + flag(exif.hasUserComment) +
                                      flag(exif.customRendered) + flag(exif.hasSceneCaptureType) + chroma;

        IfdWriter ifd0(8, ifd0Count);
        if (flag(exif.hasImageDescription))
            ifd0.addText(0x010E, exif.imageDescription, sizeof exif.imageDescription, kExifFormatAscii);
        ifd0.addText(0x010F, exif.make, sizeof exif.make, kExifFormatAscii);
        ifd0.addText(0x0110, exif.model, sizeof exif.model, kExifFormatAscii);
        ifd0.addShort(0x0112, 1);
        ifd0.addRational(0x011A, exif.xResolution, sizeof exif.xResolution);
        ifd0.addRational(0x011B, exif.yResolution, sizeof exif.yResolution);
        ifd0.addShort(0x0128, decimalField(exif.resolutionUnit));
        ifd0.addText(0x0131, exif.software, sizeof exif.software, kExifFormatAscii);
        ifd0.addFixedText(0x0132, kExifFormatAscii, exif.dateTime, sizeof exif.dateTime, 20);
        if (flag(exif.hasArtist)) {
            char artist[21] = {};
            // Copies at most 20 bytes into a zeroed array of 21, so the artist text always ends in
            // a NUL.
            std::memcpy(artist, exif.artist, std::min<std::size_t>(textLength(exif.artist, sizeof exif.artist), 20));
            ifd0.addText(0x013B, artist, sizeof artist, kExifFormatAscii);
        }
        if (chroma) {
            ifd0.addRationals(0x013E, {313, 1000, 329, 1000});
            ifd0.addRationals(0x013F, {64, 100, 33, 100, 21, 100, 71, 100, 15, 100, 6, 100});
        }
        ifd0.addShort(0x0213, decimalField(exif.yCbCrPositioning));
        // The pointer to the Exif IFD lives in its entry and adds nothing behind the entries, so
        // end() is final here and can be patched in.
        ifd0.addLong(0x8769, 0);
        const std::uint32_t exifStart = ifd0.end();
        ifd0.patch(0x8769, exifStart);

        IfdWriter exifIfd(exifStart, exifCount);
        if (flag(exif.hasExposureTime)) exifIfd.addRational(0x829A, exif.exposureTime, sizeof exif.exposureTime);
        if (flag(exif.hasFNumber)) exifIfd.addRational(0x829D, exif.fNumber, sizeof exif.fNumber);
        if (flag(exif.hasISOSpeed)) exifIfd.addShort(0x8827, decimalField(exif.isoSpeed));
        exifIfd.addFixedText(0x9000, kExifFormatUndefined, exif.exifVersion, sizeof exif.exifVersion, 4);
        if (flag(exif.hasDateTimeOriginal))
            exifIfd.addFixedText(0x9003, kExifFormatAscii, exif.dateTimeOriginal, sizeof exif.dateTimeOriginal, 20);
        exifIfd.addFixedText(0x9004, kExifFormatAscii, exif.dateTimeDigitized, sizeof exif.dateTimeDigitized, 20);
        {
            static constexpr std::uint8_t kComponents[4] = {1, 2, 3, 0};
            // The pointer from add is used within the same statement, before another add could
            // invalidate it.
            std::memcpy(exifIfd.add(0x9101, kExifFormatUndefined, 4) + 8, kComponents, 4);
        }
        if (flag(exif.hasShutterSpeed)) {
            const std::array<std::uint8_t, 8> v = getSRational(exif.shutterSpeed, sizeof exif.shutterSpeed, kOrder);
            exifIfd.addOutOfLine(0x9201, kExifFormatSRational, 1, v.data(), v.size());
        }
        if (flag(exif.hasAperture)) exifIfd.addRational(0x9202, exif.aperture, sizeof exif.aperture);
        if (flag(exif.hasFlash)) exifIfd.addShort(0x9209, decimalField(exif.flash));
        if (flag(exif.hasUserComment)) {
            // The value is 264 bytes whatever the length of the text; the rest of the zeroed
            // buffer serves as padding.
            std::vector<std::uint8_t> comment(8 + 256, 0);  // character code undefined, then the text
            std::memcpy(comment.data() + 8, exif.userComment, strnlen(exif.userComment, sizeof exif.userComment));
            exifIfd.addOutOfLine(0x9286, kExifFormatUndefined, 264, comment.data(), comment.size());
        }
        exifIfd.addFixedText(0xA000, kExifFormatUndefined, exif.flashpixVersion, sizeof exif.flashpixVersion, 4);
        // A text of "-1", as XformExifInfo sets it for other than 3 samples, is stored as FF FF.
        exifIfd.addShort(0xA001, decimalField(exif.colorSpace));
        exifIfd.addShort(0xA002, decimalField(exif.pixelXDimension));
        exifIfd.addShort(0xA003, decimalField(exif.pixelYDimension));
        // This field is both the presence flag and the reason for the value: any nonzero byte
        // writes 1.
        if (flag(exif.customRendered)) exifIfd.addShort(0xA401, 1);
        if (flag(exif.hasSceneCaptureType)) exifIfd.addShort(0xA406, decimalField(exif.sceneCaptureType));
        if (chroma) exifIfd.addRational(0xA500, exif.gamma, sizeof exif.gamma);
        const std::uint32_t ifd1Start = exifIfd.end();

        IfdWriter ifd1(ifd1Start, 7);
        ifd1.addShort(0x0103, decimalField(exif.thumbCompression));
        ifd1.addShort(0x0112, 1);
        // IFD1 repeats the resolution and unit of the main picture for the thumbnail.
        ifd1.addRational(0x011A, exif.xResolution, sizeof exif.xResolution);
        ifd1.addRational(0x011B, exif.yResolution, sizeof exif.yResolution);
        ifd1.addShort(0x0128, decimalField(exif.resolutionUnit));
        ifd1.addLong(0x0201, 0);
        ifd1.addLong(0x0202, static_cast<std::uint32_t>(thumbnailLength));
        // The thumbnail follows IFD1's last value directly, so IFD1's end is its offset.
        const std::uint32_t thumbnailStart = ifd1.end();
        ifd1.patch(0x0201, thumbnailStart);

        const std::uint64_t tiffBytes = std::uint64_t{thumbnailStart} + thumbnailLength;
        // Summed in 64 bits, so a huge thumbnail length cannot wrap and slip under the limit, even
        // though the entry above took only its low 32 bits.
        if (tiffBytes > kMaxTiffBytes) SVM_CHECK(SVM_ERR_ARGUMENT);

        std::vector<std::uint8_t>& out = *segment;
        // A refusal above leaves the caller's segment as it was. The thumbnail must not point into
        // that vector, since clearing and growing it here would invalidate the bytes before they
        // are copied.
        out.clear();
        // The 10 bytes are the marker (2), the length (2) and "Exif" with two NULs (6).
        out.reserve(static_cast<std::size_t>(tiffBytes) + 10);
        // The two zeros after FF E1 hold the place of the length set below. The last 8 bytes are
        // the TIFF header, whose final field, 8, is the offset of IFD0.
        static constexpr std::uint8_t kHead[18] = {0xFF, 0xE1, 0,   0,    'E', 'x', 'i', 'f', 0,
                                                   0,    'I',  'I', 0x2A, 0,   8,   0,   0,   0};
        out.insert(out.end(), kHead, kHead + sizeof kHead);
        // The length leaves out the two marker bytes: 1000 TIFF bytes give 1008.
        set_WORD(&out[2], static_cast<std::uint16_t>(tiffBytes + 8));
        // Must be written in the order in which the starts were computed. IFD0 links to IFD1,
        // while the Exif IFD is reached through tag 0x8769 and therefore ends its own chain with
        // 0.
        ifd0.serialize(out, ifd1Start);
        exifIfd.serialize(out, 0);
        ifd1.serialize(out, 0);
        if (thumbnailLength > 0) out.insert(out.end(), thumbnail, thumbnail + thumbnailLength);
    });
}

// Stores the values as text, numbers included; MakeExifSegment parses them back. The has... flags
// and the thumbnail length are not set here, so the caller supplies them. Fields are filled one
// after another, and a failure midway, such as a null make, leaves the earlier ones changed.
std::uint32_t XformExifInfo(const ISM_OPTION_INFO* option, const SM_ImageProperty_Struct* property, ExifData* exif) {
    if (option == nullptr || property == nullptr || exif == nullptr) return SVM_ERR_ARGUMENT;
    return detail::guardCode([&] {
        setWideText(exif->make, option->GetExifMake());
        setWideText(exif->model, option->GetExifModel());
        setWideText(exif->software, option->GetExifSoftware());
        setText(exif->xResolution, resolutionText(property->xResolution));
        setText(exif->yResolution, resolutionText(property->yResolution));
        setText(exif->resolutionUnit, "2");

        // Exif's own form "YYYY:MM:DD HH:MM:SS": date readers skip any other.
        std::string stamp;
        // The clock is read once, so both dates carry the same second.
        SVM_CHECK(ExifDateTimeNow(&stamp));
        setText(exif->dateTime, stamp);
        setText(exif->dateTimeDigitized, stamp);

        setText(exif->yCbCrPositioning, "1");
        setText(exif->exifVersion, "0221");
        setText(exif->componentsConfiguration, "0123");
        setText(exif->flashpixVersion, "0100");
        setText(exif->colorSpace, property->samplesPerPixel == 3 ? "1" : "-1");
        setText(exif->pixelXDimension, fmt::format("{}", property->width));
        setText(exif->pixelYDimension, fmt::format("{}", property->height));
        setText(exif->thumbResolutionUnit, "2");
        setText(exif->thumbCompression, "6");
        exif->customRendered = option->GetAutoImageProcess() == 4080 ? 1 : 0;
    });
}

std::uint32_t ExifDateTimeNow(std::string* text) {
    if (text == nullptr) return SVM_ERR_ARGUMENT;
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: 124 and 0 print as
    // "2024:01". A four-digit year gives 19 characters, which with a NUL fill the 20 bytes of a
    // date entry.
    std::tm local{};
    if (!localNow(&local)) return SVM_ERR_RANGE;
    *text = fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec);
    return 0;
}

// Builds the record without the FF E1 marker and length, which a caller has to put in front. There
// is no IFD1 and no thumbnail, so IFD0's link is 0. The texts pass through fixed arrays first,
// which cuts them to the sizes the IfdWriter calls expect.
std::uint32_t MakeDefaultExifPayload(const DefaultExifTags& tags, std::vector<std::uint8_t>* payload) {
    if (payload == nullptr) return SVM_ERR_ARGUMENT;
    return detail::guardCode([&] {
        char make[256], model[256], software[256], dateTime[20];
        setText(make, tags.make);
        setText(model, tags.model);
        setText(software, tags.software);
        setText(dateTime, tags.dateTime);
        const bool hasModel = model[0] != '\0';
        // An empty model drops its entry, so the count has to follow. With a model there are 9
        // entries, and the values start at 8 + 2 + 108 + 4 = 122.
        IfdWriter ifd0(8, 8 + (hasModel ? 1 : 0));
        ifd0.addText(0x010F, make, sizeof make, kExifFormatAscii);
        if (hasModel) ifd0.addText(0x0110, model, sizeof model, kExifFormatAscii);
        ifd0.addShort(0x0112, 1);
        ifd0.addRationals(0x011A, {tags.xResolution, 1});
        ifd0.addRationals(0x011B, {tags.yResolution, 1});
        ifd0.addShort(0x0128, 2);
        ifd0.addText(0x0131, software, sizeof software, kExifFormatAscii);
        ifd0.addFixedText(0x0132, kExifFormatAscii, dateTime, sizeof dateTime, 20);
        ifd0.addLong(0x8769, 0);
        const std::uint32_t exifStart = ifd0.end();
        ifd0.patch(0x8769, exifStart);

        IfdWriter exifIfd(exifStart, 5);
        exifIfd.addFixedText(0x9000, kExifFormatUndefined, "0221", 5, 4);
        exifIfd.addFixedText(0x9004, kExifFormatAscii, dateTime, sizeof dateTime, 20);
        static constexpr std::uint8_t kComponents[4] = {1, 2, 3, 0};
        std::memcpy(exifIfd.add(0x9101, kExifFormatUndefined, 4) + 8, kComponents, 4);
        exifIfd.addFixedText(0xA000, kExifFormatUndefined, "0100", 5, 4);
        exifIfd.addShort(0xA001, tags.grey ? 0xFFFF : 1);

        std::vector<std::uint8_t>& out = *payload;
        out.clear();
        static constexpr std::uint8_t kHead[14] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0};
        out.insert(out.end(), kHead, kHead + sizeof kHead);
        ifd0.serialize(out, 0);
        exifIfd.serialize(out, 0);
        // Leaves room for the 2-byte length that counts itself, so a payload may have 65533 bytes.
        // The check comes after writing: on this error the payload already holds the new bytes.
        if (out.size() > 0xFFFF - 2) SVM_CHECK(SVM_ERR_ARGUMENT);
    });
}

namespace detail {

// Reads the header and thumbnail, builds the new segment, then writes the edited header followed
// by the picture from its start of scan. The JPEG stays open to the end because writeJpegCopy
// still copies the scan data from it.
std::uint32_t writeExifJpeg(const foundation::WString& jpegPath, const foundation::WString& thumbnailPath,
                            const ExifData* exif, const foundation::WString& outputPath, bool joinTables) {
    if (exif == nullptr) return SVM_ERR_ARGUMENT;
    return guardCode([&] {
        const std::int64_t thumbLength = decimalField(exif->thumbLength);
        if (thumbLength <= 0) SVM_CHECK(SVM_ERR_NO_MEMORY);
        // Checked before the buffer is allocated, so the text field can ask for 65527 bytes at
        // most. A missing or unreadable number parses as 0 and is refused above.
        if (static_cast<std::uint64_t>(thumbLength) > kMaxTiffBytes) SVM_CHECK(SVM_ERR_ARGUMENT);

        FileObject jpeg;
        jpeg.openRead(jpegPath);
        JpegHeader header(jpeg.get());
        // The walk must come first: the segments, the insert position and the start of scan used
        // below are its results.
        if (!header.walk() || !header.hasSos()) SVM_CHECK(SVM_ERR_FILE_FORMAT);
        HeaderEdit edit;
        // Drops an Exif segment already present, so the new one replaces it instead of standing
        // beside it.
        edit.cutExif = true;
        edit.insertAt = header.app1InsertPos();
        if (joinTables) {
            const auto has = [&](std::uint8_t marker) {
                return std::any_of(header.segments().begin(), header.segments().end(),
                                   [&](const JpegSegment& s) { return s.marker == marker; });
            };
            // Joining needs at least one table segment of each kind to join.
            if (!has(kMarkerDQT) || !has(kMarkerDHT)) SVM_CHECK(SVM_ERR_FILE_FORMAT);
            edit.joinTables = true;
        }

        std::vector<std::uint8_t> thumbnail(static_cast<std::size_t>(thumbLength));
        {
            // The inner scope closes the thumbnail file before any output is written. Exactly
            // thumbLength bytes are read from its start; a shorter file is a format error and a
            // longer one is cut.
            FileObject thumb;
            thumb.openRead(thumbnailPath);
            readAt(thumb.get(), 0, thumbnail.data(), static_cast<std::uint32_t>(thumbnail.size()));
        }
        std::vector<std::uint8_t> segment;
        SVM_CHECK(MakeExifSegment(*exif, thumbnail.data(), thumbnail.size(), &segment));
        // Only a pointer is kept, so segment has to outlive the rebuildHeader call.
        edit.insert = &segment;
        const std::vector<std::uint8_t> rebuilt = rebuildHeader(header, header.sos(), edit);
        writeJpegCopy(jpeg.get(), header, rebuilt, outputPath);
    });
}

}  // namespace detail

std::uint32_t writeExifToJPEGHeader(const foundation::WString& jpegPath, const foundation::WString& thumbnailPath,
                                    const ExifData* exif, const foundation::WString* outputPath) {
    // Without an output path the JPEG itself is rewritten; the tables stay as they are.
    return detail::writeExifJpeg(jpegPath, thumbnailPath, exif, outputPath != nullptr ? *outputPath : jpegPath, false);
}

}  // namespace quenby
