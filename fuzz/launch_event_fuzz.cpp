// Fuzzes what the application reads of a launching event: the event's bytes
// decoded, flattened into arguments and a button record, and every argument
// through the option grammar and the word tables. Input that is not an event
// is read as command-line text (one argument per line) and as a 'TEXT' item.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "appleevents/codec.h"
#include "core/interface.h"
#include "core/options.h"
#include "core/startup.h"

namespace {

void arguments(const std::vector<std::string>& args) {
    const core::LaunchOptions o = core::ParseLaunchArguments(args);
    for (const std::string& a : args) {
        if (const auto p = core::ParseLaunchArgument(a)) {
            if (p->second.size() > a.size()) std::abort();
        }
    }
    for (const std::string& w : core::SplitOptionWords(o.functions)) (void)core::FunctionWordId(w);
    for (const std::string& w : core::SplitOptionWords(o.formats)) (void)core::FormatWordCode(w);
    if (const auto code = core::ErrorWordCode(o.functions)) {
        const int dialog = core::ErrorDialogId(*code);
        if (dialog != 0 && (dialog < 8102 || dialog > 8124)) std::abort();
    }
    (void)core::IsSafeDeviceName(o.device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const auto event = appleevents::decodeEvent(data, size)) {
        std::vector<core::LaunchItem> flat;
        core::CInterface::AnalysisAppleEvent(*event, flat);
        std::vector<std::string> args;
        for (const core::LaunchItem& i : flat) {
            if (const auto* s = std::get_if<std::string>(&i)) args.push_back(*s);
        }
        arguments(args);
        if (const auto record = core::ExtractPushEventData(*event)) {
            if (!record->eventData || !record->isComplete()) std::abort();
            const uint32_t page = core::GetPushScanPageID(*record->eventData);
            if (record->eventData->size() < 20 && page != 0) std::abort();
        }
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines.push_back(text.substr(start));
    arguments(lines);
    arguments(core::TextItemWords(text));
    return 0;
}
