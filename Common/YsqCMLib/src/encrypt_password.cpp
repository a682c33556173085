#include "encrypt_password.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace {

void wipe(char16_t* units, std::size_t count) {
    if (units != nullptr && count != 0) explicit_bzero(units, count * sizeof(char16_t));
}

}  // namespace

EncryptPassword::~EncryptPassword() {
    std::lock_guard lock(mutex_);
    releaseLocked();
}

void EncryptPassword::releaseLocked() {
    wipe(units_, capacity_);
    delete[] units_;
    units_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

int EncryptPassword::SetPassword(foundation::WString* password) {
    if (password == nullptr) return 0;
    const std::u16string& text = password->units();
    std::lock_guard lock(mutex_);
    if (text.size() > capacity_) {
        // Grow into a fresh buffer; the old one is wiped, never left to a
        // reallocation that would free it with the text still in it.
        const std::size_t capacity = std::max<std::size_t>(text.size(), 32);
        auto* units = new (std::nothrow) char16_t[capacity];
        if (units == nullptr) return 0;
        releaseLocked();
        units_ = units;
        capacity_ = capacity;
    }
    std::copy(text.begin(), text.end(), units_);
    // Wipe what is left of a longer earlier password.
    if (length_ > text.size()) wipe(units_ + text.size(), length_ - text.size());
    length_ = text.size();
    return 1;
}

int EncryptPassword::GetPassword(foundation::WString* password) {
    if (password == nullptr) return 0;
    std::u16string& out = password->units();
    try {
        std::lock_guard lock(mutex_);
        // Wipe whatever the caller's buffer held and size it before copying,
        // so no reallocation leaves a partial copy behind in freed memory.
        if (!out.empty()) explicit_bzero(out.data(), out.size() * sizeof(char16_t));
        out.clear();
        if (length_ == 0) return 0;
        out.reserve(length_);
        out.assign(units_, length_);
        return 1;
    } catch (const std::bad_alloc&) {
        out.clear();
        return 0;
    }
}

int EncryptPassword::IsSetPassword() {
    std::lock_guard lock(mutex_);
    return length_ != 0 ? 1 : 0;
}

void EncryptPassword::ClearAllData() {
    std::lock_guard lock(mutex_);
    wipe(units_, capacity_);
    length_ = 0;
}

int EncryptPassword::YsqCryptProtectMemory(foundation::WString*) { return 1; }

int EncryptPassword::YsqCryptUnprotectMemory(foundation::WString*) { return 1; }

void EncryptPassword::YsqFreeCryptMemory() {
    std::lock_guard lock(mutex_);
    releaseLocked();
}

YSQCML_API unsigned int NEW_EncryptPassword(IEncryptPassword** p) {
    if (p == nullptr) return CMERR_BAD_ARGUMENT;
    if (*p != nullptr) {
        *p = nullptr;
        return CMERR_BAD_ARGUMENT;
    }
    *p = new (std::nothrow) EncryptPassword();
    return *p != nullptr ? CM_OK : CMERR_NO_MEMORY;
}

YSQCML_API unsigned int DELETE_EncryptPassword(IEncryptPassword** p) {
    if (p == nullptr || *p == nullptr) return CMERR_BAD_ARGUMENT;
    delete *p;
    *p = nullptr;
    return CM_OK;
}
