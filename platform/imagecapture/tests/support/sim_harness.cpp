#include "support/sim_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "dispatch/queue.h"
#include "foundation/atomic_file.h"
#include "orbtest/sandbox.h"

namespace ictest {

namespace fs = std::filesystem;

void Recorder::add(const std::string& what, const std::string& detail, const Error& e) {
    Event ev;
    ev.what = what;
    ev.detail = detail;
    ev.code = e.code;
    ev.onDeviceThread = isDeviceThread();
    ev.at = std::chrono::duration<double>(dispatch::now() - start_).count();
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(std::move(ev));
}

std::vector<Event> Recorder::events() const {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
}

std::vector<Event> Recorder::events(const std::string& what) const {
    std::vector<Event> out;
    for (const auto& e : events()) {
        if (e.what == what) out.push_back(e);
    }
    return out;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(m_);
    events_.clear();
}

// ---- Raw pages --------------------------------------------------------------------

namespace {

class RawWriter final : public sim::PageWriter {
  public:
    RawWriter(const fs::path& path, const sim::PageFormat& f) : file_(path, foundation::AtomicFile::Sync::NoSync) {
        std::ostringstream head;
        head << "SIMPAGE " << f.width << ' ' << f.height << ' ' << f.channels << ' ' << f.bitsPerSample << ' '
             << f.dpi << ' ' << (f.jpeg ? 1 : 0) << ' ' << f.exifSegment.size() << '\n';
        file_.write(head.str());
        file_.write(std::string_view(reinterpret_cast<const char*>(f.exifSegment.data()), f.exifSegment.size()));
        stride_ = sim::rowBytes(f);
    }
    bool writeRows(const std::uint8_t* rows, std::uint32_t count) override {
        return file_.write(std::string_view(reinterpret_cast<const char*>(rows), stride_ * count));
    }
    bool finish(foundation::Error* error) override {
        if (file_.commit()) return true;
        if (error != nullptr) *error = file_.error();
        return false;
    }

  private:
    foundation::AtomicFile file_;
    std::size_t stride_ = 0;
};

}  // namespace

void installRawPageWriter() {
    sim::setPageWriterFactory([](const fs::path& path, const sim::PageFormat& f, foundation::Error*) {
        return std::make_unique<RawWriter>(path, f);
    });
}

std::optional<RawPage> readRawPage(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    RawPage p;
    int jpeg = 0;
    std::size_t exif = 0;
    in >> magic >> p.format.width >> p.format.height >> p.format.channels >> p.format.bitsPerSample >> p.format.dpi >>
        jpeg >> exif;
    if (!in || magic != "SIMPAGE") return std::nullopt;
    in.get();
    p.format.jpeg = jpeg != 0;
    p.format.exifSegment.resize(exif);
    in.read(reinterpret_cast<char*>(p.format.exifSegment.data()), static_cast<std::streamsize>(exif));
    p.rows.resize(sim::rowBytes(p.format) * p.format.height);
    in.read(reinterpret_cast<char*>(p.rows.data()), static_cast<std::streamsize>(p.rows.size()));
    if (!in) return std::nullopt;
    return p;
}

sim::GreyImage RawPage::grey() const {
    sim::GreyImage g;
    g.width = format.width;
    g.height = format.height;
    g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
    const std::size_t stride = sim::rowBytes(format);
    for (std::uint32_t y = 0; y < g.height; ++y) {
        const std::uint8_t* r = rows.data() + stride * y;
        for (std::uint32_t x = 0; x < g.width; ++x) {
            std::uint8_t v = 0;
            if (format.bitsPerSample == 1) {
                v = (r[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
            } else if (format.channels == 3) {
                const int bps = format.bitsPerSample / 8;
                const std::uint8_t* p = r + static_cast<std::size_t>(x) * 3 * bps;
                v = static_cast<std::uint8_t>((77 * p[bps - 1] + 150 * p[2 * bps - 1] + 29 * p[3 * bps - 1] + 128) >> 8);
            } else {
                v = format.bitsPerSample == 16 ? r[2 * x + 1] : r[x];
            }
            g.pixels[static_cast<std::size_t>(y) * g.width + x] = v;
        }
    }
    return g;
}

sim::GreyImage turn(const sim::GreyImage& in, int quarterTurns) {
    sim::GreyImage out = in;
    for (int t = 0; t < ((quarterTurns % 4) + 4) % 4; ++t) {
        sim::GreyImage next;
        next.width = out.height;
        next.height = out.width;
        next.pixels.resize(out.pixels.size());
        for (std::uint32_t y = 0; y < out.height; ++y) {
            for (std::uint32_t x = 0; x < out.width; ++x) {
                // Clockwise: (x, y) -> (H - 1 - y, x).
                next.pixels[static_cast<std::size_t>(x) * next.width + (out.height - 1 - y)] =
                    out.pixels[static_cast<std::size_t>(y) * out.width + x];
            }
        }
        out = std::move(next);
    }
    return out;
}

// ---- Harness ------------------------------------------------------------------------

Harness::Harness(bool rawPages)
    : clock_(std::make_shared<dispatch::ManualClock>()),
      scoped_(std::make_unique<dispatch::ScopedClock>(clock_)),
      start_(clock_->now()) {
    recorder_ = std::make_shared<Recorder>(start_);
    if (rawPages) {
        installRawPageWriter();
    } else {
        sim::setPageWriterFactory(nullptr);
    }
    folder_ = orbtest::sandboxRoot() / "scans";
    fs::create_directories(folder_);
    browser_ = ICDeviceBrowser::create({});
}

Harness::~Harness() {
    if (browser_) browser_->stop();
    sim::Simulator::shared().load({});
    shutdownDeviceThread();
}

double Harness::seconds() const { return std::chrono::duration<double>(clock_->now() - start_).count(); }

void Harness::settle() {
    // Twice: a task of the first round may post another.
    for (int i = 0; i < 2; ++i) deviceLoop()->sync([] {});
}

void Harness::quiesce() {
    // Quiet when no task waits for a worker, and the device thread and every
    // executor worker (idle, or running a simulated scan) wait on the clock,
    // plus the test's own waiters.
    auto quiet = [&] {
        const auto stats = dispatch::executorStats();
        return stats.pending == 0 && clock_->blockedCount() >= 1 + stats.workers + extraWaiters_;
    };
    for (int pass = 0; pass < 300; ++pass) {
        settle();
        const auto stats = dispatch::executorStats();
        clock_->waitUntilBlocked(1 + stats.workers + extraWaiters_, std::chrono::milliseconds(1));
        settle();
        if (quiet()) return;
    }
}

bool Harness::advanceUntil(const std::function<bool()>& pred, double limit, double step) {
    const double end = seconds() + limit;
    const auto d = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(step));
    for (;;) {
        if (pred()) return true;
        quiesce();
        if (pred()) return true;
        if (seconds() >= end) return false;
        clock_->advance(d);
        // A waiter the advance woke still counts as blocked until it runs:
        // give it the processor before judging quiet again.
        for (int i = 0; i < 64; ++i) std::this_thread::yield();
    }
}

void Harness::advance(double seconds, double step) {
    advanceUntil([] { return false; }, seconds, step);
}

std::shared_ptr<ICScannerDevice> Harness::findDevice(const std::string& name) {
    if (!browser_->isBrowsing()) {
        browser_ = ICDeviceBrowser::create(backendsFor(BackendChoice::Sim));
        browser_->setDelegate(recorder_);
        browser_->setBrowsedDeviceTypeMask(kDeviceTypeScanner | kDeviceLocationLocal | kDeviceLocationBonjour);
        browser_->start();
    }
    std::shared_ptr<ICScannerDevice> found;
    advanceUntil(
        [&] {
            for (const auto& d : browser_->devices()) {
                if (d->name() == name) found = std::dynamic_pointer_cast<ICScannerDevice>(d);
            }
            return found != nullptr;
        },
        5);
    if (found) found->setDelegate(recorder_);
    return found;
}

std::shared_ptr<ICScannerDevice> Harness::openDevice(const std::string& name) {
    auto d = findDevice(name);
    if (!d) return nullptr;
    d->requestOpenSession();
    const auto opened = [&] {
        const auto opens = recorder_->events("open");
        return recorder_->has("unit") || (!opens.empty() && opens.back().code != 0);
    };
    if (!advanceUntil(opened, 10)) return nullptr;
    return d;
}

void Harness::prepare(const std::shared_ptr<ICScannerDevice>& d, const std::string& uti) {
    d->setTransferMode(TransferMode::FileBased);
    d->setDownloadsDirectory(folder_);
    d->setDocumentName("page");
    d->setDocumentUTI(uti);
}

void Harness::watchProgress(const std::shared_ptr<ICScannerDevice>& d) {
    auto rec = recorder_;
    d->selectedFunctionalUnit()->addProgressObserver([rec](double p) { rec->progress(p); });
}

Error Harness::scan(const std::shared_ptr<ICScannerDevice>& d, double limit) {
    const std::size_t before = recorder_->count("complete");
    d->requestScan();
    Error e;
    if (!advanceUntil([&] { return recorder_->count("complete") > before; }, limit)) {
        ADD_FAILURE() << "no completion within " << limit << " s";
        return e;
    }
    const auto c = recorder_->events("complete").back();
    e.code = c.code;
    return e;
}

}  // namespace ictest
