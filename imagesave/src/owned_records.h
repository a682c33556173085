// Records and strings owned for the length of one operation: each is deleted
// by its DELETE_ function when the holder goes, on every exit.
#pragma once

#include "cmstr_class.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

namespace quenby {

template <class Interface, unsigned int (*Delete)(Interface**)>
struct OwnedRecord {
    Interface* p = nullptr;
    OwnedRecord() = default;
    OwnedRecord(const OwnedRecord&) = delete;
    OwnedRecord& operator=(const OwnedRecord&) = delete;
    ~OwnedRecord() {
        if (p != nullptr) Delete(&p);
    }
    Interface* operator->() const { return p; }
};

using XformRecord = OwnedRecord<ISM_XFORM_INFO, DELETE_SM_XFORM_INFO>;
using ImageRecord = OwnedRecord<ISM_IMAGE_INFO, DELETE_SM_IMAGE_INFO>;
using OptionRecord = OwnedRecord<ISM_OPTION_INFO, DELETE_SM_OPTION_INFO>;
using PathString = OwnedRecord<ICMSTR_CLASS, DELETE_CMSTR_CLASS>;

}  // namespace quenby
