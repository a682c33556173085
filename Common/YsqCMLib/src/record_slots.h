// Storage of the record fields, one slot per field kind (sm_record_field.h),
// and the factory convention shared by the records.
#pragma once

#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "cmstr_class.h"
#include "encrypt_password.h"
#include "sm_record_field.h"
#include "ysqcml_type.h"

namespace smfield {

// Scalars, the window handle and password holders: the value itself.
template <class Kind>
class Slot {
  public:
    Get<Kind> get() const { return value_; }
    unsigned int set(Set<Kind> value) {
        value_ = value;
        return CM_OK;
    }
    void zero() { value_ = Kind{}; }

  private:
    Kind value_{};
};

// A fixed buffer of UTF-8 text, always terminated.
template <>
class Slot<Text> {
  public:
    const char* get() const { return bytes_.data(); }
    // Copies at most kTextBytes - 1 bytes, never cutting a UTF-8 character.
    unsigned int set(const char* text) {
        if (text == nullptr) return CMERR_BAD_ARGUMENT;
        const std::size_t length = foundation::utf8::cutLength(text, kTextBytes - 1);
        std::memmove(bytes_.data(), text, length);
        bytes_[length] = '\0';
        return CM_OK;
    }
    void clear() { bytes_.fill('\0'); }

  private:
    std::array<char, kTextBytes> bytes_{};
};

// An owned bounded string object; a record may lack it only when construction
// failed part way.
template <>
class Slot<String> {
  public:
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        if (object_ != nullptr) DELETE_CMSTR_CLASS(&object_);
    }

    // An empty text with the given maximum, or a copy of text.
    unsigned int make(unsigned int max) { return NEW_CMSTR_CLASS_LEN(&object_, max); }
    unsigned int make(const foundation::WString* text, unsigned int max) {
        return NEW_CMSTR_CLASS_WSTR_LEN(&object_, text, max);
    }

    ICMSTR_CLASS* object() const { return object_; }
    const foundation::WString* get() const { return object_ != nullptr ? object_->ComGetWString() : nullptr; }
    unsigned int set(const foundation::WString* text) {
        if (text == nullptr) return CMERR_BAD_ARGUMENT;
        if (object_ == nullptr) return CMERR_NO_OBJECT;
        return object_->ComWStrcpy(text);
    }
    // Empties the text; nothing to do without a string object.
    unsigned int clear() { return object_ != nullptr ? object_->ComSetStrInit() : CM_OK; }

  private:
    ICMSTR_CLASS* object_ = nullptr;
};

// Makes the string object of a String slot; other kinds need nothing made.
template <class Kind>
unsigned int makeSlot(Slot<Kind>&, unsigned int) {
    return CM_OK;
}
inline unsigned int makeSlot(Slot<String>& slot, unsigned int max) { return slot.make(max); }

inline int isSet(IEncryptPassword* holder) { return holder != nullptr ? holder->IsSetPassword() : 0; }

}  // namespace smfield

// Declarations of a record's members and overriding accessors from its table.
#define SMFIELD_MEMBER(Kind, Name, ...) smfield::Slot<smfield::Kind> m_##Name;
#define SMFIELD_ACCESSORS(Kind, Name, Getter, Setter, ...)                         \
    smfield::Get<smfield::Kind> Getter() const override { return m_##Name.get(); } \
    unsigned int Setter(smfield::Set<smfield::Kind> value) override { return m_##Name.set(value); }
#define SMFIELD_MAKE(Kind, Name, ...) \
    if (rc == CM_OK) rc = smfield::makeSlot(m_##Name, kStringMax);
// Copies one field from `from` to `to`; the first failure returns its code.
#define SMFIELD_COPY(Kind, Name, Getter, Setter, ...) \
    if (const unsigned int rc = to.Setter(from.Getter()); rc != CM_OK) return rc;

namespace records {

// Factory convention: p must point to a null pointer (else it is cleared and the
// result is CMERR_BAD_ARGUMENT). `make(Impl&)` finishes construction; on any
// failure the object is destroyed and *p stays null.
template <class Interface, class Impl, class Make>
unsigned int create(Interface** p, Make&& make) {
    if (p == nullptr) return CMERR_BAD_ARGUMENT;
    if (*p != nullptr) {
        *p = nullptr;
        return CMERR_BAD_ARGUMENT;
    }
    try {
        Impl* object = new (std::nothrow) Impl();
        if (object == nullptr) return CMERR_NO_MEMORY;
        if (const unsigned int rc = make(*object); rc != CM_OK) {
            delete object;
            return rc;
        }
        *p = object;
        return CM_OK;
    } catch (const std::bad_alloc&) {
        return CMERR_NO_MEMORY;
    }
}

template <class Interface>
unsigned int destroy(Interface** p) {
    if (p == nullptr || *p == nullptr) return CMERR_BAD_ARGUMENT;
    delete *p;
    *p = nullptr;
    return CM_OK;
}

// Clone convention: a null source or a non-null *p gives CMERR_BAD_ARGUMENT with
// *p cleared. The copy is made with `makeNew(p)` and filled by `copy(from, to)`;
// the first failure destroys it and is returned.
template <class Interface, class MakeNew, class Copy>
unsigned int clone(Interface** p, const Interface* source, MakeNew&& makeNew, Copy&& copy) {
    if (p == nullptr) return CMERR_BAD_ARGUMENT;
    if (source == nullptr || *p != nullptr) {
        *p = nullptr;
        return CMERR_BAD_ARGUMENT;
    }
    if (const unsigned int rc = makeNew(p); rc != CM_OK) return rc;
    if (const unsigned int rc = copy(*source, **p); rc != CM_OK) {
        destroy(p);
        return rc;
    }
    return CM_OK;
}

}  // namespace records
