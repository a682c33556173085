// icscan: lists scanners and scans through the image-capture layer alone.
//
//   icscan list
//   icscan scan --device NAME [--unit flatbed|feeder] [--duplex] [--sheets N]
//               [--resolution DPI] [--area X,Y,W,H] [--mode color|gray|bw]
//               [--format jpeg|tiff] [--out DIR] [--speed FACTOR]
//               [--cancel-after-pages K]
//
// A scan prints one line per page: its path, size, resolution and the stamp the
// simulated scanner put on it ("-" when none is found), then "complete <code>".
// The area is in pixels at the resolution. --speed runs the process clock that
// many times faster. --sheets loads the simulated feeder. The exit code is 0
// when the scan completed, or was cancelled as asked.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "imagecapture/browser.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sane/api.h"
#include "imagecapture/sim/page.h"
#include "imagecapture/sim/simulator.h"
#include "imaging/decoder.h"

namespace fs = std::filesystem;
using namespace imagecapture;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: icscan list\n"
                 "       icscan scan --device NAME [--unit flatbed|feeder] [--duplex] [--sheets N]\n"
                 "                   [--resolution DPI] [--area X,Y,W,H] [--mode color|gray|bw]\n"
                 "                   [--format jpeg|tiff] [--out DIR] [--speed FACTOR] [--cancel-after-pages K]\n");
    return 2;
}

// Receives the callbacks and wakes the main thread.
class Session final : public ICDeviceBrowserDelegate, public ICDeviceDelegate {
  public:
    // Guards the fields that the callbacks write. waitFor holds it while a predicate runs, so a
    // predicate must read the fields directly: calling note from there would lock m twice on one
    // thread.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ICDevice>> devices;
    // None of these resets itself: scan clears unitReported and closed before it waits for a new
    // report, or an old one would end the wait at once.
    bool opened = false, ready = false, unitReported = false, completed = false, closed = false;
    long openCode = 0, completeCode = 0, unitCode = 0;
    std::vector<fs::path> pages;
    int cancelAfter = 0;
    std::shared_ptr<ICScannerDevice> scanner;

    void didAddDevice(ICDeviceBrowser&, const std::shared_ptr<ICDevice>& d, bool) override {
        note([&] { devices.push_back(d); });
    }
    void didRemoveDevice(ICDeviceBrowser&, const std::shared_ptr<ICDevice>&, bool) override {}
    void didOpenSession(const std::shared_ptr<ICDevice>&, const Error& e) override {
        note([&] { opened = true, openCode = e.code; });
    }
    void didCloseSession(const std::shared_ptr<ICDevice>&, const Error&) override {
        note([&] { closed = true; });
    }
    void deviceDidBecomeReady(const std::shared_ptr<ICDevice>&) override {
        note([&] { ready = true; });
    }
    void didSelectFunctionalUnit(const std::shared_ptr<ICScannerDevice>&,
                                 const std::shared_ptr<ICScannerFunctionalUnit>&, const Error& e) override {
        note([&] { unitReported = true, unitCode = e.code; });
    }
    // Pages are printed by the main thread: the device thread only notes them,
    // so that a cancel is sent at once.
    void didScanToURL(const std::shared_ptr<ICScannerDevice>& s, const fs::path& url) override {
        // Decided under the lock but sent after note has let it go, since a callback made from
        // inside cancelScan would need m again. The test is for equality, so the cancel goes out
        // once: with 2, the second page sends it and a third page that still arrives does not.
        bool cancel = false;
        note([&] {
            pages.push_back(url);
            cancel = cancelAfter > 0 && static_cast<int>(pages.size()) == cancelAfter;
        });
        if (cancel) s->cancelScan();
    }
    void didCompleteScan(const std::shared_ptr<ICScannerDevice>&, const Error& e) override {
        note([&] { completed = true, completeCode = e.code; });
    }

    // f changes the fields under the lock, and the waiters are woken before it is released. A
    // waiter tests its predicate under the same mutex, so a change can't slip in unseen between
    // its test and its sleep.
    template <class F>
    void note(F&& f) {
        std::lock_guard<std::mutex> lock(m);
        f();
        cv.notify_all();
    }
    // Waits until pred holds or `seconds` of real time pass: how long icscan
    // waits for the scanner is the user's time, however fast --speed runs the
    // scanner (at 1000 a bound on the process clock would be a few
    // milliseconds, gone on a busy machine before the device thread ran).
    template <class P>
    bool waitFor(P&& pred, double seconds) {
        dispatch::RealClock real;
        // Fixed once, ahead of the loop: a wake for some other callback tests pred again but does
        // not lengthen the wait.
        const auto deadline =
            real.now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
        std::unique_lock<std::mutex> lock(m);
        while (!pred()) {
            // The lock is held again after the wait, and pred gets a last look, since the awaited
            // change may have come just as the time ran out.
            if (real.waitUntil(cv, lock, deadline) == std::cv_status::timeout) return pred();
        }
        return true;
    }

    // Reduces the page to 8-bit grey, because readStamp takes a GreyImage. It uses no Session
    // state and so needs no lock. A file that can't be decoded is printed as unreadable and leaves
    // the exit code alone.
    static void printPage(const fs::path& url) {
        imaging::Image image;
        imaging::ImageProperties props;
        if (imaging::DecodeImage(url, &image, {}, &props) != imaging::Error::None) {
            std::printf("%s unreadable\n", url.c_str());
            std::fflush(stdout);
            return;
        }
        sim::GreyImage g{image.width, image.height, std::vector<std::uint8_t>(std::size_t(image.width) * image.height)};
        for (std::uint32_t y = 0; y < image.height; ++y) {
            const std::uint8_t* r = image.Row(y);
            for (std::uint32_t x = 0; x < image.width; ++x) {
                std::uint8_t v;
                if (image.layout.bitsPerSample == 1) {
                    // Eight pixels a byte, the leftmost in the top bit: x = 10 reads byte 1 with
                    // mask 0x20. A set bit becomes 255.
                    v = (r[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
                } else if (image.layout.colourSamples == 3) {
                    // b is the bytes per sample, and index b - 1 takes a sample's last byte:
                    // offsets 0, 1, 2 for 8 bits and 1, 3, 5 for 16, which are the high bytes when
                    // samples are stored low byte first.
                    const int b = image.layout.bitsPerSample / 8;
                    const std::uint8_t* p = r + std::size_t(x) * 3 * b;
                    // The weights add up to 256, so the shift brings the sum back to 0..255: white
                    // gives 255 * 256 >> 8 = 255, pure red 77 * 255 >> 8 = 76.
                    v = static_cast<std::uint8_t>((77 * p[b - 1] + 150 * p[2 * b - 1] + 29 * p[3 * b - 1]) >> 8);
                } else {
                    v = image.layout.bitsPerSample == 16 ? r[2 * x + 1] : r[x];
                }
                g.pixels[std::size_t(y) * g.width + x] = v;
            }
        }
        // A file that states no resolution is read, and printed, as 300 dpi, the same as the
        // default of --resolution.
        const double dpi = props.resolution.known ? props.resolution.x : 300;
        const auto stamp = sim::readStamp(g, dpi);
        std::printf("%s %ux%u %gdpi %s\n", url.c_str(), image.width, image.height, dpi,
                    stamp ? sim::stampText(*stamp).c_str() : "-");
        std::fflush(stdout);
    }
};

struct Options {
    std::string device;
    FunctionalUnitType unit = FunctionalUnitType::Flatbed;
    // unit counts only when unitGiven is set; without --unit the scan stays on the unit the device
    // has selected.
    bool unitGiven = false, duplex = false;
    // -1 means not given and leaves the feeder alone; 0 is a load like any other and is passed on.
    int sheets = -1;
    unsigned resolution = 300;
    std::optional<Rect> area;
    int mode = kPixelRGB;
    bool tiff = false;
    fs::path out = ".";
    double speed = 1;
    int cancelAfter = 0;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i onto the value, and the loop's own ++i then goes to the next option: with
        // --sheets at 4, the value is argv[5] and the loop goes on at 6. --duplex takes no value,
        // so it is handled before this is called.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--duplex") {
            o.duplex = true;
            continue;
        }
        if ((v = value()) == nullptr) return false;
        if (a == "--device") {
            o.device = v;
        } else if (a == "--unit") {
            o.unitGiven = true;
            if (std::strcmp(v, "feeder") == 0)
                o.unit = FunctionalUnitType::DocumentFeeder;
            else if (std::strcmp(v, "flatbed") == 0)
                o.unit = FunctionalUnitType::Flatbed;
            else
                return false;
        } else if (a == "--sheets") {
            o.sheets = std::atoi(v);
        } else if (a == "--resolution") {
            o.resolution = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--area") {
            Rect r;
            if (std::sscanf(v, "%lf,%lf,%lf,%lf", &r.x, &r.y, &r.width, &r.height) != 4) return false;
            o.area = r;
        } else if (a == "--mode") {
            o.mode = std::strcmp(v, "gray") == 0 ? kPixelGray : std::strcmp(v, "bw") == 0 ? kPixelBW : kPixelRGB;
        } else if (a == "--format") {
            o.tiff = std::strcmp(v, "tiff") == 0;
        } else if (a == "--out") {
            o.out = v;
        } else if (a == "--speed") {
            o.speed = std::atof(v);
            // Written as a negation so that NaN fails too, along with 0, negative factors and
            // plain text, which atof turns into 0.
            if (!(o.speed > 0)) return false;
        } else if (a == "--cancel-after-pages") {
            o.cancelAfter = std::atoi(v);
        } else {
            return false;
        }
    }
    return !o.device.empty();
}

int list() {
    auto session = std::make_shared<Session>();
    auto browser = ICDeviceBrowser::create();
    browser->setDelegate(session);
    browser->setBrowsedDeviceTypeMask(kDeviceTypeScanner | kDeviceLocationLocal | kDeviceLocationBonjour);
    browser->start();
    dispatch::sleepFor(std::chrono::seconds(1));
    for (const auto& d : browser->devices()) {
        std::printf("%s\t%s\t%s\n", d->name().c_str(), d->transportType().c_str(), d->modulePath().c_str());
    }
    browser->stop();
    return 0;
}

// Browses, opens a session, chooses and sets up the unit, scans, prints and closes. The requests
// are answered through callbacks in Session, so the waits between the steps keep them in order. A
// step that fails on the way gives 1.
int scan(const Options& o) {
    auto session = std::make_shared<Session>();
    session->cancelAfter = o.cancelAfter;
    auto browser = ICDeviceBrowser::create();
    browser->setDelegate(session);
    browser->setBrowsedDeviceTypeMask(kDeviceTypeScanner | kDeviceLocationLocal | kDeviceLocationBonjour);
    browser->start();
    std::shared_ptr<ICScannerDevice> scanner;
    session->waitFor(
        [&] {
            for (const auto& d : session->devices) {
                // The cast gives null for a device that is not a scanner, so a match of the name
                // alone does not end the wait.
                if (d->name() == o.device) scanner = std::dynamic_pointer_cast<ICScannerDevice>(d);
            }
            return scanner != nullptr;
        },
        5);
    if (!scanner) {
        std::fprintf(stderr, "icscan: no device \"%s\"\n", o.device.c_str());
        return 1;
    }
    if (o.sheets >= 0) sim::Simulator::shared().setFeederLoad(o.device, o.sheets, false);
    scanner->setDelegate(session);
    scanner->requestOpenSession();
    if (!session->waitFor([&] { return session->opened; }, 30) || session->openCode != 0) {
        std::fprintf(stderr, "icscan: the session did not open (%ld)\n", session->openCode);
        return 1;
    }
    // Takes in the unit report that may follow the opening, so that it is not mistaken below for
    // the answer to requestSelectFunctionalUnit.
    session->waitFor([&] { return session->unitReported; }, 30);
    if (o.unitGiven) {
        auto current = scanner->selectedFunctionalUnit();
        if (!current || current->type() != o.unit) {
            // Must come before the request: cleared afterwards, it could wipe out an answer that
            // had already arrived.
            session->note([&] { session->unitReported = false; });
            scanner->requestSelectFunctionalUnit(o.unit);
            if (!session->waitFor([&] { return session->unitReported; }, 30) || session->unitCode != 0) {
                std::fprintf(stderr, "icscan: the unit could not be selected\n");
                return 1;
            }
        }
    }
    auto unit = scanner->selectedFunctionalUnit();
    if (!unit->setResolution(o.resolution)) {
        std::fprintf(stderr, "icscan: %u dpi is not supported\n", o.resolution);
        return 1;
    }
    // Set ahead of the area, whose numbers are then pixels at the resolution chosen above: a width
    // of 600 at 300 dpi is two inches.
    unit->setMeasurementUnit(kUnitPixels);
    if (o.area) unit->setScanArea(*o.area);
    unit->setPixelDataType(o.mode);
    unit->setBitDepth(o.mode == kPixelBW ? 1 : 8);
    unit->setDuplexScanningEnabled(o.duplex);
    std::error_code ec;
    fs::create_directories(o.out, ec);
    scanner->setTransferMode(TransferMode::FileBased);
    scanner->setDownloadsDirectory(fs::absolute(o.out));
    scanner->setDocumentName("Scan");
    scanner->setDocumentUTI(o.tiff ? kDocumentUTITIFF : kDocumentUTIJPEG);
    scanner->requestScan();
    std::size_t printed = 0;
    for (;;) {
        std::vector<fs::path> fresh;
        bool done = false;
        session->waitFor([&] { return session->completed || session->pages.size() > printed; }, 3600);
        {
            // The new paths are copied under the lock and printed without it, so that decoding a
            // page does not hold up the device thread's callbacks.
            std::lock_guard<std::mutex> lock(session->m);
            fresh.assign(session->pages.begin() + static_cast<long>(printed), session->pages.end());
            done = session->completed;
        }
        for (const auto& p : fresh) Session::printPage(p);
        printed += fresh.size();
        // A round that printed something is followed by another, even after completion, to pick up
        // pages noted meanwhile. With two pages and the completion seen together, the first round
        // prints both and the second, empty, ends the loop.
        if (done && fresh.empty()) break;
    }
    long code;
    {
        std::lock_guard<std::mutex> lock(session->m);
        code = session->completed ? session->completeCode : kDriverIOFailure;
    }
    if (o.cancelAfter > 0) {
        // Let the clock run past where the next page would have come.
        dispatch::sleepFor(std::chrono::seconds(5));
    }
    std::printf("complete %ld\n", code);
    std::fflush(stdout);
    session->note([&] { session->closed = false; });
    scanner->requestCloseSession();
    session->waitFor([&] { return session->closed; }, 30);
    browser->stop();
    // || binds tighter than ?:, so the whole test picks the result. kDriverCancelled counts as
    // success only when --cancel-after-pages asked for it.
    return code == 0 || (o.cancelAfter > 0 && code == kDriverCancelled) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // Before any thread starts: it sets an environment variable.
    imagecapture::sane::quietBackendLibraries();
    const std::string command = argv[1];
    int rc = 2;
    if (command == "list") {
        rc = list();
    } else if (command == "scan") {
        Options o;
        if (!parse(argc, argv, o)) return usage();
        // Declared outside the if so that it outlives scan and shutdownDeviceThread: the device
        // thread is shut down while the scaled clock is still in place. That is why this branch
        // does its own shutdown and return.
        std::unique_ptr<dispatch::ScopedClock> clock;
        if (o.speed != 1)
            clock = std::make_unique<dispatch::ScopedClock>(std::make_shared<dispatch::ScaledClock>(o.speed));
        rc = scan(o);
        shutdownDeviceThread();
        return rc;
    } else {
        return usage();
    }
    shutdownDeviceThread();
    return rc;
}
