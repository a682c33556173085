// Helpers the driver's source files share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cmstr_class.h"
#include "core/engine_table.h"
#include "foundation/wstring.h"
#include "ui/toolkit.h"

namespace core::scanmodule {

// Calls an engine function through the bound table; 0 when the engine is not
// bound (the call fails as the engine would).
template <class F, class... A>
unsigned char Engine(F ScanEngineFunctions::*entry, A&&... args) {
    const std::shared_ptr<const ScanEngineFunctions> table = m_ScanEngine.Bound();
    if (!table || !((*table).*entry)) return 0;
    return ((*table).*entry)(std::forward<A>(args)...);
}

// Runs f on the main thread while a toolkit turns it, else on the caller.
template <class F>
void OnMain(F&& f) {
    if (ui::toolkit() && !ui::isMainThread()) {
        ui::onMainThread([&] { f(); });
    } else {
        f();
    }
}

// A string object holding a path, for the engine.
class EngineText {
  public:
    explicit EngineText(const std::string& utf8) {
        const foundation::WString text = foundation::WString::fromUtf8Lossless(utf8);
        NEW_CMSTR_CLASS_WSTR_LEN(&p_, &text, static_cast<unsigned int>(std::max<std::size_t>(4096, text.length() + 1)));
    }
    ~EngineText() {
        if (p_ != nullptr) DELETE_CMSTR_CLASS(&p_);
    }
    EngineText(const EngineText&) = delete;
    EngineText& operator=(const EngineText&) = delete;
    const ICMSTR_CLASS* get() const { return p_; }

  private:
    ICMSTR_CLASS* p_ = nullptr;
};

// The kind byte of a code.
inline uint32_t KindOf(uint32_t code) { return (code >> 8) & 0xFFu; }

// Kinds that end a pass like a normal end.
inline bool SoftEndKind(uint32_t kind) {
    return kind == 10 || kind == 11 || kind == 12 || kind == 13 || kind == 27 || kind == 28;
}

// The device layer's failures after complete pages: the scanner went away
// (0xF92xx) or a page could not be taken in (0xF93xx). The pages the engine
// finished before are whole; the pass ends with them, as after a jam, and
// the failure stays the run's error.
inline bool DeviceEndKind(uint32_t kind) { return kind == 0x92 || kind == 0x93; }

// The temporary folder: settings string 0xa0009 when it is a writable folder
// of a usable length, else the private work folder (stored back).
std::string TemporaryFolder(int uicid);

// Removes a page file (never a folder).
void RemovePage(const std::string& path);

}  // namespace core::scanmodule
