// Fuzzes the usage log's counter-file reader on arbitrary bytes. Whatever it
// accepts must survive the writer unchanged: the written text reads back with
// the same FirstTime and counters (the names never written at 0), and writing
// what was read back gives the same bytes.
#include "ostrel/usage_xml.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "foundation/wstring.h"
#include "ostrel/counter_names.h"

namespace {

std::string build(const ostrel::UsageFileContents& contents) {
    ostrel::UsageDocument document;
    document.applicationName = "OrbelleDuvu";
    document.firstTime = contents.firstTime;
    document.version = "5.0.1";
    document.scanners = "Scanner One";
    document.counters = contents.counters.data();
    document.count = contents.counters.size();
    return ostrel::buildUsageXml(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ostrel::UsageFileContents read;
    if (!ostrel::parseUsageXml(bytes, &read)) return 0;

    const std::optional<size_t> units = foundation::utf8::utf16Length(read.firstTime);
    if (!units || *units > ostrel::kFirstTimeUnits || read.firstTime.size() > ostrel::kFirstTimeReadBytes) {
        __builtin_trap();
    }

    const std::string written = build(read);
    if (!foundation::utf8::isValid(written)) __builtin_trap();
    ostrel::UsageFileContents again;
    if (!ostrel::parseUsageXml(written, &again)) __builtin_trap();
    if (again.firstTime != read.firstTime) __builtin_trap();
    for (size_t i = 0; i < read.counters.size(); ++i) {
        const bool excluded = ostrel::isExcludedName(ostrel::tableName(i));
        if (again.counters[i] != (excluded ? 0 : read.counters[i])) __builtin_trap();
    }
    if (build(again) != written) __builtin_trap();
    return 0;
}
