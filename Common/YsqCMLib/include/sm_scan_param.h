// The scan-settings record: every setting of one scan, carried from the settings
// model to the scan engine, the device layer, the save module and the usage log.
// It crosses libraries only as ISM_SCAN_PARAM, made, cloned and destroyed by the
// NEW_/DELETE_ functions below.
#pragma once

#include "encrypt_password.h"
#include "sm_record_field.h"
#include "sm_scan_param_fields.h"
#include "ysqcml_type.h"

class YSQCML_EXPORT ISM_SCAN_PARAM {
  public:
    virtual ~ISM_SCAN_PARAM() = default;

    SM_SCAN_PARAM_FIELDS_LEAD(SMFIELD_DECLARE_GETTER)
    // Clears the record for a new scan. The window handle, both text buffers and
    // the four strings are emptied and the ZERO fields of the table set to zero;
    // the password holders and the KEEP fields keep their values. Returns the
    // first failure of emptying a string, else 0.
    virtual unsigned int InitParameter() = 0;
    SM_SCAN_PARAM_FIELDS_HEAD(SMFIELD_DECLARE_GETTER, SMFIELD_IN_ORDER)
    // The holder's IsSetPassword; 0 when no holder is set.
    virtual int IsSetUserPassword() const = 0;
    virtual int IsSetOwnerPassword() const = 0;
    SM_SCAN_PARAM_FIELDS_TAIL(SMFIELD_DECLARE_GETTER)

    // Scalar setters store and return 0. The text setters copy at most 1,023
    // bytes of whole UTF-8 characters (null: CMERR_BAD_ARGUMENT). The string
    // setters keep the whole text: null gives CMERR_BAD_ARGUMENT, a record without
    // the string object CMERR_NO_OBJECT. Holder setters store the pointer (null
    // allowed); the record never owns a holder.
    SM_SCAN_PARAM_FIELDS_LEAD(SMFIELD_DECLARE_SETTER)
    SM_SCAN_PARAM_FIELDS_HEAD(SMFIELD_DECLARE_SETTER, SMFIELD_REVERSED)
    SM_SCAN_PARAM_FIELDS_TAIL(SMFIELD_DECLARE_SETTER)
};

// Factory convention: the out pointer must be null (else it is set to null and
// the result is CMERR_BAD_ARGUMENT); CMERR_NO_MEMORY when memory fails, and the
// pointer stays null on every failure.
YSQCML_API unsigned int NEW_SM_SCAN_PARAM(ISM_SCAN_PARAM** p);
// CMERR_BAD_ARGUMENT when p or *p is null; else destroys the record and clears *p.
YSQCML_API unsigned int DELETE_SM_SCAN_PARAM(ISM_SCAN_PARAM** p);
// A field-by-field copy of source, getter to setter in getter order; the first
// failing setter ends it (the copy is destroyed and its code returned). The copy
// shares the source's password holders.
YSQCML_API unsigned int NEW_SM_SCAN_PARAM_CLONE(ISM_SCAN_PARAM** p, const ISM_SCAN_PARAM* source);
