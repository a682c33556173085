/*
 * Checks the scan parameter record: its empty state, cloning, partial reset, text limits, refused
 * arguments and shared password holders. SM_SCAN_PARAM_FIELDS is expanded with a different macro
 * for each job, so Filled can set and compare all table fields while single tests deal with the
 * exceptions. Record deletes what make created, but the password holders and the strings behind
 * Filled belong to the test and must outlive their use. Forwarding wraps a real record so that one
 * getter can be replaced to make a clone fail.
 */
#include "sm_scan_param.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "record_test_support.h"

using foundation::WString;
using recordtest::isEmpty;
using recordtest::sameValue;

namespace {

using Record = recordtest::Owned<ISM_SCAN_PARAM, DELETE_SM_SCAN_PARAM>;

// ASSERT_EQ needs a function that returns void, so the record comes in by reference. Its pointer
// must be null on entry, as the factory refuses any other.
void make(Record& r) { ASSERT_EQ(NEW_SM_SCAN_PARAM(&r.p), 0u); }

// Sets every field of the table to a value no other field holds.
struct Filled {
#define FIELD_VALUE(Kind, Name, ...) smfield::Set<smfield::Kind> Name;
    // Text and string members are pointers into the Values object, which has to live as long as
    // this one.
    SM_SCAN_PARAM_FIELDS(FIELD_VALUE)
#undef FIELD_VALUE

    explicit Filled(recordtest::Values& values) {
        int seed = 0;
// Seeds run 1, 2, 3 in table order, so reordering the table changes the values but keeps them
// distinct.
#define FIELD_MAKE(Kind, Name, ...) Name = values.make<smfield::Kind>(++seed);
        SM_SCAN_PARAM_FIELDS(FIELD_MAKE)
#undef FIELD_MAKE
    }

    void into(ISM_SCAN_PARAM* r) const {
// The setter's name goes into the message, and an expectation lets the other fields run on after a
// failure.
#define FIELD_SET(Kind, Name, Getter, Setter, ...) EXPECT_EQ(r->Setter(Name), 0u) << #Setter;
        SM_SCAN_PARAM_FIELDS(FIELD_SET)
#undef FIELD_SET
    }

    void expectIn(const ISM_SCAN_PARAM* r) const {
#define FIELD_CHECK(Kind, Name, Getter, ...) EXPECT_TRUE(sameValue<smfield::Kind>(r->Getter(), Name)) << #Getter;
        SM_SCAN_PARAM_FIELDS(FIELD_CHECK)
#undef FIELD_CHECK
    }
};

TEST(ScanParam, NewRecordIsEmptyInEveryField) {
    Record r;
    make(r);
#define FIELD_EMPTY(Kind, Name, Getter, ...) EXPECT_TRUE(isEmpty<smfield::Kind>(r->Getter())) << #Getter;
    SM_SCAN_PARAM_FIELDS(FIELD_EMPTY)
#undef FIELD_EMPTY
    EXPECT_EQ(r->IsSetUserPassword(), 0);
    // With no holder stored, both password queries answer 0 instead of failing.
    EXPECT_EQ(r->IsSetOwnerPassword(), 0);
}

TEST(ScanParam, CloneCarriesEveryFieldAndOwnsItsTexts) {
    recordtest::Values values;
    const Filled filled(values);
    Record source;
    make(source);
    filled.into(source.p);
    filled.expectIn(source.p);

    Record copy;
    ASSERT_EQ(NEW_SM_SCAN_PARAM_CLONE(&copy.p, source.p), 0u);
    ASSERT_NE(copy.p, source.p);
    filled.expectIn(copy.p);

    // Texts and strings are the copy's own: changing the source leaves them.
    const WString renamed = WString::fromUtf8Lossless("renamed");
    ASSERT_EQ(source->SetProductName("changed"), 0u);
    ASSERT_EQ(source->SetOutFileName(&renamed), 0u);
    ASSERT_EQ(source->SetProducer(&renamed), 0u);
    // The expected values live in values, not in the source, so changing the source cannot alter
    // what the copy is compared with.
    EXPECT_STREQ(copy->GetProductName(), filled.ProductName);
    EXPECT_EQ(*copy->GetOutFileName(), *filled.OutFileName);
    EXPECT_EQ(*copy->GetProducer(), *filled.Producer);
}

TEST(ScanParam, InitParameterClearsTheScanAndKeepsTheSession) {
    // What a new scan keeps; every other field returns to its empty state.
    const std::set<std::string> kept = {"PDFPassword",      "UserPassword", "OwnerPassword", "TotalScanNum",
                                        "LimitedScanNum",   "OutputDPI",    "DriverKind",    "DeviceType2",
                                        "IsDocumentDuplex", "IsCRDevice"};
    recordtest::Values values;
    const Filled filled(values);
    Record r;
    make(r);
    // Each field must hold something first; otherwise a field that was never cleared would look
    // the same as a cleared one.
    filled.into(r.p);

    ASSERT_EQ(r->InitParameter(), 0u);
// The field's name is turned into a string and looked up in kept, so entries there must be spelled
// as in the table. A field added to the table counts as cleared until its name is listed.
#define FIELD_AFTER_INIT(Kind, Name, Getter, ...)                                           \
    if (kept.count(#Name) != 0) {                                                           \
        EXPECT_TRUE(sameValue<smfield::Kind>(r->Getter(), filled.Name)) << #Getter " kept"; \
    } else {                                                                                \
        EXPECT_TRUE(isEmpty<smfield::Kind>(r->Getter())) << #Getter " cleared";             \
    }
    SM_SCAN_PARAM_FIELDS(FIELD_AFTER_INIT)
#undef FIELD_AFTER_INIT
}

TEST(ScanParam, FactoryConvention) {
    Record existing;
    make(existing);

    // A non-null out pointer is refused and cleared; the record it named lives on.
    ISM_SCAN_PARAM* p = existing.p;
    EXPECT_EQ(NEW_SM_SCAN_PARAM(&p), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    p = existing.p;
    EXPECT_EQ(NEW_SM_SCAN_PARAM_CLONE(&p, existing.p), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    // A working setter shows that the refused calls did not delete the record p pointed to.
    EXPECT_EQ(existing->SetOutFormat(7), 0u);

    EXPECT_EQ(NEW_SM_SCAN_PARAM_CLONE(&p, nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(NEW_SM_SCAN_PARAM(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(DELETE_SM_SCAN_PARAM(&p), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(DELETE_SM_SCAN_PARAM(nullptr), CMERR_BAD_ARGUMENT);

    // The refusals left p null, which is what the factory needs to accept it again.
    ASSERT_EQ(NEW_SM_SCAN_PARAM(&p), 0u);
    EXPECT_EQ(DELETE_SM_SCAN_PARAM(&p), 0u);
    EXPECT_EQ(p, nullptr);
}

TEST(ScanParam, TextBuffersKeepWholeCharactersUpToTheirSize) {
    struct Case {
        const char* name;
        std::string given;
        std::string kept;
    };
    const std::string a1023(1023, 'a');
    // At most 1,023 bytes are kept. In the fourth case 1,022 + 2 makes 1,024, so the last
    // character is dropped; in the fifth 1,021 + 4 makes 1,025, and 1,021 bytes remain although
    // two more would fit.
    const Case cases[] = {
        {"short", "DS-790WN", "DS-790WN"},
        {"exactly 1,023 bytes", a1023, a1023},
        {"1,100 bytes", std::string(1100, 'b'), std::string(1023, 'b')},
        // A two-byte character that would end one past the limit is left out whole.
        {"character across the limit", std::string(1022, 'c') + "\xC3\xA9", std::string(1022, 'c')},
        {"four-byte character across the limit", std::string(1021, 'd') + "\xF0\x9F\x93\xA0", std::string(1021, 'd')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        make(r);
        // Shortening is not an error: the setter answers 0 for the overlong texts too.
        ASSERT_EQ(r->SetProductName(c.given.c_str()), 0u);
        ASSERT_EQ(r->SetBonjourName(c.given.c_str()), 0u);
        EXPECT_EQ(r->GetProductName(), c.kept);
        EXPECT_EQ(r->GetBonjourName(), c.kept);
    }
}

TEST(ScanParam, NullTextsAreRefusedAndTheEarlierValueKept) {
    Record r;
    make(r);
    const WString name = WString::fromUtf8Lossless("IMG_0001.jpg");
    ASSERT_EQ(r->SetProductName("model"), 0u);
    ASSERT_EQ(r->SetOutFileName(&name), 0u);
    ASSERT_EQ(r->SetSoftwareName(&name), 0u);

    EXPECT_EQ(r->SetProductName(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(r->SetBonjourName(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(r->SetOutFileName(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(r->SetSoftwareName(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_STREQ(r->GetProductName(), "model");
    EXPECT_EQ(*r->GetOutFileName(), name);
    EXPECT_EQ(*r->GetSoftwareName(), name);
}

TEST(ScanParam, ClonesShareThePasswordHoldersWhichOutliveThem) {
    // Both holders are declared before the records, which store only their addresses and never
    // delete them.
    EncryptPassword user;
    EncryptPassword owner;
    WString secret = WString::fromUtf8Lossless("open sesame");
    ASSERT_EQ(user.SetPassword(&secret), 1);

    Record source;
    make(source);
    ASSERT_EQ(source->SetUserPassword(&user), 0u);
    ASSERT_EQ(source->SetOwnerPassword(&owner), 0u);
    EXPECT_EQ(source->IsSetUserPassword(), 1);
    EXPECT_EQ(source->IsSetOwnerPassword(), 0);  // a holder without a password

    Record copy;
    ASSERT_EQ(NEW_SM_SCAN_PARAM_CLONE(&copy.p, source.p), 0u);
    EXPECT_EQ(copy->GetUserPassword(), &user);
    // The same address comes back, so cloning copies the pointer and not the password behind it.
    EXPECT_EQ(copy->GetOwnerPassword(), &owner);

    // Setting the password through one record's holder shows in the other.
    ASSERT_EQ(copy->GetOwnerPassword()->SetPassword(&secret), 1);
    EXPECT_EQ(source->IsSetOwnerPassword(), 1);

    // Deleting the records leaves the holders whole.
    ASSERT_EQ(DELETE_SM_SCAN_PARAM(&source.p), 0u);
    ASSERT_EQ(DELETE_SM_SCAN_PARAM(&copy.p), 0u);
    WString out;
    // The password is read back after both records are gone, which shows that deletion neither
    // freed nor cleared the holder.
    EXPECT_EQ(user.GetPassword(&out), 1);
    EXPECT_EQ(out, secret);
}

// A record that forwards every call to a real one, except where a test says.
class Forwarding : public ISM_SCAN_PARAM {
  public:
    // The target is borrowed: it must outlive this object, which never deletes it.
    explicit Forwarding(ISM_SCAN_PARAM* target) : t_(target) {}
// Each table row yields one getter and one setter override, so a new field is forwarded by itself.
// Only the methods outside the table are written by hand below.
#define FORWARD(Kind, Name, Getter, Setter, ...)                                 \
    smfield::Get<smfield::Kind> Getter() const override { return t_->Getter(); } \
    unsigned int Setter(smfield::Set<smfield::Kind> value) override { return t_->Setter(value); }
    SM_SCAN_PARAM_FIELDS(FORWARD)
#undef FORWARD
    unsigned int InitParameter() override { return t_->InitParameter(); }
    int IsSetUserPassword() const override { return t_->IsSetUserPassword(); }
    int IsSetOwnerPassword() const override { return t_->IsSetOwnerPassword(); }

  private:
    ISM_SCAN_PARAM* t_;
};

TEST(ScanParam, CloneStopsAtTheFirstFailingSetter) {
    // A source whose software name is missing: the copy's SetSoftwareName refuses it.
    struct WithoutSoftwareName : Forwarding {
        using Forwarding::Forwarding;
        // Hides the real record's name; the other getters still forward, so this is the one field
        // the clone cannot copy.
        const WString* GetSoftwareName() const override { return nullptr; }
    };
    Record real;
    make(real);
    const WithoutSoftwareName source(real.p);

    ISM_SCAN_PARAM* p = nullptr;
    // Both arguments are acceptable in themselves, so the code is the one SetSoftwareName gives
    // for null, passed on by the clone. The null p afterwards shows that a partly filled copy is
    // not handed out.
    EXPECT_EQ(NEW_SM_SCAN_PARAM_CLONE(&p, &source), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
}

}  // namespace
