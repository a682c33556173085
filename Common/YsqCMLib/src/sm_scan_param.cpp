// The scan-settings record, generated from its field table.
#include "sm_scan_param.h"

#include <initializer_list>

#include "record_slots.h"

namespace {

// What InitParameter does with a field (the Reset column of the table).
struct ZERO {};
struct CLEAR {};
struct KEEP {};

template <class Slot>
void reset(Slot& slot, ZERO) {
    slot.zero();
}
template <class Slot>
void reset(Slot&, CLEAR) {}  // emptied by InitParameter's own steps
template <class Slot>
void reset(Slot&, KEEP) {}

class SM_SCAN_PARAM final : public ISM_SCAN_PARAM {
  public:
    static constexpr unsigned int kStringMax = 1024;

    unsigned int construct() {
        unsigned int rc = CM_OK;
        SM_SCAN_PARAM_FIELDS(SMFIELD_MAKE)
        return rc;
    }

    SM_SCAN_PARAM_FIELDS(SMFIELD_ACCESSORS)

    int IsSetUserPassword() const override { return smfield::isSet(m_UserPassword.get()); }
    int IsSetOwnerPassword() const override { return smfield::isSet(m_OwnerPassword.get()); }

    unsigned int InitParameter() override {
        m_WndHandle.zero();
        m_ProductName.clear();
        m_BonjourName.clear();
        // The scalars are cleared only once the output name is gone, so a record
        // whose name could not be emptied keeps its settings as a whole.
        unsigned int first = m_OutFileName.clear();
        if (first == CM_OK) {
#define SMFIELD_RESET(Kind, Name, Getter, Setter, Reset) reset(m_##Name, Reset{});
            SM_SCAN_PARAM_FIELDS(SMFIELD_RESET)
#undef SMFIELD_RESET
        }
        for (smfield::Slot<smfield::String>* text : {&m_SoftwareName, &m_DeviceName, &m_Producer}) {
            const unsigned int rc = text->clear();
            if (first == CM_OK) first = rc;
        }
        return first;
    }

  private:
    SM_SCAN_PARAM_FIELDS(SMFIELD_MEMBER)
};

unsigned int copyFields(const ISM_SCAN_PARAM& from, ISM_SCAN_PARAM& to) {
    SM_SCAN_PARAM_FIELDS(SMFIELD_COPY)
    return CM_OK;
}

}  // namespace

YSQCML_API unsigned int NEW_SM_SCAN_PARAM(ISM_SCAN_PARAM** p) {
    return records::create<ISM_SCAN_PARAM, SM_SCAN_PARAM>(p, [](SM_SCAN_PARAM& record) { return record.construct(); });
}

YSQCML_API unsigned int DELETE_SM_SCAN_PARAM(ISM_SCAN_PARAM** p) { return records::destroy(p); }

YSQCML_API unsigned int NEW_SM_SCAN_PARAM_CLONE(ISM_SCAN_PARAM** p, const ISM_SCAN_PARAM* source) {
    return records::clone(p, source, NEW_SM_SCAN_PARAM, copyFields);
}
