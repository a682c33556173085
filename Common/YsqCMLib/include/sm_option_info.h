// The option record: Exif texts, rotation and automatic correction for one
// page. It crosses libraries only as ISM_OPTION_INFO.
#pragma once

#include "sm_record_field.h"
#include "ysqcml_type.h"

// Fields in getter order, X(Kind, Name, Getter, Setter); the setters follow the
// getters in the same order. Each Exif text is a string of maximum 256.
#define SM_OPTION_INFO_FIELDS(X)                              \
    X(String, ExifMake, GetExifMake, SetExifMake)             \
    X(String, ExifModel, GetExifModel, SetExifModel)          \
    X(String, ExifSoftware, GetExifSoftware, SetExifSoftware) \
    X(i16, Rotation, GetRotation, SetRotation)                \
    X(u16, AutoImageProcess, GetAutoImageProcess, SetAutoImageProcess)

class YSQCML_EXPORT ISM_OPTION_INFO {
  public:
    virtual ~ISM_OPTION_INFO() = default;

    // Texts are null when the record has no string object. Text setters: null
    // CMERR_BAD_ARGUMENT, no string object CMERR_NO_OBJECT; scalar setters store
    // and return 0.
    SM_OPTION_INFO_FIELDS(SMFIELD_DECLARE_GETTER)
    SM_OPTION_INFO_FIELDS(SMFIELD_DECLARE_SETTER)
};

// Factory convention of the records (sm_scan_param.h); the clone copies each
// getter's value through the matching setter.
YSQCML_API unsigned int NEW_SM_OPTION_INFO(ISM_OPTION_INFO** p);
YSQCML_API unsigned int NEW_SM_OPTION_INFO_CLONE(ISM_OPTION_INFO** p, const ISM_OPTION_INFO* source);
YSQCML_API unsigned int DELETE_SM_OPTION_INFO(ISM_OPTION_INFO** p);
