// Holder of one password (a PDF user or owner password) shared by the scan and
// conversion records. Records reference holders; they never own or copy them.
#pragma once

#include <cstddef>
#include <mutex>

#include "foundation/wstring.h"
#include "ysqcml_type.h"

class YSQCML_EXPORT IEncryptPassword {
  public:
    virtual ~IEncryptPassword() = default;
    // 1 when the text was stored, 0 for a null argument or when memory fails.
    virtual int SetPassword(foundation::WString* password) = 0;
    // Copies the password into the argument: 1 when one is set; 0 with the
    // argument emptied when none is set (0 for a null argument).
    virtual int GetPassword(foundation::WString* password) = 0;
    // 1 only when a non-empty password is held.
    virtual int IsSetPassword() = 0;
    // Wipes and forgets the password.
    virtual void ClearAllData() = 0;
};

class YSQCML_EXPORT EncryptPassword : public IEncryptPassword {
  public:
    EncryptPassword() = default;
    ~EncryptPassword() override;
    EncryptPassword(const EncryptPassword&) = delete;
    EncryptPassword& operator=(const EncryptPassword&) = delete;

    int SetPassword(foundation::WString* password) override;
    int GetPassword(foundation::WString* password) override;
    int IsSetPassword() override;
    void ClearAllData() override;

    // Memory protection has no counterpart here: both leave the text as it is
    // and return 1.
    int YsqCryptProtectMemory(foundation::WString* text);
    int YsqCryptUnprotectMemory(foundation::WString* text);
    // Wipes the password and releases its buffer.
    void YsqFreeCryptMemory();

  private:
    void releaseLocked();

    std::mutex mutex_;
    // The password lives only in this buffer: it is grown by moving to a new
    // buffer and wiping the old one, and wiped before it is freed.
    char16_t* units_ = nullptr;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
};

// Factory convention: *p must be null on entry (else it is set to null and the
// result is 0xDCA01); 0xD9801 when memory fails.
YSQCML_API unsigned int NEW_EncryptPassword(IEncryptPassword** p);
// 0xDCA01 when p or *p is null; else destroys the holder and clears *p.
YSQCML_API unsigned int DELETE_EncryptPassword(IEncryptPassword** p);
