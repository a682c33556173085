// The counter file, the handle's lifecycle and the hand-over to the survey plug-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "alm_fixture.h"
#include "foundation/atomic_file.h"
#include "orbtest/survey_double.h"
#include "ostrel/alm_file_mgr.h"
#include "ostrel/usage_xml.h"

namespace ostreltest {
namespace {

using namespace std::chrono_literals;

// The mask keeps the permission and special bits and drops the file type, so the result compares
// directly with 0600. stat follows links, so a link shows the mode of its target. If stat fails,
// the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// 2024-03-31 20:00 UTC: already April 1 east of Greenwich.
const dispatch::WallTime kLateMarch = dispatch::WallTime(std::chrono::seconds(1711915200));

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A pointer that is neither null nor valid and is only compared. It tells a handle that a failed
// call left alone from one that was set to null.
void* const kUntouched = reinterpret_cast<void*>(0x5a5a);

// One event through the exported functions: open, count the photo job, close.
bool scanEvent() {
    void* handle = nullptr;
    if (!YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One")) return false;
    ScanJob job;
    YsqALM_CountUpScanData(handle, job.paramPtr(), &job.extra, job.xformPtr());
    // Terminate returns 1 even when the write fails, so true means that the handle was opened and
    // released, not that the file was saved.
    return YsqALM_Terminate(&handle) == 1 && handle == nullptr;
}

// Puts the children behind a FirstTime in the same form as the log writes, so the result serves
// both as input and as expected output. The children go in unescaped, which lets a case pass
// broken content.
std::string fileWith(const std::string& children) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Application "
           "NAME=\"OrbelleDuvu\"><FirstTime>2020-02-02</FirstTime>" +
           children + "</Application>";
}

// ---- Reading counter texts and files ------------------------------------------

TEST(CounterText, HexWithOptionalSpacesAndPrefix) {
    // Leading white space and one prefix are skipped, then hex digits are read up to the first
    // other character, and the low 16 bits are kept: "12345" gives 0x2345. "0x" and "0xg" give 0
    // because their zero is a digit, while a text without digits at the start gives no value.
    const struct {
        const char* text;
        std::optional<std::uint16_t> value;
    } cases[] = {
        {"1f", 31},
        {"1F", 31},
        {"  0x1f", 31},
        {"\n\t7\n", 7},
        {"0X10", 16},
        {"0xg", 0},
        {"1fzz", 31},
        {"12345", 0x2345},
        {"ffff", 0xffff},
        {"ffffffffffff", 0xffff},
        {"00000000000000000000001", 1},
        {"zz", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"0x", 0},
        {"-1", std::nullopt},
        {"x1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ostrel::readCounterText(c.text), c.value) << '"' << c.text << '"';
}

TEST(UsageXml, ReadsCountersAndFirstTime) {
    ostrel::UsageFileContents contents;
    // An unknown element may hold any text, so "zz" in "Other" does no harm. The text of nested
    // elements is joined before it is read: " 0x3" and "4" become 0x34.
    ASSERT_TRUE(ostrel::parseUsageXml(
        fileWith("<Scan>1f</Scan><Scan>2</Scan><Other>zz</Other><ScanUSB> 0x3<b>4</b></ScanUSB><DevID>x</DevID>"),
        &contents));
    EXPECT_EQ(contents.firstTime, "2020-02-02");
    EXPECT_EQ(contents.counters[static_cast<int>(YsqALM_CountID::Scan)], 31);  // the first element of a name
    EXPECT_EQ(contents.counters[static_cast<int>(YsqALM_CountID::ScanUSB)], 0x34);
    // A counter without an element reads as zero and is no error.
    EXPECT_EQ(contents.counters[static_cast<int>(YsqALM_CountID::ScanNW)], 0);
}

TEST(UsageXml, FirstTimeIsCutTo31BytesAnd16Units) {
    // Two limits apply in turn. 26 letters pass the limit of 31 bytes and are cut to 16 units.
    // Twenty two-byte characters take 40 bytes, and the cut at 31 splits the sixteenth, which is
    // dropped. In the last case the control character becomes U+FFFD and the carriage return a
    // line feed.
    const struct {
        std::string text;
        std::string kept;
    } cases[] = {
        {"2024-04-01", "2024-04-01"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
        // 20 two-byte characters: 31 bytes read are 15 whole characters.
        {repeat("\xc3\xa9", 20), repeat("\xc3\xa9", 15)},
        // A pair of surrogates is never split: 15 units, then the pair would make 17.
        {"123456789012345\xf0\x9f\x98\x80", "123456789012345"},
        {"a&#1;b\rc",
         "a\xef\xbf\xbd"
         "b\nc"},  // made safe to write back
    };
    for (const auto& c : cases) {
        ostrel::UsageFileContents contents;
        const std::string xml = "<Application><FirstTime>" + c.text + "</FirstTime></Application>";
        ASSERT_TRUE(ostrel::parseUsageXml(xml, &contents)) << c.text;
        EXPECT_EQ(contents.firstTime, c.kept) << c.text;
    }
}

TEST(UsageXml, RefusesWhatItCannotRead) {
    // The root counts as the first level, so 16 levels are the root and 15 nested elements.
    // FirstTime is included so that depth is the only reason left to refuse the file.
    const auto nested = [](int levels) {
        std::string open, close;
        for (int i = 0; i < levels - 1; ++i) {
            open += "<n>";
            close = "</n>" + close;
        }
        return "<Application><FirstTime>x</FirstTime>" + open + close + "</Application>";
    };
    ostrel::UsageFileContents contents;
    // The deepest nesting that is still accepted; the table below refuses one level more.
    EXPECT_TRUE(ostrel::parseUsageXml(nested(16), &contents));
    // Each input has one defect. The file must have one root with FirstTime directly below it, and
    // a known counter must have a readable value: an empty element is refused, not taken as zero.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"malformed", "<Application><FirstTime>x</FirstTime>"},
        {"no root", "<?xml version=\"1.0\"?><!-- nothing -->"},
        {"two roots", "<Application><FirstTime>x</FirstTime></Application><Application/>"},
        {"no FirstTime", "<Application><Scan>1</Scan></Application>"},
        {"FirstTime not under the root", "<Application><a><FirstTime>x</FirstTime></a></Application>"},
        {"counter without digits", fileWith("<Scan>zz</Scan>")},
        {"empty counter", fileWith("<Scan/>")},
        {"FirstTime not UTF-8", "<Application><FirstTime>\xff\xfe</FirstTime></Application>"},
        {"17 levels", nested(17)},
        {"larger than 1 MiB", fileWith("<!--" + std::string(ostrel::kMaxUsageFileBytes, ' ') + "-->")},
    };
    // Only the return value is checked; nothing is said about the contents after a refusal.
    for (const auto& c : cases) EXPECT_FALSE(ostrel::parseUsageXml(c.bytes, &contents)) << c.what;
}

// Counters come out in the order of their ids, whatever the order in which they were set. Those at
// zero are left out, so the document stays short.
TEST(UsageXml, BuildsTheDocumentInOrderWithoutExcludedNames) {
    std::uint16_t counters[ostrel::kCounterCount] = {};
    using enum YsqALM_CountID;
    counters[static_cast<int>(Scan)] = 31;
    counters[static_cast<int>(BootByUser)] = 0xABCD;
    // The value is not zero, so its absence from the output can only come from the exclusion.
    counters[static_cast<int>(Resolution1200)] = 5;  // excluded
    counters[static_cast<int>(ScanNoCR)] = 1;
    ostrel::UsageDocument d;
    d.applicationName = "OrbelleDuvu";
    d.firstTime = "2024-04-01";
    // Markup characters are escaped. The control character has no legal form in XML 1.0, so U+FFFD
    // replaces it.
    d.version = "5.0 <beta> & \x01";
    // U+FFFF is well-formed UTF-8 but not allowed in XML, so it is replaced as well.
    d.scanners = "A\xef\xbf\xbf";
    d.counters = counters;
    d.count = ostrel::kCounterCount;
    EXPECT_EQ(ostrel::buildUsageXml(d),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Application NAME=\"OrbelleDuvu\"><FirstTime>2024-04-01"
              "</FirstTime><Version>5.0 &lt;beta&gt; &amp; \xef\xbf\xbd</Version><Scanners>A\xef\xbf\xbd</Scanners>"
              "<BootByUser>abcd</BootByUser><Scan>1f</Scan><ScanNoCR>1</ScanNoCR></Application>");
}

// ---- The counter file -------------------------------------------------------

class CounterFile : public UsageLogTest {};

TEST_F(CounterFile, FirstTimeIsTheOpeningDateInLocalTimeAndIsKept) {
    // In a POSIX zone text the sign is turned round: "JST-9" lies nine hours east of Greenwich.
    // 20:00 UTC is 05:00 on the next day there, hence April 1.
    clock_->setWallTime(kLateMarch);
    ::setenv("TZ", "JST-9", 1);
    ASSERT_TRUE(scanEvent());
    ostrel::UsageFileContents contents;
    ASSERT_TRUE(ostrel::parseUsageXml(readText(counterFile()), &contents));
    EXPECT_EQ(contents.firstTime, "2024-04-01");

    // Forty days later and in another zone the date must still come from the file, not from the
    // clock.
    clock_->advance(std::chrono::hours(24 * 40));
    ::setenv("TZ", "UTC", 1);
    ASSERT_TRUE(scanEvent());
    ASSERT_TRUE(ostrel::parseUsageXml(readText(counterFile()), &contents));
    EXPECT_EQ(contents.firstTime, "2024-04-01");
    // The count of 2 proves that the second event read the first one's file and did not start a
    // new one with the same date.
    EXPECT_EQ(contents.counters[static_cast<int>(YsqALM_CountID::Scan)], 2);
}

TEST_F(CounterFile, NewFileDateFollowsTheZone) {
    // "EST5" lies five hours west, so the same moment is 15:00 on March 31.
    clock_->setWallTime(kLateMarch);
    ::setenv("TZ", "EST5", 1);
    ASSERT_TRUE(scanEvent());
    ostrel::UsageFileContents contents;
    ASSERT_TRUE(ostrel::parseUsageXml(readText(counterFile()), &contents));
    EXPECT_EQ(contents.firstTime, "2024-03-31");
}

TEST_F(CounterFile, ValuesRoundTripAsLowerCaseHex) {
    // The input uses an upper-case digit, a prefix and a leading zero. All three are gone when the
    // values are written back as "1f" and "a".
    writeText(counterFile(), fileWith("<Scan>1F</Scan><ScanUSB>0x0a</ScanUSB><DevID>42</DevID>"));
    void* handle = nullptr;
    ASSERT_TRUE(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"));
    // The handle is the handler itself, so the test can look at counters that the exported
    // functions do not show.
    const auto* handler = static_cast<YsqALM_Handler*>(handle);
    // The flag is false because the counters came from an existing file.
    EXPECT_FALSE(handler->isNewFile());
    EXPECT_EQ(handler->counter(YsqALM_CountID::Scan), 31);
    EXPECT_EQ(handler->counter(YsqALM_CountID::ScanUSB), 10);
    ASSERT_TRUE(YsqALM_Terminate(&handle));
    // "DevID" is gone; FirstTime is kept.
    EXPECT_EQ(readText(counterFile()),
              fileWith("<Version>5.0.1</Version><Scanners>Scanner One</Scanners><Scan>1f</Scan><ScanUSB>a</ScanUSB>"));
}

TEST_F(CounterFile, ExcludedCountersAreCountedButNeverCarriedOver) {
    void* handle = nullptr;
    ASSERT_TRUE(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"));
    ScanJob job;
    job.param().SetResolution(4288);  // 1200 dpi
    ASSERT_TRUE(YsqALM_CountUpScanData(handle, job.paramPtr(), &job.extra, job.xformPtr()));
    // The count is there in memory. It is dropped only when the file is written.
    EXPECT_EQ(static_cast<YsqALM_Handler*>(handle)->counter(YsqALM_CountID::Resolution1200), 1);
    ASSERT_TRUE(YsqALM_Terminate(&handle));
    EXPECT_EQ(readText(counterFile()).find("Resolution1200"), std::string::npos);

    ASSERT_TRUE(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"));
    EXPECT_EQ(static_cast<YsqALM_Handler*>(handle)->counter(YsqALM_CountID::Resolution1200), 0);
    // "Scan" survived the same round trip, so the zero above comes from the exclusion and not from
    // a file that was not read.
    EXPECT_EQ(static_cast<YsqALM_Handler*>(handle)->counter(YsqALM_CountID::Scan), 1);
    ASSERT_TRUE(YsqALM_Terminate(&handle));
}

TEST_F(CounterFile, SaturatedCounterFromTheFile) {
    // fffe is 65534, and adding 3 must stop at 65535. Without the limit a 16-bit counter would
    // wrap to 1.
    writeText(counterFile(), fileWith("<ToolHelpMain>fffe</ToolHelpMain>"));
    void* handle = nullptr;
    ASSERT_TRUE(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"));
    YsqALM_BootData data{};
    data.helpMain = 3;
    ASSERT_TRUE(YsqALM_CountUpBootData(handle, &data));
    EXPECT_EQ(static_cast<YsqALM_Handler*>(handle)->counter(YsqALM_CountID::ToolHelpMain), 65535);
    ASSERT_TRUE(YsqALM_Terminate(&handle));
    EXPECT_NE(readText(counterFile()).find("<ToolHelpMain>ffff</ToolHelpMain>"), std::string::npos);
}

// A file the log cannot read stays exactly as it is through a whole event.
TEST_F(CounterFile, UnreadableFilesAreNeverOverwritten) {
    installPlugIn();
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"malformed", "<Application><FirstTime>2020-02-02</FirstTime><Scan>1</Scan>"},
        {"2 MiB", fileWith("<Scan>1</Scan>" + std::string(2u << 20, ' '))},
        {"counter text zz", fileWith("<Scan>zz</Scan>")},
        {"no FirstTime", "<Application><Scan>1</Scan></Application>"},
    };
    // Each case goes through a whole event. Opening fails and leaves the handle as it was, and the
    // calls that follow must cope with a null handle.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file gets mode 0644 next. A write would set 0600, so the mode checked at the end
        // shows a rewrite even if the bytes were equal.
        writeText(counterFile(), c.bytes);
        ::chmod(counterFile().c_str(), 0644);
        clock_->advance(1h);
        void* handle = kUntouched;
        EXPECT_EQ(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"), 0);
        EXPECT_EQ(handle, kUntouched);
        // The settings model goes on with a null handle.
        void* none = nullptr;
        ScanJob job;
        YsqALM_BootData data{};
        EXPECT_EQ(YsqALM_CountUpBootData(none, &data), 0);
        EXPECT_EQ(YsqALM_CountUpScanData(none, job.paramPtr(), &job.extra, job.xformPtr()), 0);
        EXPECT_EQ(YsqALM_Terminate(&none), 0);
        EXPECT_EQ(readText(counterFile()), c.bytes);
        EXPECT_EQ(modeOf(counterFile()), 0644u);
    }
    // Without a write there is no hand-over, so in none of the cases is the plug-in called.
    EXPECT_TRUE(orbtest::readSurveyLog(surveyLog_).empty());
}

TEST_F(CounterFile, IndependentReaderSeesOrderHexAndName) {
    clock_->setWallTime(kLateMarch);
    void* handle = nullptr;
    ASSERT_TRUE(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0 <b>", "Scanner & One"));
    YsqALM_BootData boot{};
    // A zeroed record has a null launch source, which counts as a start by the user.
    ASSERT_TRUE(YsqALM_CountUpBootData(handle, &boot));
    ScanJob job;
    // 31 scans are written as 1f, a number that looks different in decimal and hex.
    for (int i = 0; i < 31; ++i) {
        ASSERT_TRUE(YsqALM_CountUpScanData(handle, job.paramPtr(), &job.extra, job.xformPtr()));
    }
    ASSERT_TRUE(YsqALM_Terminate(&handle));

    const std::string file = counterFile().string();
    EXPECT_EQ(xmllint({"--noout", file}).status, 0);
    EXPECT_EQ(xmllint({"--xpath", "string(/Application/@NAME)", file}).out, "OrbelleDuvu\n");
    // Lists the children in document order, so the order is checked along with names, values and
    // escaping. "ScanNoCR" comes last because it has the highest id.
    EXPECT_EQ(xmllint({"--xpath", "/Application/*", file}).out,
              "<FirstTime>2024-03-31</FirstTime>\n"
              "<Version>5.0 &lt;b&gt;</Version>\n"
              "<Scanners>Scanner &amp; One</Scanners>\n"
              "<BootByUser>1</BootByUser>\n"
              "<Scan>1f</Scan>\n"
              "<ScanUSB>1f</ScanUSB>\n"
              "<OneClickPhoto>1f</OneClickPhoto>\n"
              "<ColorModeColor>1f</ColorModeColor>\n"
              "<DocTypePhoto>1f</DocTypePhoto>\n"
              "<PaperSizeA4>1f</PaperSizeA4>\n"
              "<Resolution300>1f</Resolution300>\n"
              "<FormatJPG>1f</FormatJPG>\n"
              "<AfterScanOpenApplication>1f</AfterScanOpenApplication>\n"
              "<AfterScanAppOSViewer>1f</AfterScanAppOSViewer>\n"
              "<ScanNoCR>1f</ScanNoCR>\n");
    // The declaration must start at the first byte, with no byte order mark or blank in front.
    EXPECT_EQ(readText(counterFile()).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Application", 0), 0u);
}

TEST_F(CounterFile, ModesAndNoTemporaryFileLeft) {
    installPlugIn();
    ::umask(0);  // the modes must not depend on the umask
    ASSERT_TRUE(scanEvent());
    ::umask(022);
    EXPECT_EQ(modeOf(counterFile()), 0600u);
    // Climbs from the file's folder to the configuration home, which is left out because the log
    // does not create it. The loop ends only if the file lies below that folder.
    for (fs::path p = counterFile().parent_path(); p != fs::path(std::getenv("XDG_CONFIG_HOME")); p = p.parent_path()) {
        EXPECT_EQ(modeOf(p), 0700u) << p;
    }
    // The same climb for the survey log folder, which an event creates as well; it stops below the
    // container.
    for (fs::path p = YsqALM_Handler::SurveyLogFolder(); p != container(); p = p.parent_path()) {
        EXPECT_EQ(modeOf(p), 0700u) << p;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(counterFile().parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    // A whole write leaves one name in the folder, so the temporary file is gone.
    EXPECT_EQ(names, std::vector<std::string>{"YsqDuvu_info.XML"});

    // A file of another mode is set back to 0600.
    ::chmod(counterFile().c_str(), 0666);
    // Writing sets the mode again each time, so a file opened up in the meantime is closed to
    // others by the next event.
    ASSERT_TRUE(scanEvent());
    EXPECT_EQ(modeOf(counterFile()), 0600u);
}

TEST_F(CounterFile, ModificationTimeComesFromTheClock) {
    clock_->setWallTime(kLateMarch);
    ASSERT_TRUE(scanEvent());
    struct stat st {};
    ASSERT_EQ(::stat(counterFile().c_str(), &st), 0);
    // The value is kLateMarch in seconds. The file system alone would have stamped the real time,
    // so the log must set it from its clock.
    EXPECT_EQ(st.st_mtim.tv_sec, 1711915200);
}

TEST_F(CounterFile, FailedWriteKeepsTheOldFileAndSkipsTheHandOver) {
    installPlugIn();
    ASSERT_TRUE(scanEvent());
    const std::string before = readText(counterFile());
    // Removing the log of the first event makes an entry at the end of the test belong to the
    // failed one.
    fs::remove(surveyLog_);
    // The hook is asked at every step and returns an error number to make it fail, or 0 to let it
    // pass. Failing at the rename is the latest moment: the new contents are written but not yet
    // in place.
    foundation::setAtomicFileFaultHook([](foundation::AtomicFileStep step, const fs::path&) {
        return step == foundation::AtomicFileStep::Rename ? ENOSPC : 0;
    });
    EXPECT_TRUE(scanEvent());  // the failure is not reported
    foundation::setAtomicFileFaultHook({});
    EXPECT_EQ(readText(counterFile()), before);
    // The temporary file of the failed attempt must not stay behind.
    EXPECT_EQ(fs::directory_iterator(counterFile().parent_path())->path(), counterFile());
    // The plug-in is called only after a successful write, so that it does not receive contents
    // that were never saved.
    EXPECT_TRUE(orbtest::readSurveyLog(surveyLog_).empty());
}

TEST_F(CounterFile, LivesInTheUsersPreferences) {
    // The path is spelled out in full because it holds the counts kept between runs. With another
    // path the log would find no file and start again from zero.
    EXPECT_EQ(counterFile(),
              fs::path(std::getenv("XDG_CONFIG_HOME")) / "Vessa/Orbellina/ZuvScanner/ALMData" / "YsqDuvu_info.XML");
    EXPECT_EQ(YsqALM_Handler::SurveyPlugInModule(),
              fs::path(std::getenv("XDG_DATA_HOME")) /
                  "Q7MWD4LR8T.Zuv.common/Library/Application Support/Wfd/Plugins/Gantry.bundle/Gantry.so");
    // The log folder and the plug-in share one container under the data home, apart from the
    // counter file in the configuration home.
    EXPECT_EQ(YsqALM_Handler::SurveyLogFolder(),
              fs::path(std::getenv("XDG_DATA_HOME")) / "Q7MWD4LR8T.Zuv.common/Library/Application Support/Wfd/ALM");
}

// Something other than a file at the counter file's path is not read, and a
// FIFO does not make the event wait for a writer.
TEST_F(CounterFile, OnlyARegularFileIsRead) {
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"folder", [&] { fs::create_directories(counterFile()); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(counterFile().c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // The first case leaves a folder behind that has to go before the FIFO can be made. The
        // error code keeps a path that does not exist from throwing.
        fs::remove_all(counterFile(), ec);
        fs::create_directories(counterFile().parent_path());
        c.make();
        void* handle = kUntouched;
        // A plain open of a FIFO for reading waits for a writer. None comes here, so a blocking
        // read would hang the test at this call.
        EXPECT_EQ(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"), 0);
        EXPECT_EQ(handle, kUntouched);
    }
}

TEST_F(CounterFile, AFileInPlaceOfTheFolderFailsReadAndWrite) {
    installPlugIn();
    // The path now fails in its middle, which is different from a file that is not there yet: that
    // one would let the event begin with empty counters.
    writeText(counterFile().parent_path(), "a file where the folder belongs");
    void* handle = kUntouched;
    EXPECT_EQ(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"), 0);
    EXPECT_EQ(handle, kUntouched);
    // Opening through the exported function has already failed, so the handler is made directly to
    // reach the write.
    auto handler = openHandler();
    EXPECT_FALSE(handler->Write());
    EXPECT_TRUE(orbtest::readSurveyLog(surveyLog_).empty());
}

// ---- Lifecycle --------------------------------------------------------------

class Lifecycle : public UsageLogTest {};

TEST_F(Lifecycle, InitializeRefusesMissingArguments) {
    EXPECT_EQ(YsqALM_Initialize(nullptr, nullptr, nullptr, "5.0.1", "Scanner One"), 0);
    const struct {
        const char* version;
        // The last two rows are not valid UTF-8: the byte ff never occurs in it, and c3 begins a
        // character that is cut off.
        const char* scanners;
    } cases[] = {{nullptr, "Scanner One"}, {"5.0.1", nullptr}, {"\xff", "Scanner One"}, {"5.0.1", "\xc3"}};
    for (const auto& c : cases) {
        void* handle = kUntouched;
        // The second and third arguments make no difference: other tests pass null or empty texts
        // and succeed.
        EXPECT_EQ(YsqALM_Initialize(&handle, "x", "y", c.version, c.scanners), 0);
        EXPECT_EQ(handle, kUntouched);
    }
    // The arguments are checked before anything is created on disk.
    EXPECT_FALSE(fs::exists(counterFile()));
}

TEST_F(Lifecycle, NullHandlesAndRecords) {
    ScanJob job;
    YsqALM_BootData data{};
    EXPECT_EQ(YsqALM_CountUpBootData(nullptr, &data), 0);
    EXPECT_EQ(YsqALM_CountUpScanData(nullptr, job.paramPtr(), &job.extra, job.xformPtr()), 0);
    EXPECT_EQ(YsqALM_Terminate(nullptr), 0);
    void* handle = nullptr;
    // A null pointer to the handle and a null handle are two separate cases, and both return 0.
    EXPECT_EQ(YsqALM_Terminate(&handle), 0);

    ASSERT_TRUE(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"));
    // The two kinds of event differ: a null start record is a failure, whereas a null scan record
    // is a success that counts nothing.
    EXPECT_EQ(YsqALM_CountUpBootData(handle, nullptr), 0);
    EXPECT_EQ(YsqALM_CountUpScanData(handle, nullptr, &job.extra, job.xformPtr()), 1);
    EXPECT_EQ(YsqALM_CountUpScanData(handle, job.paramPtr(), nullptr, job.xformPtr()), 1);
    EXPECT_TRUE(countedNames(*static_cast<YsqALM_Handler*>(handle)).empty());
    EXPECT_EQ(YsqALM_Terminate(&handle), 1);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(Lifecycle, TextsAreKeptAtTheirLengthsInUtf16Units) {
    // 15 units, then a surrogate pair that would make 17: the pair is left out.
    auto handler = openHandler("123456789012345\xf0\x9f\x98\x80", "0123456789012345678901234567890123456789");
    // The version is cut to 16 UTF-16 units and the list of scanners to 32, here from 40 digits.
    EXPECT_EQ(handler->version(), "123456789012345");
    EXPECT_EQ(handler->scanners(), "01234567890123456789012345678901");
    EXPECT_EQ(handler->count(), 157u);
    EXPECT_TRUE(handler->enabled());
    // Two characters of two bytes each are two units, so nothing is cut.
    EXPECT_EQ(openHandler("\xc3\xa9\xc3\xa9", "")->version(), "\xc3\xa9\xc3\xa9");
}

TEST_F(Lifecycle, TerminateFreesTheHandleWhenWriteOrHandOverFails) {
    installPlugIn();
    ::setenv("ORBELLINA_SURVEY_DOUBLE_WRITE", "0", 1);
    void* handle = nullptr;
    // The plug-in is set to refuse the contents. Terminate still reports success and clears the
    // handle, because a caller could do nothing about the failure.
    ASSERT_TRUE(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"));
    EXPECT_EQ(YsqALM_Terminate(&handle), 1);
    EXPECT_EQ(handle, nullptr);

    ASSERT_TRUE(YsqALM_Initialize(&handle, nullptr, nullptr, "5.0.1", "Scanner One"));
    // Now the file itself cannot be written, since every step fails. The handle must be released
    // all the same.
    foundation::setAtomicFileFaultHook([](foundation::AtomicFileStep, const fs::path&) { return EIO; });
    EXPECT_EQ(YsqALM_Terminate(&handle), 1);
    EXPECT_EQ(handle, nullptr);
}

// ---- Hand-over --------------------------------------------------------------

class HandOver : public UsageLogTest {
  protected:
    // One event with a handler, so that the hand-over's result shows.
    bool event() {
        // Uses the handler instead of the exported functions because Terminate returns 1 whatever
        // happens, while Write shows the result of the hand-over.
        auto handler = openHandler();
        // Reading succeeds when there is no file yet; the counters then start at zero.
        EXPECT_TRUE(handler->Read());
        ScanJob job;
        handler->CountUpScanData(job.paramPtr(), &job.extra, job.xformPtr());
        return handler->Write();
    }
};

TEST_F(HandOver, ThePlugInGetsTheFileNameAndOption) {
    clock_->setWallTime(kLateMarch);
    installPlugIn();
    auto handler = openHandler();
    ASSERT_TRUE(handler->Read());
    EXPECT_TRUE(handler->Write());
    const auto calls = orbtest::readSurveyLog(surveyLog_);
    // Without a counted event the file is still written and handed over: one question and one
    // write call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "isSupported");
    EXPECT_EQ(calls[0].kind, 0);
    EXPECT_EQ(calls[1].function, "writeAppInfoWithContents");
    // The plug-in gets the same bytes as the file, not a second rendering of the counters.
    EXPECT_EQ(calls[1].contents, readText(counterFile()));
    EXPECT_EQ(calls[1].name, "OrbelleDuvu");
    EXPECT_EQ(calls[1].option, 0);
    // The name ends in year and month with two digits each, so March 2024 gives 2403 and each
    // month has its own log.
    EXPECT_EQ(handler->surveyLogPath(), YsqALM_Handler::SurveyLogFolder() / "WayfieldProgram_Log_OrbelleDuvu_2403.ALM");
}

TEST_F(HandOver, AnswersOfThePlugIn) {
    installPlugIn();
    // The plug-in is asked first whether it wants the data. A no ends the hand-over as a success
    // after one call; only a refused write makes the result false.
    const struct {
        const char* supported;
        const char* write;
        bool result;
        std::size_t calls;
    } cases[] = {
        {"0", "1", true, 1},  // not wanted: success without a write call
        {"1", "0", false, 2},
        {"1", "1", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.supported) + "/" + c.write);
        // Log and counter file are removed so that the calls and the file checked below belong to
        // this case alone.
        fs::remove(surveyLog_);
        fs::remove(counterFile());
        ::setenv("ORBELLINA_SURVEY_DOUBLE_SUPPORTED", c.supported, 1);
        ::setenv("ORBELLINA_SURVEY_DOUBLE_WRITE", c.write, 1);
        EXPECT_EQ(event(), c.result);
        EXPECT_EQ(orbtest::readSurveyLog(surveyLog_).size(), c.calls);
        ostrel::UsageFileContents contents;
        EXPECT_TRUE(ostrel::parseUsageXml(readText(counterFile()), &contents));  // written either way
    }
}

// Nothing is loaded from a missing or incomplete module, nor from a folder
// another user could write to; the counter file is written all the same.
TEST_F(HandOver, ModulesThatAreNotCalled) {
    // The folder that holds the module. The cases open up the folder above it and the container at
    // the top, so checking the module's own folder would not be enough.
    const fs::path bundle = YsqALM_Handler::SurveyPlugInModule().parent_path();
    const struct {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"missing module", [] {}},
        {"missing symbol", [&] { installPlugIn(orbtest::surveyDoublePartialModule()); }},
        {"group-writable folder",
         [&] {
             // The module is complete and would work, so only the mode of the folder can be the
             // reason that it is not called.
             installPlugIn();
             ::chmod(bundle.parent_path().c_str(), 0770);
         }},
        {"world-writable container",
         [&] {
             installPlugIn();
             ::chmod(container().c_str(), 0777);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Removes the whole container, which also clears the folder modes set by the case before.
        fs::remove_all(container(), ec);
        fs::remove(counterFile(), ec);
        fs::remove(surveyLog_, ec);
        c.prepare();
        // The result is false because the hand-over failed, although the counter file was written,
        // as the next line checks.
        EXPECT_FALSE(event());
        EXPECT_TRUE(fs::exists(counterFile()));
        EXPECT_TRUE(orbtest::readSurveyLog(surveyLog_).empty());
    }
}

// ---- File manager ---------------------------------------------------------------

class FileManager : public UsageLogTest {};

TEST_F(FileManager, Folders) {
    const ostrel::ALMFileMgrBase files;
    const fs::path root = fs::path(std::getenv("XDG_DATA_HOME")) / "mgr";
    EXPECT_FALSE(files.createDirectory("", 1));
    // The second argument says what the path means: with 0 an extension is cut off first, with 1
    // the path is taken as a folder name as it stands.
    EXPECT_TRUE(files.createDirectory(root / "a/b/c.ext", 0));  // the extension goes
    // Here 0 asks for a folder and 1 for a file, as the checks on "file" below show from both
    // sides.
    EXPECT_TRUE(files.isEnabledFile(root / "a/b/c", 0));
    EXPECT_FALSE(fs::exists(root / "a/b/c.ext"));
    // The folders made on the way get the same private mode as the last one.
    EXPECT_EQ(modeOf(root / "a"), 0700u);
    EXPECT_TRUE(files.createDirectory(root / "d.x/", 1));  // ends in "/": kept whole
    EXPECT_TRUE(files.isEnabledFile(root / "d.x", 0));
    EXPECT_EQ(modeOf(root / "d.x"), 0700u);
    ::chmod((root / "a").c_str(), 0755);
    EXPECT_TRUE(files.createDirectory(root / "a", 1));  // an existing folder is left as it is
    EXPECT_EQ(modeOf(root / "a"), 0755u);

    writeText(root / "file", "x");
    // An existing path is a success only if it is a folder. A file there, or further up as in the
    // next line, makes the call fail.
    EXPECT_FALSE(files.createDirectory(root / "file", 1));
    EXPECT_FALSE(files.createDirectory(root / "file/below", 1));
    EXPECT_TRUE(files.isEnabledFile(root / "file", 1));
    EXPECT_FALSE(files.isEnabledFile(root / "file", 0));
    EXPECT_FALSE(files.isEnabledFile(root / "missing", 1));
    // An empty path names nothing and is no file.
    EXPECT_FALSE(files.isEnabledFile("", 1));

    EXPECT_TRUE(files.changeFilePermissions(root / "file"));
    EXPECT_EQ(modeOf(root / "file"), 0600u);
    // Changing the mode does not create the file.
    EXPECT_FALSE(files.changeFilePermissions(root / "missing"));
}

// The counter file's attributes are set on the file itself: a link in its
// place leaves the file it points to as it was, and a FIFO does not block.
TEST_F(FileManager, FileAttributesOnlyOnARegularFile) {
    const ostrel::ALMFileMgrBase files;
    const fs::path root = fs::path(std::getenv("XDG_DATA_HOME")) / "attributes";
    const fs::path target = root / "target";
    writeText(target, "x");
    ::chmod(target.c_str(), 0644);
    // The clock gets a date that no new file has by itself. If the link were followed, the
    // target's time would change to it.
    clock_->setWallTime(kLateMarch);
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = root / "counter";
        std::error_code ec;
        // Removes the link itself and not the file it points to, so the target lasts through all
        // cases.
        fs::remove_all(path, ec);
        c.make(path);
        // All three kinds are refused. A FIFO that was opened in the usual way would block here.
        EXPECT_FALSE(files.changeFilePermissions(path));
        EXPECT_EQ(modeOf(target), 0644u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The target has neither the new mode nor the clock's time, so nothing went through the link.
    EXPECT_NE(st.st_mtim.tv_sec, 1711915200);

    // The same file is accepted when it is named directly, which shows that the refusals depend on
    // the kind of the path.
    EXPECT_TRUE(files.changeFilePermissions(target));
    EXPECT_EQ(modeOf(target), 0600u);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1711915200);
}

TEST(FileManagerVolumes, TempVolumeName) {
    const ostrel::ALMFileMgrBase files;
    // The name is the part right behind "/Volumes", returned with a slash at the end; the rest of
    // the path is dropped.
    EXPECT_EQ(files.getTempVolumeName("/Volumes/Disk/folder/x"), "Disk/");
    // "volumes" matches in any case, and a path that ends with the volume works too.
    EXPECT_EQ(files.getTempVolumeName("/volumes/Disk"), "Disk/");
    // Without a volume behind the folder there is no result, and "Volumes" further down in a path
    // does not count.
    EXPECT_EQ(files.getTempVolumeName("/Volumes"), std::nullopt);
    EXPECT_EQ(files.getTempVolumeName("/home/Volumes/Disk"), std::nullopt);
}

}  // namespace
}  // namespace ostreltest
