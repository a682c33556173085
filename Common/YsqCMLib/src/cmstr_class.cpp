// The bounded string object.
#include "cmstr_class.h"

#include <memory>
#include <new>

#include "com_internal.h"
#include "wide_format.h"
#include "ysqcml_func.h"

using foundation::WString;
using tamsin::guarded;

namespace {

constexpr std::u16string_view kSlash = u"/";

class CMSTR_CLASS final : public ICMSTR_CLASS {
  public:
    CMSTR_CLASS() = default;

    unsigned int ComAllocWString(unsigned int max) override { return replace(WString(), max); }

    unsigned int ComAllocWString(const char* text, unsigned int max) override {
        if (text == nullptr) return CMERR_BAD_ARGUMENT;
        return guarded([&]() -> unsigned int {
            auto converted = WString::fromUtf8(text);
            if (!converted) return CMERR_NO_MEMORY;
            return replace(std::move(*converted), max);
        });
    }

    unsigned int ComAllocWString(const WString* text, unsigned int max) override {
        if (text == nullptr) return CMERR_BAD_ARGUMENT;
        return guarded([&]() -> unsigned int { return replace(*text, max); });
    }

    unsigned int ComReleaseWString() override {
        if (!text_) return CMERR_NO_OBJECT;
        text_.reset();
        max_ = 0;
        return CM_OK;
    }

    unsigned int ComSetStrInit() override {
        if (!text_) return CMERR_NO_OBJECT;
        text_->clear();
        return CM_OK;
    }

    unsigned int ComSprintf(const char* format, ...) override {
        if (format == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CM_OK;  // nothing to store into
        if (max_ == 0) {
            text_->clear();
            return CM_OK;
        }
        va_list args;
        va_start(args, format);
        const unsigned int rc = guarded([&]() -> unsigned int {
            std::string bytes;
            const unsigned int formatted = tamsin::formatNarrow(bytes, max_ - 1, format, args);
            if (formatted != CM_OK) return formatted;
            auto converted = WString::fromUtf8(bytes);
            if (!converted) return CMERR_NO_MEMORY;
            *text_ = std::move(*converted);
            return CM_OK;
        });
        va_end(args);
        return rc;
    }

    unsigned int ComWSprintf(const WString* format, ...) override {
        if (format == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CMERR_NO_OBJECT;
        va_list args;
        va_start(args, format);
        const bool ok = tamsin::formatWide(*format, args, *text_);
        va_end(args);
        return ok ? CM_OK : CMERR_NO_MEMORY;
    }

    unsigned int ComCopyString(char* buffer, unsigned int size) const override {
        if (!text_) return CMERR_NO_OBJECT;
        return ComWcharToMchar(buffer, size, text_.get());
    }

    const WString* ComGetWString() const override { return text_.get(); }

    unsigned int ComSetString(const char* text) override {
        if (text == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CMERR_NO_OBJECT;
        return guarded([&]() -> unsigned int {
            auto converted = WString::fromUtf8(text);
            if (!converted) return CMERR_PLATFORM_OBJECT;
            *text_ = std::move(*converted);
            return CM_OK;
        });
    }

    unsigned int ComWStrcpy(const WString* text) override {
        if (text == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CMERR_NO_OBJECT;
        return ::ComWStrcpy(text_.get(), 0, text);
    }

    unsigned int ComWStrncpy(const WString* text, unsigned int count) override {
        if (text == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CMERR_NO_OBJECT;
        return ::ComWStrncpy(text_.get(), 0, text, count);
    }

    unsigned int ComGetMaxLength() const override { return max_; }

    unsigned int ComWStrlen(unsigned int* length) const override {
        if (length == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CMERR_NO_OBJECT;
        return ::ComWStrlen(text_.get(), 0, length);
    }

    unsigned int ComWStrcmp(const WString* other, int* result) const override {
        if (result == nullptr) return CMERR_BAD_ARGUMENT;
        *result = 0;
        if (other == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CMERR_NO_OBJECT;
        return ::ComWStrcmp(text_.get(), other, result);
    }

    unsigned int ComWStrStr(const WString* sub, int mode, int* notFound) const override {
        if (notFound == nullptr) return CMERR_BAD_ARGUMENT;
        *notFound = 0;
        if (sub == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CMERR_NO_OBJECT;
        return ::ComWStrStr(text_.get(), sub, mode, notFound);
    }

    unsigned int ComWStrMacth(const WString* pattern, int* noMatch) const override {
        if (noMatch == nullptr) return CMERR_BAD_ARGUMENT;
        *noMatch = 0;
        if (pattern == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CMERR_NO_OBJECT;
        return ::ComWStrMacth(text_.get(), pattern, noMatch);
    }

    unsigned int ComWStrcat(const WString* text) override {
        if (text == nullptr) return CMERR_BAD_ARGUMENT;
        if (!text_) return CMERR_NO_OBJECT;
        return ::ComWStrcat(text_.get(), 0, text);
    }

    unsigned int ComWAddSlash() override {
        if (!text_) return CMERR_NO_OBJECT;
        return ::ComWAddSlash(text_.get(), 0);
    }

    unsigned int ComWGetFileName(WString* out, unsigned int /*size*/) const override {
        if (const unsigned int rc = pathChecks(out); rc != CM_OK) return rc;
        return guarded([&]() -> unsigned int {
            const std::u16string& units = text_->units();
            const std::size_t slash = units.rfind(u'/');
            *out = WString(slash == std::u16string::npos ? units : units.substr(slash + 1));
            return CM_OK;
        });
    }

    unsigned int ComWGetDirectoryName(WString* out, unsigned int /*size*/) const override {
        if (const unsigned int rc = pathChecks(out); rc != CM_OK) return rc;
        return guarded([&]() -> unsigned int {
            *out = WString(folderOf(text_->units()));
            return CM_OK;
        });
    }

    std::optional<WString> ComWGetExtension() const override {
        if (!text_ || text_->empty() || text_->endsWith(kSlash)) return std::nullopt;
        try {
            const std::u16string& units = text_->units();
            const std::size_t dot = extensionDot(units);
            if (dot == std::u16string::npos || dot + 1 == units.size()) return std::nullopt;
            return WString(units.substr(dot + 1));
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }

    unsigned int ComWExchangeExtension(const WString* extension) override {
        if (const unsigned int rc = pathChecks(extension); rc != CM_OK) return rc;
        const std::u16string& units = text_->units();
        if (units.find(u'.') == std::u16string::npos) return CMERR_BAD_ARGUMENT;
        // An extension holding a "/" would make a different path.
        if (extension->units().find(u'/') != std::u16string::npos) return CMERR_PLATFORM_CALL;
        return guarded([&]() -> unsigned int {
            const std::size_t dot = extensionDot(units);
            std::u16string result = dot == std::u16string::npos ? units : units.substr(0, dot);
            if (!extension->empty()) {
                result += u'.';
                result += extension->units();
            }
            text_->units() = std::move(result);
            return CM_OK;
        });
    }

  private:
    unsigned int replace(WString text, unsigned int max) {
        auto fresh = std::unique_ptr<WString>(new (std::nothrow) WString(std::move(text)));
        if (!fresh) return CMERR_NO_MEMORY;
        text_ = std::move(fresh);
        max_ = max;
        return CM_OK;
    }

    // The checks every path operation makes first, in this order.
    template <class Arg>
    unsigned int pathChecks(const Arg* argument) const {
        if (!text_) return CMERR_NO_OBJECT;
        if (argument == nullptr) return CMERR_BAD_ARGUMENT;
        if (text_->empty()) return CMERR_NO_SUCH_FILE;
        if (text_->endsWith(kSlash)) return CMERR_BAD_ARGUMENT;
        return CM_OK;
    }

    // The path without its last component: "/a/b.jpg" -> "/a", "b.jpg" -> "",
    // "/b.jpg" -> "/"; repeated slashes before the component go with it.
    static std::u16string folderOf(const std::u16string& units) {
        const std::size_t slash = units.rfind(u'/');
        if (slash == std::u16string::npos) return {};
        std::size_t end = slash;
        while (end > 0 && units[end - 1] == u'/') --end;
        return end == 0 ? std::u16string(kSlash) : units.substr(0, end);
    }

    // Index of the dot that starts the last component's extension, or npos.
    static std::size_t extensionDot(const std::u16string& units) {
        const std::size_t slash = units.rfind(u'/');
        const std::size_t dot = units.rfind(u'.');
        if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return std::u16string::npos;
        return dot;
    }

    std::unique_ptr<WString> text_;
    unsigned int max_ = 0;
};

// The out-pointer rule of the factories: non-null is cleared and refused.
bool outPointerUsable(ICMSTR_CLASS** p) {
    if (p == nullptr) return false;
    if (*p != nullptr) {
        *p = nullptr;
        return false;
    }
    return true;
}

// Builds an object with `init` applied; *p is set only on success.
template <class Init>
unsigned int build(ICMSTR_CLASS** p, Init init) {
    auto* object = new (std::nothrow) CMSTR_CLASS;
    if (object == nullptr) return CMERR_NO_MEMORY;
    if (const unsigned int rc = init(*object); rc != CM_OK) {
        delete object;
        return rc;
    }
    *p = object;
    return CM_OK;
}

}  // namespace

unsigned int NEW_CMSTR_CLASS(ICMSTR_CLASS** p) {
    if (!outPointerUsable(p)) return CMERR_BAD_ARGUMENT;
    return build(p, [](CMSTR_CLASS&) -> unsigned int { return CM_OK; });
}

unsigned int NEW_CMSTR_CLASS_LEN(ICMSTR_CLASS** p, unsigned int max) {
    if (!outPointerUsable(p)) return CMERR_BAD_ARGUMENT;
    return build(p, [&](CMSTR_CLASS& s) { return s.ComAllocWString(max); });
}

unsigned int NEW_CMSTR_CLASS_STR_LEN(ICMSTR_CLASS** p, const char* text, unsigned int max) {
    if (!outPointerUsable(p) || text == nullptr) return CMERR_BAD_ARGUMENT;
    return build(p, [&](CMSTR_CLASS& s) { return s.ComAllocWString(text, max); });
}

unsigned int NEW_CMSTR_CLASS_WSTR_LEN(ICMSTR_CLASS** p, const WString* text, unsigned int max) {
    // This factory leaves a non-null out pointer as it is.
    if (p == nullptr || *p != nullptr || text == nullptr) return CMERR_BAD_ARGUMENT;
    return build(p, [&](CMSTR_CLASS& s) { return s.ComAllocWString(text, max); });
}

unsigned int NEW_CMSTR_CLASS_CLONE(ICMSTR_CLASS** p, const ICMSTR_CLASS* source) {
    if (!outPointerUsable(p) || source == nullptr) return CMERR_BAD_ARGUMENT;
    return NEW_CMSTR_CLASS_WSTR_LEN(p, source->ComGetWString(), source->ComGetMaxLength());
}

unsigned int DELETE_CMSTR_CLASS(ICMSTR_CLASS** p) {
    if (p == nullptr || *p == nullptr) return CMERR_BAD_ARGUMENT;
    delete *p;
    *p = nullptr;
    return CM_OK;
}
