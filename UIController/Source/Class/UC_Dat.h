// A settings record file: a flat sequence of keyed records, written or read
// through one sequence of access calls, so that a file's layout is defined once.
//
//   integer record: u32 key, u32 length (4), 4-byte value
//   string record:  u32 key, u32 byte length L, L bytes of UTF-8 text ending in a zero byte
//
// All integers little-endian. Read mode takes the whole file at Open (at most
// 16 MiB); write mode builds the bytes in memory and Close commits them
// atomically (temporary ".<name>.XXXXXX" beside the file, full sync). The
// caller holds the settings lock from Open to Close. A write that is never
// closed, or whose access throws before Close, leaves the old file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace fennick {

enum FILE_MODE : uint32_t {
    FILE_MODE_READ = 0,
    FILE_MODE_WRITE = 1,
};

class UC_Dat {
  public:
    static constexpr std::size_t kMaxFileBytes = 16u << 20;

    UC_Dat() = default;
    ~UC_Dat();  // drops an uncommitted write
    UC_Dat(const UC_Dat&) = delete;
    UC_Dat& operator=(const UC_Dat&) = delete;

    // Read: loads the file (0xDC901 missing, 0xECA04 over 16 MiB, else the
    // platform's code). Write: starts an empty file in memory.
    void Open(const std::filesystem::path& path, FILE_MODE mode);
    // Read from bytes in memory (tools and tests).
    void OpenBytes(std::string bytes);
    // Write mode: commits the bytes (throws the failure's code, the old file
    // staying). Read mode: forgets the data. Nothing when not open.
    void Close();
    // Write mode without commit: drops the bytes.
    void Abandon();

    FILE_MODE GetFileMode() const { return mode_; }
    bool IsOpen() const { return open_; }

    void IntAccess(uint32_t key, int32_t& value);
    void IntAccess(uint32_t key, uint32_t& value);
    void IntWrite(uint32_t key, uint32_t value);
    void IntRead(uint32_t key, uint32_t& value);

    // length: write mode ignores it; read mode gets the record's byte length
    // (0 leaves text as it was).
    void StrAccess(uint32_t key, std::string& text, uint32_t& length);
    void StrWrite(uint32_t key, const std::string& text);
    void StrRead(uint32_t key, std::string& text, uint32_t& length);

    // Read position (read mode) or bytes built so far (write mode).
    std::size_t Offset() const { return mode_ == FILE_MODE_READ ? pos_ : data_.size(); }
    std::size_t Size() const { return data_.size(); }
    bool AtEnd() const { return pos_ >= data_.size(); }
    // Write mode: the bytes built so far.
    const std::string& Bytes() const { return data_; }

    // Read mode: called for each record read whole, with its offset, key and
    // either its integer or its text (tools).
    using Trace = std::function<void(std::size_t offset, uint32_t key, const uint32_t* value, const std::string* text)>;
    void SetTrace(Trace trace) { trace_ = std::move(trace); }

  private:
    uint32_t readWord();
    void appendWord(uint32_t word);
    void requireMode(FILE_MODE mode) const;

    std::filesystem::path path_;
    std::string data_;
    std::size_t pos_ = 0;
    FILE_MODE mode_ = FILE_MODE_READ;
    bool open_ = false;
    Trace trace_;
};

}  // namespace fennick
