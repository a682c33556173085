// The image, option and conversion records that describe one page on its way
// through the save module.
#include <initializer_list>

#include "record_slots.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

namespace {

using foundation::WString;

// ---- Image record ------------------------------------------------------------

class SM_IMAGE_INFO final : public ISM_IMAGE_INFO {
  public:
    // The same bound goes to make() whether a path is copied in or starts without text, so both
    // strings of a record are made under one limit.
    static constexpr unsigned int kPathMax = 1024;

    // The strings are made first, then the property is copied in (zero when null).
    unsigned int construct(const SM_ImageProperty_Struct* property, const WString* inPath, const WString* outPath) {
        // Each step runs only while rc is still CM_OK, so the caller gets the code of the first
        // failure, and property_ is not touched unless both strings were made.
        unsigned int rc = inPath != nullptr ? in_.make(inPath, kPathMax) : in_.make(kPathMax);
        if (rc == CM_OK) rc = outPath != nullptr ? out_.make(outPath, kPathMax) : out_.make(kPathMax);
        if (rc == CM_OK && property != nullptr) property_ = *property;
        return rc;
    }

    // The pointer leads into this record, so it must not be used after the record is deleted, and
    // a later SetImageProperty changes what it shows.
    const SM_ImageProperty_Struct* RefImageProperty() const override { return &property_; }
    ICMSTR_CLASS* RefInFilePath() override { return in_.object(); }
    ICMSTR_CLASS* RefOutFilePath() override { return out_.object(); }
    const WString* GetInFilePath() const override { return in_.get(); }
    const WString* GetOutFilePath() const override { return out_.get(); }
    // Null is refused here and the stored property stays, whereas construct() takes null to mean
    // zeros.
    unsigned int SetImageProperty(const SM_ImageProperty_Struct* property) override {
        if (property == nullptr) return CMERR_BAD_ARGUMENT;
        property_ = *property;
        return CM_OK;
    }
    unsigned int SetInFilePath(const WString* path) override { return in_.set(path); }
    unsigned int SetOutFilePath(const WString* path) override { return out_.set(path); }

  private:
    smfield::Slot<smfield::String> in_;
    smfield::Slot<smfield::String> out_;
    // The braces zero the structure; construct() relies on this when it gets no property.
    SM_ImageProperty_Struct property_{};
};

// ---- Option record -----------------------------------------------------------

class SM_OPTION_INFO final : public ISM_OPTION_INFO {
  public:
    static constexpr unsigned int kStringMax = 256;

    unsigned int construct() {
        unsigned int rc = CM_OK;
        SM_OPTION_INFO_FIELDS(SMFIELD_MAKE)
        return rc;
    }

    SM_OPTION_INFO_FIELDS(SMFIELD_ACCESSORS)

  private:
    SM_OPTION_INFO_FIELDS(SMFIELD_MEMBER)
};

// Works through the interface alone, so the source can be any implementation of ISM_OPTION_INFO.
// It is the copying step that NEW_SM_OPTION_INFO_CLONE hands to records::clone.
unsigned int copyOptions(const ISM_OPTION_INFO& from, ISM_OPTION_INFO& to) {
    SM_OPTION_INFO_FIELDS(SMFIELD_COPY)
    return CM_OK;
}

// ---- Conversion record -------------------------------------------------------

class SM_XFORM_INFO final : public ISM_XFORM_INFO {
  public:
    static constexpr unsigned int kStringMax = 64;

    unsigned int construct() {
        unsigned int rc = CM_OK;
        SM_XFORM_INFO_FIELDS(SMFIELD_MAKE)
        return rc;
    }

    SM_XFORM_INFO_FIELDS(SMFIELD_ACCESSORS)

    unsigned int GetXformOutputType() const override { return m_XformType.get() & 0xFFFFu; }
    // Input and output types share one stored value, input in the upper 16 bits. SetXformType(2,
    // 5) stores 0x00020005, from which this returns 2 and GetXformOutputType returns 5.
    unsigned int GetXformInputType() const override { return m_XformType.get() >> 16; }
    ICMSTR_CLASS* RefDeviceName() override { return m_DeviceName.object(); }
    int IsSetUserPassword() const override { return smfield::isSet(m_UserPassword.get()); }
    int IsSetOwnerPassword() const override { return smfield::isSet(m_OwnerPassword.get()); }

    // Both halves are checked before anything is stored, so a refused call leaves the old pair in
    // place. Without the check an output of 0x10000 would spill into the input half, and the upper
    // bits of a too large input would be lost in the shift.
    unsigned int SetXformType(unsigned int input, unsigned int output) override {
        if (input > 0xFFFFu || output > 0xFFFFu) return CMERR_BAD_ARGUMENT;
        return m_XformType.set(input << 16 | output);
    }

  private:
    SM_XFORM_INFO_FIELDS(SMFIELD_MEMBER)
};

unsigned int copyXform(const ISM_XFORM_INFO& from, ISM_XFORM_INFO& to) {
    SM_XFORM_INFO_FIELDS(SMFIELD_COPY)
    return CM_OK;
}

}  // namespace

// ---- Factories -------------------------------------------------------------------

YSQCML_API unsigned int NEW_SM_IMAGE_INFO(ISM_IMAGE_INFO** p) {
    return records::create<ISM_IMAGE_INFO, SM_IMAGE_INFO>(
        p, [](SM_IMAGE_INFO& record) { return record.construct(nullptr, nullptr, nullptr); });
}

YSQCML_API unsigned int NEW_SM_IMAGE_INFO_PARAM(ISM_IMAGE_INFO** p, const SM_ImageProperty_Struct* property,
                                                const WString* inPath, const WString* outPath) {
    // Missing paths are refused here because construct() would accept them and make strings
    // without text. A null property is allowed and gives zeros. When p itself is unusable the test
    // is passed over, which leaves that case to records::create.
    if (p != nullptr && *p == nullptr && (inPath == nullptr || outPath == nullptr)) return CMERR_BAD_ARGUMENT;
    return records::create<ISM_IMAGE_INFO, SM_IMAGE_INFO>(
        p, [&](SM_IMAGE_INFO& record) { return record.construct(property, inPath, outPath); });
}

YSQCML_API unsigned int NEW_SM_IMAGE_INFO_CLONE(ISM_IMAGE_INFO** p, const ISM_IMAGE_INFO* source) {
    if (p == nullptr) return CMERR_BAD_ARGUMENT;
    // p has to be checked before this line reads *p. On refusal the caller's pointer becomes null;
    // an object it pointed to is not deleted here, so its owner needs another pointer to it.
    if (source == nullptr || *p != nullptr) {
        *p = nullptr;
        return CMERR_BAD_ARGUMENT;
    }
    // The property pointer leads into the source, but construct() copies the structure it points
    // to. A source that returns null for either path is refused by the called function.
    return NEW_SM_IMAGE_INFO_PARAM(p, source->RefImageProperty(), source->GetInFilePath(), source->GetOutFilePath());
}

YSQCML_API unsigned int DELETE_SM_IMAGE_INFO(ISM_IMAGE_INFO** p) { return records::destroy(p); }

YSQCML_API unsigned int NEW_SM_OPTION_INFO(ISM_OPTION_INFO** p) {
    return records::create<ISM_OPTION_INFO, SM_OPTION_INFO>(p,
                                                            [](SM_OPTION_INFO& record) { return record.construct(); });
}

YSQCML_API unsigned int NEW_SM_OPTION_INFO_CLONE(ISM_OPTION_INFO** p, const ISM_OPTION_INFO* source) {
    // The new record comes from the ordinary factory and is then filled by copyOptions, so a field
    // reaches a clone only if the SMFIELD_COPY expansion handles it.
    return records::clone(p, source, NEW_SM_OPTION_INFO, copyOptions);
}

YSQCML_API unsigned int DELETE_SM_OPTION_INFO(ISM_OPTION_INFO** p) { return records::destroy(p); }

YSQCML_API unsigned int NEW_SM_XFORM_INFO(ISM_XFORM_INFO** p) {
    return records::create<ISM_XFORM_INFO, SM_XFORM_INFO>(p, [](SM_XFORM_INFO& record) { return record.construct(); });
}

YSQCML_API unsigned int NEW_SM_XFORM_INFO_CLONE(ISM_XFORM_INFO** p, const ISM_XFORM_INFO* source) {
    return records::clone(p, source, NEW_SM_XFORM_INFO, copyXform);
}

YSQCML_API unsigned int DELETE_SM_XFORM_INFO(ISM_XFORM_INFO** p) { return records::destroy(p); }
