/*
 * Checks the password holder through its interface and its factory functions. SetPassword stores a
 * copy, GetPassword writes one into the caller's string, and IsSetPassword tells whether a
 * non-empty password is held. NEW_EncryptPassword and DELETE_EncryptPassword create and destroy a
 * holder through a pointer that has to be null before the first and non-null before the second.
 * The last test has a writer and a reader share one holder and expects whole passwords throughout.
 */
#include "encrypt_password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tamsin_test_support.h"

using foundation::WString;

namespace {

using tamsintest::text;

struct PasswordHolder {
    IEncryptPassword* p = nullptr;
    PasswordHolder() { EXPECT_EQ(NEW_EncryptPassword(&p), 0u); }
    ~PasswordHolder() {
        // Skipped when the pointer is null, as DELETE_EncryptPassword answers that with an error
        // code.
        if (p != nullptr) DELETE_EncryptPassword(&p);
    }
};

TEST(EncryptPassword, KeepsWhatWasSetAndHandsOutCopies) {
    PasswordHolder h;
    EXPECT_EQ(h.p->IsSetPassword(), 0);

    // The key lies outside the BMP and takes two UTF-16 units, so a copy that lost a unit would
    // show in the comparison.
    WString in = text("s3cr\xC3\xA9t \xF0\x9F\x94\x91");  // é and a non-BMP key
    EXPECT_EQ(h.p->SetPassword(&in), 1);
    EXPECT_EQ(h.p->IsSetPassword(), 1);

    // The holder keeps its own copy: changing the caller's text changes nothing.
    in.units().assign(u"other");
    // Starts out longer than the password, so a copy that only overwrote the front would leave a
    // tail behind.
    WString out = text("leftover that is longer than the password");
    EXPECT_EQ(h.p->GetPassword(&out), 1);
    EXPECT_EQ(out, text("s3cr\xC3\xA9t \xF0\x9F\x94\x91"));

    // A shorter password replaces the longer one entirely.
    WString shorter = text("ab");
    EXPECT_EQ(h.p->SetPassword(&shorter), 1);
    EXPECT_EQ(h.p->GetPassword(&out), 1);
    EXPECT_EQ(out, text("ab"));

    // A longer one moves to a larger buffer and still reads back whole.
    WString longer(std::u16string(500, u'x'));
    EXPECT_EQ(h.p->SetPassword(&longer), 1);
    EXPECT_EQ(h.p->GetPassword(&out), 1);
    EXPECT_EQ(out, longer);
}

TEST(EncryptPassword, NothingSetMeansZeroAndAnEmptiedString) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*prepare)(IEncryptPassword*);
    };
    const Case cases[] = {
        {"never set", [](IEncryptPassword*) {}},
        {"set empty",
         [](IEncryptPassword* p) {
             WString empty;
             EXPECT_EQ(p->SetPassword(&empty), 1);
         }},
        {"cleared",
         [](IEncryptPassword* p) {
             WString pw = text("hunter2");
             p->SetPassword(&pw);
             p->ClearAllData();
         }},
        {"freed",
         [](IEncryptPassword* p) {
             WString pw = text("hunter2");
             p->SetPassword(&pw);
             static_cast<EncryptPassword*>(p)->YsqFreeCryptMemory();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasswordHolder h;
        c.prepare(h.p);
        // An empty password is accepted with 1 by SetPassword and yet counts as not set, just like
        // a cleared or freed one.
        EXPECT_EQ(h.p->IsSetPassword(), 0);
        // GetPassword reports 0 here but must still empty the caller's string, so that old text is
        // not mistaken for a password.
        WString out = text("stale");
        EXPECT_EQ(h.p->GetPassword(&out), 0);
        EXPECT_TRUE(out.empty());
        // The holder stays usable.
        WString again = text("again");
        EXPECT_EQ(h.p->SetPassword(&again), 1);
        EXPECT_EQ(h.p->GetPassword(&out), 1);
        EXPECT_EQ(out, again);
    }
}

TEST(EncryptPassword, NullArgumentsAndProtectCalls) {
    PasswordHolder h;
    WString pw = text("kept");
    ASSERT_EQ(h.p->SetPassword(&pw), 1);
    // A null argument is refused without touching the password already held; the next lines
    // confirm that it is still set.
    EXPECT_EQ(h.p->SetPassword(nullptr), 0);
    EXPECT_EQ(h.p->GetPassword(nullptr), 0);
    EXPECT_EQ(h.p->IsSetPassword(), 1);

    auto* holder = static_cast<EncryptPassword*>(h.p);
    WString arg = text("untouched");
    // Both calls report success, yet neither the argument nor the held password reads differently
    // afterwards.
    EXPECT_EQ(holder->YsqCryptProtectMemory(&arg), 1);
    EXPECT_EQ(holder->YsqCryptUnprotectMemory(&arg), 1);
    EXPECT_EQ(arg, text("untouched"));
    WString out;
    EXPECT_EQ(h.p->GetPassword(&out), 1);
    EXPECT_EQ(out, pw);
}

TEST(EncryptPassword, FactoryConvention) {
    EXPECT_EQ(NEW_EncryptPassword(nullptr), 0xDCA01u);
    EXPECT_EQ(DELETE_EncryptPassword(nullptr), 0xDCA01u);

    IEncryptPassword* p = nullptr;
    EXPECT_EQ(DELETE_EncryptPassword(&p), 0xDCA01u);

    // Lives on the stack, so destroying it through the factory would be an error.
    // NEW_EncryptPassword refuses a pointer that is not null, but sets it to null all the same.
    EncryptPassword other;
    p = &other;
    EXPECT_EQ(NEW_EncryptPassword(&p), 0xDCA01u);
    EXPECT_EQ(p, nullptr);  // cleared, the other holder is not destroyed
    WString pw = text("still alive");
    EXPECT_EQ(other.SetPassword(&pw), 1);

    // Works with the same variable, because the refused call has just cleared it.
    ASSERT_EQ(NEW_EncryptPassword(&p), 0u);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DELETE_EncryptPassword(&p), 0u);
    EXPECT_EQ(p, nullptr);
}

// A reader never sees a mix of two passwords while a writer switches between them.
TEST(EncryptPassword, ReadersSeeWholePasswordsWhileAnotherThreadSetsThem) {
    PasswordHolder h;
    // Lengths 8 and 300 and different letters make a mixed read visible, whether the length or the
    // content is torn.
    const WString a(std::u16string(8, u'a'));
    const WString b(std::u16string(300, u'b'));
    WString first = a;
    // Set before the writer starts, so that each read finds a password and returns 1.
    h.p->SetPassword(&first);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            WString next = (i % 2 == 0) ? b : a;
            h.p->SetPassword(&next);
        }
        done = true;
    });
    int reads = 0;
    WString out;
    // Asks for at least 100 reads, so the loop still checks something if the writer finishes
    // first.
    while (!done || reads < 100) {
        ASSERT_EQ(h.p->GetPassword(&out), 1);
        ASSERT_TRUE(out == a || out == b) << "torn read of length " << out.length();
        ++reads;
    }
    writer.join();
}

}  // namespace
