// The image record: one page's geometry with its input and output file paths,
// handed to the save module. It crosses libraries only as ISM_IMAGE_INFO.
#pragma once

#include <cstdint>

#include "cmstr_class.h"
#include "foundation/wstring.h"
#include "ysqcml_type.h"

// A page as the device delivers it; copied whole.
struct SM_ImageProperty_Struct {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bitsPerSample;
    std::uint32_t samplesPerPixel;  // 1 black-and-white and grey, 3 colour
    double xResolution;             // dpi
    double yResolution;
};
static_assert(sizeof(SM_ImageProperty_Struct) == 32);

class YSQCML_EXPORT ISM_IMAGE_INFO {
  public:
    virtual ~ISM_IMAGE_INFO() = default;

    // The record's own property.
    virtual const SM_ImageProperty_Struct* RefImageProperty() const = 0;
    // The path string objects themselves (owned by the record).
    virtual ICMSTR_CLASS* RefInFilePath() = 0;
    virtual ICMSTR_CLASS* RefOutFilePath() = 0;
    // The paths' texts; null when the record has no string object.
    virtual const foundation::WString* GetInFilePath() const = 0;
    virtual const foundation::WString* GetOutFilePath() const = 0;
    // Copies the property; null gives CMERR_BAD_ARGUMENT.
    virtual unsigned int SetImageProperty(const SM_ImageProperty_Struct* property) = 0;
    // Null text CMERR_BAD_ARGUMENT; no string object CMERR_NO_OBJECT; else the
    // string's copy result. The whole text is kept.
    virtual unsigned int SetInFilePath(const foundation::WString* path) = 0;
    virtual unsigned int SetOutFilePath(const foundation::WString* path) = 0;
};

// Factory convention of the records (sm_scan_param.h). An empty record has an
// all-zero property and empty paths.
YSQCML_API unsigned int NEW_SM_IMAGE_INFO(ISM_IMAGE_INFO** p);
// A record holding a copy of property (all zero when null) and of both paths,
// which must be given (empty texts are fine).
YSQCML_API unsigned int NEW_SM_IMAGE_INFO_PARAM(ISM_IMAGE_INFO** p, const SM_ImageProperty_Struct* property,
                                                const foundation::WString* inPath, const foundation::WString* outPath);
YSQCML_API unsigned int NEW_SM_IMAGE_INFO_CLONE(ISM_IMAGE_INFO** p, const ISM_IMAGE_INFO* source);
YSQCML_API unsigned int DELETE_SM_IMAGE_INFO(ISM_IMAGE_INFO** p);
