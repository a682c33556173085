// The conversion record: what conversion the save module runs and the PDF and
// OCR options of its output. It crosses libraries only as ISM_XFORM_INFO.
#pragma once

#include "cmstr_class.h"
#include "encrypt_password.h"
#include "sm_record_field.h"
#include "ysqcml_type.h"

// Fields in getter order, X(Kind, Name, Getter, Setter), in the groups the
// interface needs: the transform type (input format code in the high 16 bits,
// output format code in the low 16 bits), the scalar options, the strings
// (maximum 64 each; RefDeviceName precedes their getters), the password setting
// and holders (IsSetUserPassword and IsSetOwnerPassword follow their getters),
// and the unsharp level. Setters follow all getters in the same order.
#define SM_XFORM_INFO_FIELDS_TYPE(X) X(u32, XformType, GetXformType, SetXformType)
#define SM_XFORM_INFO_FIELDS_OPTIONS(X)                                                     \
    X(i16, SearchablePDF, GetSearchablePDF, SetSearchablePDF)                               \
    X(u16, AdjustSkew, GetAdjustSkew, SetAdjustSkew)                                        \
    X(u16, AdjustDocumentDirection, GetAdjustDocumentDirection, SetAdjustDocumentDirection) \
    X(u32, OCRLanguage, GetOCRLanguage, SetOCRLanguage)                                     \
    X(i16, ImageCompression, GetImageCompression, SetImageCompression)                      \
    X(i16, ResizeImage, GetResizeImage, SetResizeImage)                                     \
    X(i16, PDFCompression, GetPDFCompression, SetPDFCompression)                            \
    X(u16, ImageRotationByPDFTag, GetImageRotationByPDFTag, SetImageRotationByPDFTag)       \
    X(u32, MinPDFPrintWidth, GetMinPDFPrintWidth, SetMinPDFPrintWidth)                      \
    X(u32, MinPDFPrintLength, GetMinPDFPrintLength, SetMinPDFPrintLength)                   \
    X(u32, MaxPDFPrintWidth, GetMaxPDFPrintWidth, SetMaxPDFPrintWidth)                      \
    X(u32, MaxPDFPrintLength, GetMaxPDFPrintLength, SetMaxPDFPrintLength)
#define SM_XFORM_INFO_FIELDS_STRINGS(X)                       \
    X(String, DeviceName, GetDeviceName, SetDeviceName)       \
    X(String, SoftwareName, GetSoftwareName, SetSoftwareName) \
    X(String, Creator, GetCreator, SetCreator)                \
    X(String, Producer, GetProducer, SetProducer)
#define SM_XFORM_INFO_FIELDS_PASSWORDS(X)                     \
    X(i16, PDFPassword, GetPDFPassword, SetPDFPassword)       \
    X(Holder, UserPassword, GetUserPassword, SetUserPassword) \
    X(Holder, OwnerPassword, GetOwnerPassword, SetOwnerPassword)
#define SM_XFORM_INFO_FIELDS_LAST(X) X(u16, UnsharpLevel, GetUnsharpLevel, SetUnsharpLevel)

// Every field in getter order.
#define SM_XFORM_INFO_FIELDS(X)     \
    SM_XFORM_INFO_FIELDS_TYPE(X)    \
    SM_XFORM_INFO_FIELDS_OPTIONS(X) \
    SM_XFORM_INFO_FIELDS_STRINGS(X) SM_XFORM_INFO_FIELDS_PASSWORDS(X) SM_XFORM_INFO_FIELDS_LAST(X)

class YSQCML_EXPORT ISM_XFORM_INFO {
  public:
    virtual ~ISM_XFORM_INFO() = default;

    SM_XFORM_INFO_FIELDS_TYPE(SMFIELD_DECLARE_GETTER)
    virtual unsigned int GetXformOutputType() const = 0;  // low 16 bits
    virtual unsigned int GetXformInputType() const = 0;   // high 16 bits
    SM_XFORM_INFO_FIELDS_OPTIONS(SMFIELD_DECLARE_GETTER)
    // The device-name string object itself (owned by the record).
    virtual ICMSTR_CLASS* RefDeviceName() = 0;
    SM_XFORM_INFO_FIELDS_STRINGS(SMFIELD_DECLARE_GETTER)
    SM_XFORM_INFO_FIELDS_PASSWORDS(SMFIELD_DECLARE_GETTER)
    // The holder's IsSetPassword; 0 when no holder is set.
    virtual int IsSetUserPassword() const = 0;
    virtual int IsSetOwnerPassword() const = 0;
    SM_XFORM_INFO_FIELDS_LAST(SMFIELD_DECLARE_GETTER)

    // Stores the whole type.
    SM_XFORM_INFO_FIELDS_TYPE(SMFIELD_DECLARE_SETTER)
    // Stores input << 16 | output. A code of 65,536 or more would spill into the
    // other half: CMERR_BAD_ARGUMENT and the type stays as it was.
    virtual unsigned int SetXformType(unsigned int input, unsigned int output) = 0;
    // Scalar setters store and return 0; string setters as in ISM_SCAN_PARAM;
    // holder setters store the pointer (null allowed), never owning the holder.
    SM_XFORM_INFO_FIELDS_OPTIONS(SMFIELD_DECLARE_SETTER)
    SM_XFORM_INFO_FIELDS_STRINGS(SMFIELD_DECLARE_SETTER)
    SM_XFORM_INFO_FIELDS_PASSWORDS(SMFIELD_DECLARE_SETTER)
    SM_XFORM_INFO_FIELDS_LAST(SMFIELD_DECLARE_SETTER)
};

// Factory convention of the records (sm_scan_param.h); the clone copies every
// field through its getter and setter (the type whole) and shares the holders.
YSQCML_API unsigned int NEW_SM_XFORM_INFO(ISM_XFORM_INFO** p);
YSQCML_API unsigned int NEW_SM_XFORM_INFO_CLONE(ISM_XFORM_INFO** p, const ISM_XFORM_INFO* source);
YSQCML_API unsigned int DELETE_SM_XFORM_INFO(ISM_XFORM_INFO** p);
