/*
 * Drives handOver and isSafeToLoad over a real folder tree in the sandbox, with a double in the
 * plug-in's place that logs the calls it gets. A test puts the tree into some state, then checks
 * the result, the log or both: an empty log shows that no plug-in function ran. The fixture
 * rebuilds tree, module path and log path before each test. Tests that spoil the tree several
 * times restore it between steps, so that a refusal has one cause.
 */
#include "survey/survey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orbtest/sandbox.h"
#include "orbtest/survey_double.h"

namespace {

namespace fs = std::filesystem;

class SurveyHandOver : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = orbtest::sandboxRoot() / "survey" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        // A umask of 002 would create the folder as 0775, whose group write bit makes openTrusted
        // refuse the root, so the mode is set outright afterwards.
        fs::create_directories(root_);
        ::chmod(root_.c_str(), 0700);
        module_ = root_ / "Library/Plugins/Gantry.bundle/Gantry.so";
        // The log lies beside the root, not in it, so the remove_all above leaves it and it needs
        // its own removal.
        log_ = root_.parent_path() / (root_.filename().string() + ".log");
        fs::remove(log_);
        ::setenv("ORBELLINA_SURVEY_DOUBLE_LOG", log_.c_str(), 1);
        ::unsetenv("ORBELLINA_SURVEY_DOUBLE_SUPPORTED");
        ::unsetenv("ORBELLINA_SURVEY_DOUBLE_WRITE");
    }

    survey::Result handOver(std::string_view contents = "<a/>") {
        return survey::handOver(root_, module_, contents, "OrbelleDuvu", 0);
    }

    fs::path root_, module_, log_;
};

TEST_F(SurveyHandOver, DeliversContentsNameAndOption) {
    orbtest::installSurveyDouble(module_);
    // Contents with a newline and a zero-free multi-byte text arrive byte for byte.
    const std::string text = "<?xml version=\"1.0\"?>\n<Application NAME=\"OrbelleDuvu\">\xc3\xa9</Application>";
    EXPECT_EQ(handOver(text), survey::Result::Delivered);
    const auto calls = orbtest::readSurveyLog(log_);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "isSupported");
    EXPECT_EQ(calls[0].kind, 0);
    EXPECT_EQ(calls[1].function, "writeAppInfoWithContents");
    EXPECT_EQ(calls[1].contents, text);
    EXPECT_EQ(calls[1].name, "OrbelleDuvu");
    EXPECT_EQ(calls[1].option, 0);
}

// An isSupported answer of 0 ends handOver before write, hence one call in the first row;
// otherwise write's answer picks Refused or Delivered.
TEST_F(SurveyHandOver, AnswersOfThePlugIn) {
    orbtest::installSurveyDouble(module_);
    struct Case {
        const char* supported;
        const char* write;
        survey::Result result;
        std::size_t calls;
    } cases[] = {
        {"0", "1", survey::Result::NotSupported, 1},  // not wanted: success, no write call
        {"1", "0", survey::Result::Refused, 2},
        {"1", "1", survey::Result::Delivered, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.supported) + "/" + c.write);
        // Calls logged for the previous row must not count towards this one.
        fs::remove(log_);
        ::setenv("ORBELLINA_SURVEY_DOUBLE_SUPPORTED", c.supported, 1);
        ::setenv("ORBELLINA_SURVEY_DOUBLE_WRITE", c.write, 1);
        const survey::Result r = handOver();
        EXPECT_EQ(r, c.result);
        // NotSupported counts as success too; of these three results only Refused does not.
        EXPECT_EQ(survey::succeeded(r), c.result != survey::Result::Refused);
        EXPECT_EQ(orbtest::readSurveyLog(log_).size(), c.calls);
    }
}

TEST_F(SurveyHandOver, MissingModuleOrSymbol) {
    // With nothing at the path lstat fails, which is what tells Missing from Unsafe.
    EXPECT_EQ(handOver(), survey::Result::Missing);

    // A loadable module without the plug-in's functions: copy a library that
    // certainly lacks them, the double of another folder is not at hand.
    fs::create_directories(module_.parent_path());
    const char* candidates[] = {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
                                "/lib64/libm.so.6"};
    fs::path libm;
    for (const char* c : candidates)
        if (fs::exists(c)) libm = c;
    if (libm.empty()) GTEST_SKIP() << "no libm to stand for a module without the symbols";
    // copy_file follows a link at its source, so the module becomes a regular file, as openTrusted
    // demands.
    fs::copy_file(libm, module_);
    ::chmod(module_.c_str(), 0700);
    // The library loads, but dlsym finds neither function, and that is Missing as well.
    EXPECT_EQ(handOver(), survey::Result::Missing);
    EXPECT_TRUE(orbtest::readSurveyLog(log_).empty());
}

// The text file passes the checks on type, owner and mode, so Missing comes from the failing
// dlopen.
TEST_F(SurveyHandOver, NotAModuleIsMissing) {
    fs::create_directories(module_.parent_path());
    std::ofstream(module_) << "not an ELF file";
    ::chmod(module_.c_str(), 0600);
    EXPECT_EQ(handOver(), survey::Result::Missing);
}

// Anything another local user could change on the way to the module keeps it
// from being loaded: the double must never be called.
TEST_F(SurveyHandOver, RefusesModulesOthersCouldChange) {
    // Each mode leaves a bit under the 0022 mask of trustedOwnerAndMode: 0770 leaves 0020, 0757
    // leaves 0002. One bad name anywhere from the root to the module is enough.
    struct Case {
        const char* what;
        fs::path target;
        mode_t mode;
    } cases[] = {
        {"group-writable root", root_, 0770},
        {"world-writable folder", root_ / "Library", 0777},
        {"group-writable bundle", root_ / "Library/Plugins/Gantry.bundle", 0770},
        {"world-writable module", module_, 0757},
    };
    orbtest::installSurveyDouble(module_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st {};
        ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
        ::chmod(c.target.c_str(), c.mode);
        std::string why;
        EXPECT_FALSE(survey::isSafeToLoad(root_, module_, &why));
        EXPECT_FALSE(why.empty());
        // The module still exists, so lstat succeeds and the answer is Unsafe, not Missing.
        EXPECT_EQ(handOver(), survey::Result::Unsafe);
        ::chmod(c.target.c_str(), st.st_mode & 07777);
        // Trust returns with the old mode, which shows that the mode alone caused the refusal.
        EXPECT_TRUE(survey::isSafeToLoad(root_, module_));
    }
    EXPECT_TRUE(orbtest::readSurveyLog(log_).empty());
}

TEST_F(SurveyHandOver, RefusesLinksAndPathsOutsideTheRoot) {
    orbtest::installSurveyDouble(module_);
    // A link in place of the module.
    const fs::path real = root_ / "real.so";
    fs::rename(module_, real);
    // O_PATH with O_NOFOLLOW opens the link itself, so fstat reports a link and the type check
    // refuses it, although its target is the double.
    fs::create_symlink(real, module_);
    EXPECT_EQ(handOver(), survey::Result::Unsafe);
    fs::remove(module_);
    fs::rename(real, module_);

    // A link in place of a folder.
    const fs::path plugins = root_ / "Library/Plugins";
    fs::rename(plugins, root_ / "Plugins.real");
    fs::create_directory_symlink(root_ / "Plugins.real", plugins);
    EXPECT_EQ(handOver(), survey::Result::Unsafe);
    fs::remove(plugins);
    fs::rename(root_ / "Plugins.real", plugins);
    ASSERT_TRUE(survey::isSafeToLoad(root_, module_));

    // A link as the trusted root itself.
    const fs::path linkedRoot = root_.parent_path() / (root_.filename().string() + ".link");
    fs::remove(linkedRoot);
    fs::create_directory_symlink(root_, linkedRoot);
    EXPECT_FALSE(survey::isSafeToLoad(linkedRoot, linkedRoot / "Library/Plugins/Gantry.bundle/Gantry.so"));
    fs::remove(linkedRoot);

    // A FIFO in place of the module is refused without waiting for a writer.
    fs::remove(module_);
    ASSERT_EQ(::mkfifo(module_.c_str(), 0600), 0);
    EXPECT_EQ(handOver(), survey::Result::Unsafe);

    // These fail on the path text before anything is opened: relative to the root the first is
    // ../elsewhere/Gantry.so and the second is a single dot, while the third has a root that is
    // not absolute.
    EXPECT_FALSE(survey::isSafeToLoad(root_, root_ / "../elsewhere/Gantry.so"));
    EXPECT_FALSE(survey::isSafeToLoad(root_, root_));
    EXPECT_FALSE(survey::isSafeToLoad("relative", "relative/Gantry.so"));
    EXPECT_TRUE(orbtest::readSurveyLog(log_).empty());
}

TEST_F(SurveyHandOver, RefusesAFolderOwnedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    orbtest::installSurveyDouble(module_);
    const fs::path bundle = module_.parent_path();
    // Running as root, the only accepted owner is uid 0.
    ASSERT_EQ(::chown(bundle.c_str(), 65534, 65534), 0);
    EXPECT_EQ(handOver(), survey::Result::Unsafe);
    // Giving the folder back first leaves the module's owner as the only reason for the next
    // refusal.
    ASSERT_EQ(::chown(bundle.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(module_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(handOver(), survey::Result::Unsafe);
    EXPECT_TRUE(orbtest::readSurveyLog(log_).empty());
}

}  // namespace
