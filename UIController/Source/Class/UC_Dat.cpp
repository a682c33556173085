/*
 * Turns keyed integer and string records into a byte string and back, using one buffer for both
 * directions. The Access calls look at the mode and pass on to the matching Write or Read call, so
 * a single caller sequence serves both. Open or OpenBytes must come first, and records must be
 * read in the order they were written, because a key that differs from the expected one throws
 * instead of being skipped.
 */
#include "Class/UC_Dat.h"

#include <cstring>

#include "Header/uc_codes.h"
#include "Platform/uc_files.h"

namespace fennick {

UC_Dat::~UC_Dat() = default;

void UC_Dat::Open(const std::filesystem::path& path, FILE_MODE mode) {
    path_ = path;
    mode_ = mode == FILE_MODE_READ ? FILE_MODE_READ : FILE_MODE_WRITE;
    data_.clear();
    pos_ = 0;
    if (mode_ == FILE_MODE_READ) {
        ReadWholeFile(path, data_, kMaxFileBytes);
    }
    // Set last, so a load that throws on a fresh object leaves it closed.
    open_ = true;
}

void UC_Dat::OpenBytes(std::string bytes) {
    path_.clear();
    mode_ = FILE_MODE_READ;
    data_ = std::move(bytes);
    pos_ = 0;
    open_ = true;
}

void UC_Dat::Close() {
    if (!open_) {
        return;
    }
    // Cleared before the commit, so that if CommitFile throws, a second Close does nothing and
    // does not retry.
    open_ = false;
    if (mode_ == FILE_MODE_WRITE && !path_.empty()) {
        std::string bytes = std::move(data_);
        data_.clear();
        CommitFile(path_, bytes);
    }
    data_.clear();
    pos_ = 0;
}

void UC_Dat::Abandon() {
    open_ = false;
    data_.clear();
    pos_ = 0;
}

void UC_Dat::requireMode(FILE_MODE mode) const {
    if (!open_ || mode_ != mode) {
        Throw(kErrBadArgument);
    }
}

uint32_t UC_Dat::readWord() {
    // pos_ never passes data_.size(), so the unsigned subtraction cannot wrap. With 3 bytes left,
    // the position moves to the end before the throw.
    if (data_.size() - pos_ < 4) {
        pos_ = data_.size();
        Throw(kErrEndOfData);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    pos_ += 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void UC_Dat::appendWord(uint32_t word) {
    const char bytes[4] = {static_cast<char>(word & 0xFF), static_cast<char>((word >> 8) & 0xFF),
                           static_cast<char>((word >> 16) & 0xFF), static_cast<char>((word >> 24) & 0xFF)};
    data_.append(bytes, 4);
}

void UC_Dat::IntAccess(uint32_t key, int32_t& value) {
    // Seeded with the value because write mode sends it; -1 travels as 0xFFFFFFFF and comes back
    // as -1.
    uint32_t word = static_cast<uint32_t>(value);
    IntAccess(key, word);
    value = static_cast<int32_t>(word);
}

void UC_Dat::IntAccess(uint32_t key, uint32_t& value) {
    if (mode_ == FILE_MODE_WRITE) {
        IntWrite(key, value);
    } else {
        IntRead(key, value);
    }
}

void UC_Dat::IntWrite(uint32_t key, uint32_t value) {
    requireMode(FILE_MODE_WRITE);
    appendWord(key);
    appendWord(4);
    appendWord(value);
}

void UC_Dat::IntRead(uint32_t key, uint32_t& value) {
    requireMode(FILE_MODE_READ);
    // Kept before readWord moves the position, since the trace reports where the record begins.
    const std::size_t start = pos_;
    if (readWord() != key) {
        Throw(kErrRecordLayout);
    }
    if (readWord() != 4) {
        Throw(kErrRecordLayout);
    }
    value = readWord();
    if (trace_) {
        trace_(start, key, &value, nullptr);
    }
}

void UC_Dat::StrAccess(uint32_t key, std::string& text, uint32_t& length) {
    if (mode_ == FILE_MODE_WRITE) {
        StrWrite(key, text);
    } else {
        StrRead(key, text, length);
    }
}

void UC_Dat::StrWrite(uint32_t key, const std::string& text) {
    requireMode(FILE_MODE_WRITE);
    // The text ends at its first zero byte, as a C string would.
    const std::size_t size = std::strlen(text.c_str());
    appendWord(key);
    // The length counts the zero byte: "ab" gives 3, and an empty text gives 1, never 0.
    appendWord(static_cast<uint32_t>(size + 1));
    data_.append(text.data(), size);
    data_.push_back('\0');
}

void UC_Dat::StrRead(uint32_t key, std::string& text, uint32_t& length) {
    requireMode(FILE_MODE_READ);
    length = 0;
    const std::size_t start = pos_;
    if (readWord() != key) {
        Throw(kErrRecordLayout);
    }
    const uint32_t size = readWord();
    length = size;
    if (size == 0) {
        if (trace_) {
            const std::string empty;
            trace_(start, key, nullptr, &empty);
        }
        return;
    }
    // A length past the end is the end of the data; nothing is allocated for it.
    if (size > data_.size() - pos_) {
        pos_ = data_.size();
        Throw(kErrEndOfData);
    }
    const std::string_view bytes(data_.data() + pos_, size);
    pos_ += size;
    // Bytes after the first zero are skipped but still counted in length. text is assigned only
    // once the terminator and UTF-8 checks have passed, so a bad record leaves it unchanged.
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) {
        Throw(kErrRecordLayout);
    }
    const std::string_view body = bytes.substr(0, end);
    if (!IsValidUtf8(body)) {
        Throw(kErrRecordLayout);
    }
    text.assign(body);
    if (trace_) {
        trace_(start, key, nullptr, &text);
    }
}

}  // namespace fennick
