// The bounded string object: a UTF-16 text with a maximum length in bytes and
// the string and path operations the modules need. It crosses libraries only as
// its abstract interface ICMSTR_CLASS, made and destroyed by the NEW_/DELETE_
// functions below.
#pragma once

#include <optional>

#include "foundation/wstring.h"
#include "ysqcml_type.h"

class YSQCML_EXPORT ICMSTR_CLASS {
  public:
    virtual ~ICMSTR_CLASS() = default;

    // Drops any text, makes a new one (empty, a copy of UTF-8 text, or a copy of
    // a string) and sets the maximum.
    virtual unsigned int ComAllocWString(unsigned int max) = 0;
    virtual unsigned int ComAllocWString(const char* text, unsigned int max) = 0;
    virtual unsigned int ComAllocWString(const foundation::WString* text, unsigned int max) = 0;
    virtual unsigned int ComReleaseWString() = 0;
    virtual unsigned int ComSetStrInit() = 0;
    // Narrow printf rules, cut to at most maximum - 1 bytes of whole characters.
    // On an object without a text nothing is stored and the result is 0.
    virtual unsigned int ComSprintf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    // printf rules plus %@ for a const foundation::WString*; no length limit.
    virtual unsigned int ComWSprintf(const foundation::WString* format, ...) = 0;
    virtual unsigned int ComCopyString(char* buffer, unsigned int size) const = 0;
    // The text itself (null when none); owned by the object.
    virtual const foundation::WString* ComGetWString() const = 0;
    virtual unsigned int ComSetString(const char* text) = 0;
    virtual unsigned int ComWStrcpy(const foundation::WString* text) = 0;
    virtual unsigned int ComWStrncpy(const foundation::WString* text, unsigned int count) = 0;
    virtual unsigned int ComGetMaxLength() const = 0;
    virtual unsigned int ComWStrlen(unsigned int* length) const = 0;
    virtual unsigned int ComWStrcmp(const foundation::WString* other, int* result) const = 0;
    // mode 0 literal, 1 ignoring case; *notFound = 1 when sub does NOT occur.
    virtual unsigned int ComWStrStr(const foundation::WString* sub, int mode, int* notFound) const = 0;
    // *noMatch = 0 when the whole text matches the "LIKE" pattern, else 1.
    virtual unsigned int ComWStrMacth(const foundation::WString* pattern, int* noMatch) const = 0;
    virtual unsigned int ComWStrcat(const foundation::WString* text) = 0;
    virtual unsigned int ComWAddSlash() = 0;
    // The text as a "/"-separated path: its last component, its folder.
    virtual unsigned int ComWGetFileName(foundation::WString* out, unsigned int size) const = 0;
    virtual unsigned int ComWGetDirectoryName(foundation::WString* out, unsigned int size) const = 0;
    // The extension of the last component (without the dot), or nullopt.
    virtual std::optional<foundation::WString> ComWGetExtension() const = 0;
    virtual unsigned int ComWExchangeExtension(const foundation::WString* extension) = 0;
};

// Factories: the out pointer must be null (else CMERR_BAD_ARGUMENT and it is
// cleared, except by NEW_CMSTR_CLASS_WSTR_LEN, which leaves it unchanged).
YSQCML_API unsigned int NEW_CMSTR_CLASS(ICMSTR_CLASS** p);
YSQCML_API unsigned int NEW_CMSTR_CLASS_LEN(ICMSTR_CLASS** p, unsigned int max);
YSQCML_API unsigned int NEW_CMSTR_CLASS_STR_LEN(ICMSTR_CLASS** p, const char* text, unsigned int max);
YSQCML_API unsigned int NEW_CMSTR_CLASS_WSTR_LEN(ICMSTR_CLASS** p, const foundation::WString* text, unsigned int max);
YSQCML_API unsigned int NEW_CMSTR_CLASS_CLONE(ICMSTR_CLASS** p, const ICMSTR_CLASS* source);
YSQCML_API unsigned int DELETE_CMSTR_CLASS(ICMSTR_CLASS** p);
