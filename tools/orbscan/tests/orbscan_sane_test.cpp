// orbscan as a process on sane-backends' test device, in a fresh home: the
// first run's device-list refresh registers the SANE scanner with the
// capabilities its options give, and scans go through the device layer, the
// scan engine and the save module as with any scanner.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/plist.h"
#include "program.h"

namespace orbscan {
namespace {

constexpr const char* kName = "Noname frontend-tester USB";

// One test device with an A4-sized glass, and nothing else of SANE's.
fs::path TestDeviceConfig(const Home& home, const std::string& extra = {}) {
    const fs::path dir = home.root() / "sane";
    fs::create_directories(dir);
    std::ofstream(dir / "dll.conf") << "test\n";
    std::ofstream(dir / "test.conf") << "number_of_devices 1\ngeometry_max 300.0\n" << extra;
    return dir;
}

Home SaneHome(const std::string& name, const std::string& extraConf = {}) {
    Home home(name);
    home.SetEnvironment(
        {"ORBELLINA_SCANNER_BACKEND=sane", "SANE_CONFIG_DIR=" + TestDeviceConfig(home, extraConf).string()});
    return home;
}

// The connected-devices list the refresh wrote, wherever the home keeps it.
std::optional<foundation::Value> ConnectedDevices(const Home& home) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.home(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == "KelvConnectDevicesV3.plist") return foundation::plist::readFile(it->path());
    }
    return std::nullopt;
}

std::pair<int, int> JpegSize(const std::string& file) {
    const std::string out = Shell("exiftool -s3 -ImageWidth -ImageHeight '" + file + "'");
    std::istringstream in(out);
    int w = 0, h = 0;
    in >> w >> h;
    return {w, h};
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An 8-bit PPM (P6), as scanimage and djpeg write it.
struct Ppm {
    int width = 0, height = 0;
    std::string samples;
};

std::optional<Ppm> ReadPpm(const fs::path& file) {
    const std::string d = ReadAll(file);
    std::size_t i = 0;
    std::vector<std::string> fields;
    while (fields.size() < 4 && i < d.size()) {
        if (std::isspace(static_cast<unsigned char>(d[i]))) {
            ++i;
        } else if (d[i] == '#') {
            i = d.find('\n', i);
        } else {
            const std::size_t start = i;
            while (i < d.size() && !std::isspace(static_cast<unsigned char>(d[i]))) ++i;
            fields.push_back(d.substr(start, i - start));
        }
    }
    if (fields.size() < 4 || fields[0] != "P6" || fields[3] != "255" || i >= d.size()) return std::nullopt;
    Ppm ppm{std::stoi(fields[1]), std::stoi(fields[2]), d.substr(i + 1)};
    if (ppm.samples.size() != std::size_t(ppm.width) * std::size_t(ppm.height) * 3) return std::nullopt;
    return ppm;
}

// What a baseline JPEG's header says of its encoding: its size, and its
// quantisation tables and sampling in the form cjpeg takes them.
struct JpegHeader {
    int width = 0, height = 0;
    std::string qtables;   // one table a line, in natural order (-qtables)
    std::string qslots;    // the table of each component (-qslots)
    std::string sampling;  // each component's factors (-sample)
};

// Reads the header of `jpeg` up to its scan (or to the end of what is given).
std::optional<JpegHeader> ReadJpegHeader(const std::string& jpeg) {
    static constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(jpeg[at]); };
    if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
    JpegHeader h;
    std::map<int, std::string> tables;
    bool frame = false;
    for (std::size_t i = 2; i + 4 <= jpeg.size();) {
        if (byte(i) != 0xFF) return std::nullopt;
        const int marker = byte(i + 1);
        const std::size_t length = std::size_t(byte(i + 2)) << 8 | byte(i + 3);
        if (marker == 0xDA || i + 2 + length > jpeg.size()) break;
        const std::size_t seg = i + 4, end = i + 2 + length;
        if (marker == 0xDB) {
            for (std::size_t j = seg; j + 65 <= end; j += 65) {
                if (byte(j) >> 4 != 0) return std::nullopt;  // 8-bit tables only
                int natural[64] = {};
                for (int z = 0; z < 64; ++z) natural[kZigzag[z]] = byte(j + 1 + std::size_t(z));
                std::string line;
                for (int v : natural) line += std::to_string(v) + " ";
                tables[byte(j) & 15] = line + "\n";
            }
        } else if (marker == 0xC0 || marker == 0xC1) {
            h.height = byte(seg + 1) << 8 | byte(seg + 2);
            h.width = byte(seg + 3) << 8 | byte(seg + 4);
            for (std::size_t c = 0; c < byte(seg + 5); ++c) {
                const std::size_t at = seg + 6 + 3 * c;
                const std::string sep = c == 0 ? "" : ",";
                h.sampling += sep + std::to_string(byte(at + 1) >> 4) + "x" + std::to_string(byte(at + 1) & 15);
                h.qslots += sep + std::to_string(byte(at + 2));
            }
            frame = true;
        }
        i = end;
    }
    for (const auto& [slot, table] : tables) h.qtables += table;
    if (!frame) return std::nullopt;
    return h;
}

// The regular files a traced program wrote (strace -f -y -xx -s N -e
// trace=write,pwrite64): the bytes of its first write as strace shows them
// (at most N), and the bytes written in all.
struct Written {
    std::string head;
    std::uint64_t bytes = 0;
};

std::string Unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        if (text.compare(i, 2, "\\x") != 0) break;
        out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
    }
    return out;
}

std::map<std::string, Written> WrittenFiles(const fs::path& trace) {
    static const std::regex call(
        R"re(^\d+ +(?:write|pwrite64)\(\d+<((?:\\x[0-9a-f]{2})*)>, "((?:\\x[0-9a-f]{2})*)"(?:\.\.\.)?, (\d+))re");
    std::map<std::string, Written> files;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) continue;
        const std::string path = Unhex(m[1]);
        if (path.empty() || path[0] != '/') continue;  // pipes and sockets
        auto [it, first] = files.try_emplace(path);
        if (first) it->second.head = Unhex(m[2]);
        it->second.bytes += std::stoull(m[3]);
    }
    return files;
}

TEST(OrbscanSane, TheTestDeviceIsRegisteredWithItsCapabilitiesAndScansFromBothUnits) {
    Home home = SaneHome("sane");
    {
        Program run(home, {"--list"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        EXPECT_EQ(Lines(run.Stdout(), "Noname"), std::vector<std::string>{kName}) << run.Stdout() << run.Stderr();
    }
    // The refresh's entry: interface 0 (not a network device), both units and
    // their sizes, the top resolution, all from the device's options.
    const std::optional<foundation::Value> list = ConnectedDevices(home);
    ASSERT_TRUE(list && list->asArray()) << "no connected-devices list";
    ASSERT_EQ(list->asArray()->size(), 1u);
    const foundation::Value& entry = list->asArray()->front();
    EXPECT_EQ(*entry.find("modelName")->asString(), kName);
    EXPECT_EQ(entry.find("interface")->asInteger(), 0);
    const foundation::Value* caps = entry.find("capabilities");
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(*caps->find("modulePath")->asString(), "sane:test");
    for (const char* key :
         {"flatbed_width", "flatbed_height", "flatbed_width_pixel", "flatbed_height_pixel", "flatbed_native_resolution",
          "adf_width_pixel", "adf_height_pixel", "adf_native_resolution"}) {
        ASSERT_NE(caps->find(key), nullptr) << key;
        EXPECT_GT(caps->find(key)->asReal().value_or(0), 0) << key;
    }
    // A 300 mm glass.
    EXPECT_NEAR(caps->find("flatbed_height")->asReal().value_or(0), 300 / 25.4, 0.01);
    EXPECT_NE(caps->find("supportsDuplexScanning"), nullptr);
    EXPECT_EQ(caps->find("cr"), nullptr) << "a SANE scanner gets no test scan";

    {
        Program run(home, {"--device", kName, "--source", "flatbed", "--format", "jpg", "--resolution", "300",
                           "--paper", "a4"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        const std::vector<std::string> files = Lines(run.Stdout(), home.pictures().string());
        ASSERT_EQ(files.size(), 1u) << run.Stdout() << run.Stderr();
        const auto [w, h] = JpegSize(files[0]);
        EXPECT_NEAR(w, 2480, 1);
        EXPECT_NEAR(h, 3507, 1);
        // Exif with the date in its own form, which readers sort by.
        const std::string date = Shell("exiftool -s3 -d %Y%m%d -ModifyDate -CreateDate '" + files[0] + "'");
        EXPECT_TRUE(std::regex_match(date, std::regex("(20[0-9]{6}\n){2}"))) << date;
        EXPECT_EQ(Shell("exiftool -s3 -Model '" + files[0] + "'"), std::string(kName) + "\n");
    }
    {
        // Without --pages the feeder is scanned until it is empty.
        Program run(home, {"--device", kName, "--source", "feeder", "--resolution", "75"});
        EXPECT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        EXPECT_GE(Lines(run.Stdout(), home.pictures().string()).size(), 2u) << run.Stdout() << run.Stderr();
    }
}

// A SANE page reaches a multi-page PDF with one lossy step, the PDF's own
// JPEG encode. The raw lines are read again with scanimage; the page's stream
// must decode to what one encode of those lines with the stream's own tables
// and sampling (cjpeg) decodes to, and no other JPEG of the page may be written
// on the way (every write of the run is traced).
TEST(OrbscanSane, APageReachesAMultiPagePdfThroughOneLossyEncode) {
    Home home = SaneHome("onelossy", "test-picture \"Color pattern\"\n");
    const fs::path trace = home.root() / "writes.trace";
    {
        Program run(home,
                    {"--device", kName, "--source", "flatbed", "--format", "mpdf", "--resolution", "100", "--paper",
                     "a4", "--colour", "color"},
                    {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-y", "-xx", "-s", "4096", "-e",
                     "trace=write,pwrite64", "--"});
        ASSERT_EQ(run.Wait(), 0) << run.Stdout() << run.Stderr();
        const std::vector<std::string> files = Lines(run.Stdout(), home.pictures().string());
        ASSERT_EQ(files.size(), 1u) << run.Stdout() << run.Stderr();
        ASSERT_EQ(Shell("pdfimages -all '" + files[0] + "' '" + (home.root() / "page").string() + "'"), "");
    }
    EXPECT_TRUE(home.WorkIsClean()) << Shell("ls -laR '" + home.work().string() + "'");
    const std::string stream = ReadAll(home.root() / "page-000.jpg");
    ASSERT_FALSE(stream.empty()) << Shell("ls -la '" + home.root().string() + "'");
    const std::optional<JpegHeader> header = ReadJpegHeader(stream);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 826);  // 210 mm at 100 dpi
    EXPECT_EQ(header->height, 1169);

    // The raw lines, read again from the device with the same settings.
    const fs::path raw = home.root() / "raw.ppm";
    const std::string sane = "SANE_CONFIG_DIR='" + (home.root() / "sane").string() + "' ";
    ASSERT_EQ(Shell(sane +
                    "scanimage -d test:0 --mode Color --resolution 100 -l 0 -t 0 -x 210 -y 297 "
                    "--format=pnm -o '" +
                    raw.string() + "'"),
              "");
    const std::optional<Ppm> lines = ReadPpm(raw);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->width, header->width);
    ASSERT_EQ(lines->height, header->height);

    // One encode of the raw lines as the stream was encoded (-quality 50 keeps
    // the tables as given), and both decoded by djpeg.
    std::ofstream(home.root() / "qtables.txt") << header->qtables;
    const fs::path reference = home.root() / "reference.jpg";
    ASSERT_EQ(
        Shell("cjpeg -quality 50 -qtables '" + (home.root() / "qtables.txt").string() + "' -qslots " + header->qslots +
              " -sample " + header->sampling + " -outfile '" + reference.string() + "' '" + raw.string() + "'"),
        "");
    ASSERT_EQ(Shell("djpeg -ppm -outfile '" + (home.root() / "road.ppm").string() + "' '" +
                    (home.root() / "page-000.jpg").string() + "'"),
              "");
    ASSERT_EQ(
        Shell("djpeg -ppm -outfile '" + (home.root() / "reference.ppm").string() + "' '" + reference.string() + "'"),
        "");
    const std::optional<Ppm> road = ReadPpm(home.root() / "road.ppm");
    const std::optional<Ppm> once = ReadPpm(home.root() / "reference.ppm");
    ASSERT_TRUE(road && once);
    ASSERT_EQ(road->samples.size(), lines->samples.size());
    ASSERT_EQ(once->samples.size(), lines->samples.size());
    // The encoder's error is that of the one encode. The same encoder with the
    // same tables gives the same samples; a different rounding of its
    // transforms moves a sample by a unit or two. A second lossy generation on
    // the way (a driver's JPEG, even at a higher quality) moves most samples
    // further and adds more than a tenth to the mean error.
    double roadError = 0, onceError = 0;
    std::size_t apart = 0;
    for (std::size_t i = 0; i < lines->samples.size(); ++i) {
        const int rawSample = static_cast<std::uint8_t>(lines->samples[i]);
        const int r = static_cast<std::uint8_t>(road->samples[i]), o = static_cast<std::uint8_t>(once->samples[i]);
        roadError += std::abs(r - rawSample);
        onceError += std::abs(o - rawSample);
        if (std::abs(r - o) > 2) ++apart;
    }
    const std::size_t n = lines->samples.size();
    EXPECT_LE(roadError / double(n), onceError / double(n) * 1.01 + 0.01);
    EXPECT_LE(apart, n / 1000) << "samples more than 2 from one encode's";

    // Every JPEG file the run wrote that is as large as the page is the
    // stream itself (the PDF writer may spool it); thumbnails are smaller.
    const std::map<std::string, Written> written = WrittenFiles(trace);
    ASSERT_FALSE(written.empty()) << ReadAll(trace).substr(0, 2000);
    bool pdfSeen = false;
    for (const auto& [path, w] : written) {
        pdfSeen = pdfSeen || w.head.rfind("%PDF-", 0) == 0;
        if (w.head.rfind("\xFF\xD8\xFF", 0) != 0) continue;
        const std::optional<JpegHeader> h = ReadJpegHeader(w.head);
        if (h && h->width < header->width && h->height < header->height) continue;
        EXPECT_EQ(w.bytes, stream.size()) << path << ": a JPEG of the page that is not the PDF's stream";
        EXPECT_TRUE(w.head == stream.substr(0, w.head.size())) << path << ": its first bytes are not the stream's";
    }
    EXPECT_TRUE(pdfSeen) << "the trace shows not even the document's writes";
}

}  // namespace
}  // namespace orbscan
