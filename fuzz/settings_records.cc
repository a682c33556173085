// The settings files as the settings model reads them. Input: a kind byte
// (version, common, device or saved-page file) and the file's bytes. A file
// that reads, once written and read again, gives the same content, and a
// second write gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Class/UC_Dat.h"
#include "Class/UC_Layouts.h"
#include "foundation/error.h"

namespace {

using namespace fennick;

// Of each string entry only the text is compared, so entries that differ elsewhere still count as
// the same.
bool SameStore(const UC_UIIDInfo& a, const UC_UIIDInfo& b) {
    if (a.values() != b.values() || a.strings().size() != b.strings().size()) {
        return false;
    }
    // Both maps are walked in step. The sizes were found equal above, so this iterator cannot pass
    // the end while the loop runs.
    auto it = b.strings().begin();
    for (const auto& [key, list] : a.strings()) {
        if (key != it->first || list.size() != it->second.size()) {
            return false;
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].text != it->second[i].text) {
                return false;
            }
        }
        ++it;
    }
    return true;
}

bool SamePage(const UC_Control& a, const UC_Control& b) {
    if (a.records().size() != b.records().size() || a.savedEveryDocs().size() != b.savedEveryDocs().size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.records().size(); ++i) {
        // The records are held through pointers, so they are dereferenced to compare content; the
        // two pages never share addresses.
        if (!(*a.records()[i] == *b.records()[i])) {
            return false;
        }
    }
    auto it = b.savedEveryDocs().begin();
    for (const auto& [key, docs] : a.savedEveryDocs()) {
        if (key != it->first || docs.size() != it->second.size()) {
            return false;
        }
        for (std::size_t i = 0; i < docs.size(); ++i) {
            if (!(*docs[i] == *it->second[i])) {
                return false;
            }
        }
        ++it;
    }
    return true;
}

// Works for maps whose values are pointers, with the caller's function comparing what they point
// to. Keys {1, 2} and {1, 3} pass the size check and fail at the second step.
template <typename Map, typename Same>
bool SameMap(const Map& a, const Map& b, Same same) {
    if (a.size() != b.size()) {
        return false;
    }
    auto it = b.begin();
    for (const auto& [key, value] : a) {
        if (key != it->first || !same(*value, *it->second)) {
            return false;
        }
        ++it;
    }
    return true;
}

// Only a CodeError counts as a refused file; any other exception escapes and ends the run as a
// failure. The content is not cleared here, so callers pass a fresh one.
bool Read(const std::string& bytes, SettingsFileKind kind, SettingsFileContent& content) {
    UC_Dat dat;
    dat.OpenBytes(bytes);
    try {
        AccessSettingsFile(dat, kind, content);
    } catch (const foundation::CodeError&) {
        return false;
    }
    return true;
}

// The same access routine reads and writes, depending on how the file was opened, which is why the
// content is not const. A CodeError is not caught here: content that was read must also be
// writable.
std::string Write(SettingsFileKind kind, SettingsFileContent& content) {
    UC_Dat dat;
    dat.Open("", FILE_MODE_WRITE);
    AccessSettingsFile(dat, kind, content);
    std::string bytes = dat.Bytes();
    dat.Abandon();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const auto kind = static_cast<SettingsFileKind>(data[0] % 4);
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    SettingsFileContent first;
    // Arbitrary bytes may well be refused, so this is no failure, whereas the same answer for the
    // bytes written below is.
    if (!Read(bytes, kind, first)) {
        return 0;
    }
    // The written bytes are not compared with the input, which may hold the same content in
    // another form.
    const std::string written = Write(kind, first);
    SettingsFileContent second;
    if (!Read(written, kind, second)) {
        std::abort();
    }
    const bool same = first.version == second.version && SameStore(first.main, second.main) &&
                      first.lastName == second.lastName && SameMap(first.stores, second.stores, SameStore) &&
                      SameMap(first.pages, second.pages, SamePage);
    // The second write runs only if the contents match. Comparing bytes also catches differences
    // in written data that the comparisons above leave out.
    if (!same || Write(kind, second) != written) {
        std::abort();
    }
    return 0;
}
