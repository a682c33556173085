/*
 * Checks the image, option and conversion records through creation, cloning, getters, setters and
 * deletion. The option and conversion records share one typed suite: Table maps an interface to
 * its factory functions, and Table::Filled holds one value per field, stored by into and compared
 * by expectIn. Members, values and checks all expand from the field tables, so a new table row is
 * covered without a change here. Separate tests cover what the tables cannot express, such as
 * packed type halves and password holders shared between records.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "record_test_support.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"
#include "tamsin_test_support.h"

using foundation::WString;
using recordtest::isEmpty;
using recordtest::sameValue;

namespace {

using Image = recordtest::Owned<ISM_IMAGE_INFO, DELETE_SM_IMAGE_INFO>;
using Option = recordtest::Owned<ISM_OPTION_INFO, DELETE_SM_OPTION_INFO>;
using Xform = recordtest::Owned<ISM_XFORM_INFO, DELETE_SM_XFORM_INFO>;

using tamsintest::text;

// ---- Image record ------------------------------------------------------------

TEST(ImageInfo, MadeWithValuesAndClonedWithItsOwnCopies) {
    // All six values differ, so two members swapped on the way into the record would show in the
    // comparison.
    const SM_ImageProperty_Struct property{5100, 7016, 8, 3, 600.0, 300.5};
    const WString in = text("/tmp/orbellina/scan_0001.jpg");
    const WString out = text("/home/u/Pictures/IMG_0001.tif");
    Image source;
    ASSERT_EQ(NEW_SM_IMAGE_INFO_PARAM(&source.p, &property, &in, &out), 0u);
    // Comparing raw bytes covers every member at once, and also any padding the struct may have.
    EXPECT_EQ(std::memcmp(source->RefImageProperty(), &property, sizeof property), 0);
    EXPECT_EQ(*source->GetInFilePath(), in);
    EXPECT_EQ(*source->GetOutFilePath(), out);
    // This compares addresses, not contents: the string object and the plain getter must lead to
    // the same string.
    EXPECT_EQ(source->RefInFilePath()->ComGetWString(), source->GetInFilePath());

    Image copy;
    ASSERT_EQ(NEW_SM_IMAGE_INFO_CLONE(&copy.p, source.p), 0u);
    // Different addresses show that the clone has a property of its own; its contents are compared
    // further down, once the source has changed.
    EXPECT_NE(copy->RefImageProperty(), source->RefImageProperty());

    // Later changes to the source reach neither the clone's property nor its paths.
    const SM_ImageProperty_Struct other{1, 2, 1, 1, 75.0, 75.0};
    const WString moved = text("/elsewhere.png");
    // These are assertions because a source that failed to change would let the comparisons below
    // pass without proving anything.
    ASSERT_EQ(source->SetImageProperty(&other), 0u);
    ASSERT_EQ(source->SetInFilePath(&moved), 0u);
    ASSERT_EQ(source->SetOutFilePath(&moved), 0u);
    EXPECT_EQ(std::memcmp(copy->RefImageProperty(), &property, sizeof property), 0);
    EXPECT_EQ(*copy->GetInFilePath(), in);
    EXPECT_EQ(*copy->GetOutFilePath(), out);
}

TEST(ImageInfo, EmptyAndNullArguments) {
    const SM_ImageProperty_Struct zero{};
    const WString empty;

    Image made;
    ASSERT_EQ(NEW_SM_IMAGE_INFO(&made.p), 0u);
    EXPECT_EQ(std::memcmp(made->RefImageProperty(), &zero, sizeof zero), 0);
    EXPECT_EQ(*made->GetInFilePath(), empty);

    // A null property gives an all-zero one; empty paths are fine, null ones are not.
    Image withoutProperty;
    ASSERT_EQ(NEW_SM_IMAGE_INFO_PARAM(&withoutProperty.p, nullptr, &empty, &empty), 0u);
    EXPECT_EQ(std::memcmp(withoutProperty->RefImageProperty(), &zero, sizeof zero), 0);
    // A plain pointer is enough, as no record is expected. Checking it after both calls shows that
    // a refusal hands nothing out.
    ISM_IMAGE_INFO* p = nullptr;
    EXPECT_EQ(NEW_SM_IMAGE_INFO_PARAM(&p, &zero, nullptr, &empty), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(NEW_SM_IMAGE_INFO_PARAM(&p, &zero, &empty, nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);

    // Null arguments to the setters leave the record as it was.
    const SM_ImageProperty_Struct property{10, 20, 1, 1, 200.0, 200.0};
    const WString path = text("a.jpg");
    ASSERT_EQ(made->SetImageProperty(&property), 0u);
    ASSERT_EQ(made->SetOutFilePath(&path), 0u);
    EXPECT_EQ(made->SetImageProperty(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(made->SetInFilePath(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(made->SetOutFilePath(nullptr), CMERR_BAD_ARGUMENT);
    // Width 10 and path a.jpg were stored before the three refused calls, so finding them here
    // shows that a refusal writes nothing.
    EXPECT_EQ(made->RefImageProperty()->width, 10u);
    EXPECT_EQ(*made->GetOutFilePath(), path);

    // Paths longer than the string's maximum are kept whole.
    const WString longPath(std::u16string(3000, u'p'));
    EXPECT_EQ(made->SetInFilePath(&longPath), 0u);
    EXPECT_EQ(*made->GetInFilePath(), longPath);
}

// ---- Records built from tables: option and conversion ------------------------

template <class Interface>
struct Table;

// The primary template has no body, so adding an interface to the typed suite without a
// specialisation fails to compile. The field macros defined in here are used again by the next
// specialisation, which is why they are undefined only after both.
template <>
struct Table<ISM_OPTION_INFO> {
    static unsigned int make(ISM_OPTION_INFO** p) { return NEW_SM_OPTION_INFO(p); }
    static unsigned int clone(ISM_OPTION_INFO** p, const ISM_OPTION_INFO* s) { return NEW_SM_OPTION_INFO_CLONE(p, s); }
    static unsigned int destroy(ISM_OPTION_INFO** p) { return DELETE_SM_OPTION_INFO(p); }
    struct Filled {
// Each field macro names just the leading table columns it needs and lets the ellipsis take the
// rest of the row. This one declares a member of the type that the field's setter accepts.
#define FIELD_VALUE(Kind, Name, ...) smfield::Set<smfield::Kind> Name;
        SM_OPTION_INFO_FIELDS(FIELD_VALUE)
#define FIELD_MAKE(Kind, Name, ...) Name = values.make<smfield::Kind>(++seed);
        explicit Filled(recordtest::Values& values) {
            // The seed is raised before use, so the first row gets 1, the second 2, and so on.
            // Text and string members are pointers into values, which must therefore outlive this
            // object.
            int seed = 0;
            SM_OPTION_INFO_FIELDS(FIELD_MAKE)
        }
// An expectation rather than an assertion lets the remaining fields run after a failure, and the
// setter's name in the message tells which row failed.
#define FIELD_SET(Kind, Name, Getter, Setter, ...) EXPECT_EQ(r->Setter(Name), 0u) << #Setter;
        void into(ISM_OPTION_INFO* r) const { SM_OPTION_INFO_FIELDS(FIELD_SET) }
#define FIELD_CHECK(Kind, Name, Getter, ...) EXPECT_TRUE(sameValue<smfield::Kind>(r->Getter(), Name)) << #Getter;
        void expectIn(const ISM_OPTION_INFO* r) const { SM_OPTION_INFO_FIELDS(FIELD_CHECK) }
    };
#define FIELD_EMPTY(Kind, Name, Getter, ...) EXPECT_TRUE(isEmpty<smfield::Kind>(r->Getter())) << #Getter;
    static void expectEmpty(const ISM_OPTION_INFO* r) { SM_OPTION_INFO_FIELDS(FIELD_EMPTY) }
};

// The preprocessor cannot pick a field table from a template parameter, so the body is repeated
// with this record's table named in it.
template <>
struct Table<ISM_XFORM_INFO> {
    static unsigned int make(ISM_XFORM_INFO** p) { return NEW_SM_XFORM_INFO(p); }
    static unsigned int clone(ISM_XFORM_INFO** p, const ISM_XFORM_INFO* s) { return NEW_SM_XFORM_INFO_CLONE(p, s); }
    static unsigned int destroy(ISM_XFORM_INFO** p) { return DELETE_SM_XFORM_INFO(p); }
    struct Filled {
        SM_XFORM_INFO_FIELDS(FIELD_VALUE)
        explicit Filled(recordtest::Values& values) {
            int seed = 0;
            SM_XFORM_INFO_FIELDS(FIELD_MAKE)
        }
        void into(ISM_XFORM_INFO* r) const { SM_XFORM_INFO_FIELDS(FIELD_SET) }
        void expectIn(const ISM_XFORM_INFO* r) const { SM_XFORM_INFO_FIELDS(FIELD_CHECK) }
    };
    static void expectEmpty(const ISM_XFORM_INFO* r) { SM_XFORM_INFO_FIELDS(FIELD_EMPTY) }
};
#undef FIELD_VALUE
#undef FIELD_MAKE
#undef FIELD_SET
#undef FIELD_CHECK
#undef FIELD_EMPTY

template <class Interface>
class TableRecord : public ::testing::Test {};
using TableRecords = ::testing::Types<ISM_OPTION_INFO, ISM_XFORM_INFO>;
// Each TYPED_TEST below runs once per listed interface, which it sees as TypeParam.
TYPED_TEST_SUITE(TableRecord, TableRecords);

TYPED_TEST(TableRecord, NewIsEmptyAndCloneCarriesEveryField) {
    using T = Table<TypeParam>;
    // Declared before filled, so that the texts and strings filled points to are destroyed after
    // it.
    recordtest::Values values;
    const typename T::Filled filled(values);

    TypeParam* source = nullptr;
    ASSERT_EQ(T::make(&source), 0u);
    T::expectEmpty(source);
    filled.into(source);
    // Reading the source back first separates a faulty setter or getter from a faulty clone.
    filled.expectIn(source);

    TypeParam* copy = nullptr;
    ASSERT_EQ(T::clone(&copy, source), 0u);
    filled.expectIn(copy);
    // The copy's strings are its own.
    EXPECT_EQ(T::destroy(&source), 0u);
    // With the source destroyed, a string merely shared with it would no longer be there for the
    // copy to read.
    filled.expectIn(copy);
    EXPECT_EQ(T::destroy(&copy), 0u);
}

TYPED_TEST(TableRecord, FactoryConvention) {
    using T = Table<TypeParam>;
    TypeParam* existing = nullptr;
    ASSERT_EQ(T::make(&existing), 0u);

    // A refused call sets its out pointer to null, so p is a second pointer to the record while
    // existing keeps the address for the real deletion.
    TypeParam* p = existing;
    EXPECT_EQ(T::make(&p), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    p = existing;
    EXPECT_EQ(T::clone(&p, existing), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    // Here p is already null, so the refusal comes from the null source and not from the out
    // pointer.
    EXPECT_EQ(T::clone(&p, nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    // Deleting through a null record pointer is an error, not a silent success, and so is passing
    // no pointer at all.
    EXPECT_EQ(T::destroy(&p), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(T::destroy(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(T::destroy(&existing), 0u);
    EXPECT_EQ(existing, nullptr);
}

// ---- Option record -------------------------------------------------------------

TEST(OptionInfo, NullExifTextIsRefusedAndTheEarlierTextKept) {
    Option r;
    ASSERT_EQ(NEW_SM_OPTION_INFO(&r.p), 0u);
    const WString make = text("Vessa");
    ASSERT_EQ(r->SetExifMake(&make), 0u);
    EXPECT_EQ(r->SetExifMake(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(r->SetExifModel(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(r->SetExifSoftware(nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(*r->GetExifMake(), make);
}

TEST(OptionInfo, RotationIsSigned) {
    Option r;
    ASSERT_EQ(NEW_SM_OPTION_INFO(&r.p), 0u);
    // A negative value is accepted and comes back as -90, not turned into 270.
    ASSERT_EQ(r->SetRotation(-90), 0u);
    EXPECT_EQ(r->GetRotation(), -90);
}

// ---- Conversion record ---------------------------------------------------------

TEST(XformInfo, TransformTypeHalves) {
    struct Case {
        const char* name;
        unsigned int input, output;  // for the two-argument setter
        unsigned int result;         // its result code
        unsigned int whole;          // the stored type afterwards
    };
    // The halves, 0x1234 and 0x5678, are non-zero and differ, so a refused call that wrote even
    // one of them would show.
    const unsigned int before = 0x12345678;
    // The input code goes into the upper 16 bits and the output code into the lower: 4333 is
    // 0x10ED and 4322 is 0x10E2, giving 0x10ED10E2. Each code may be at most 0xFFFF; 0x10000 is
    // the first value refused.
    const Case cases[] = {
        {"raw to TIFF", 4333, 4322, 0, 4333u << 16 | 4322},
        {"largest codes", 0xFFFF, 0xFFFF, 0, 0xFFFFFFFF},
        {"zero", 0, 0, 0, 0},
        {"input too large", 0x10000, 4322, CMERR_BAD_ARGUMENT, before},
        {"output too large", 4333, 0x10000, CMERR_BAD_ARGUMENT, before},
        {"output would spill into the input", 4333, 0x10FFE, CMERR_BAD_ARGUMENT, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Xform r;
        ASSERT_EQ(NEW_SM_XFORM_INFO(&r.p), 0u);
        ASSERT_EQ(r->SetXformType(before), 0u);
        EXPECT_EQ(r->SetXformType(c.input, c.output), c.result);
        EXPECT_EQ(r->GetXformType(), c.whole);
        // The expected halves are cut from the whole, so after a refusal they must still be 0x1234
        // and 0x5678.
        EXPECT_EQ(r->GetXformInputType(), c.whole >> 16);
        EXPECT_EQ(r->GetXformOutputType(), c.whole & 0xFFFF);
    }

    // The one-argument setter stores the whole value; the halves read back.
    Xform r;
    ASSERT_EQ(NEW_SM_XFORM_INFO(&r.p), 0u);
    ASSERT_EQ(r->SetXformType(4333u << 16 | 4322u), 0u);
    EXPECT_EQ(r->GetXformInputType(), 4333u);
    EXPECT_EQ(r->GetXformOutputType(), 4322u);
}

TEST(XformInfo, PasswordHoldersAreSharedNotOwned) {
    // The records store only this holder's address, so it is declared before them and outlives
    // them.
    EncryptPassword user;
    WString secret = text("pdf-open");
    // The holder's calls answer 1 for success, unlike the record's setters, which answer 0.
    ASSERT_EQ(user.SetPassword(&secret), 1);

    Xform source;
    ASSERT_EQ(NEW_SM_XFORM_INFO(&source.p), 0u);
    EXPECT_EQ(source->IsSetUserPassword(), 0);
    EXPECT_EQ(source->IsSetOwnerPassword(), 0);
    ASSERT_EQ(source->SetUserPassword(&user), 0u);
    EXPECT_EQ(source->IsSetUserPassword(), 1);

    Xform copy;
    ASSERT_EQ(NEW_SM_XFORM_INFO_CLONE(&copy.p, source.p), 0u);
    EXPECT_EQ(copy->GetUserPassword(), &user);
    EXPECT_EQ(copy->IsSetUserPassword(), 1);
    user.ClearAllData();
    // The clone asks the shared holder at the time of the call; an answer remembered from cloning
    // would still be 1.
    EXPECT_EQ(copy->IsSetUserPassword(), 0);

    // Deleting also nulls the pointer, so the destructor of Owned finds nothing left to delete.
    ASSERT_EQ(DELETE_SM_XFORM_INFO(&source.p), 0u);
    ASSERT_EQ(DELETE_SM_XFORM_INFO(&copy.p), 0u);
    ASSERT_EQ(user.SetPassword(&secret), 1);  // the holder is still there
}

TEST(XformInfo, DeviceNameObjectIsTheRecordsOwn) {
    Xform r;
    ASSERT_EQ(NEW_SM_XFORM_INFO(&r.p), 0u);
    const WString name = text("DS-1630");
    ASSERT_EQ(r->SetDeviceName(&name), 0u);
    ASSERT_NE(r->RefDeviceName(), nullptr);
    // Equal addresses mean the object wraps the record's stored name and not a copy of it.
    EXPECT_EQ(r->RefDeviceName()->ComGetWString(), r->GetDeviceName());
    EXPECT_EQ(r->SetCreator(nullptr), CMERR_BAD_ARGUMENT);
}

}  // namespace
