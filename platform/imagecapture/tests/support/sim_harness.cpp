/*
 * Drives tests of the image-capture layer in simulated time. Calls that wait for something, such
 * as findDevice(), openDevice() and scan(), go through advanceUntil(), which alternates between
 * quiesce() and a jump of the clock to the next deadline. quiesce() polls quiet(), which sets the
 * kernel's thread states against the waits the clock knows. Device callbacks land in the Recorder,
 * and the waiting predicates read its events from the test's thread. Scanned pages can go to disk
 * as a text header with raw rows, which readRawPage() and RawPage::grey() turn back into pixels.
 */
#include "support/sim_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "dispatch/queue.h"
#include "foundation/atomic_file.h"
#include "orbtest/sandbox.h"

namespace ictest {

namespace fs = std::filesystem;

// Time and thread are taken on the calling thread before the lock, so the mutex covers only the
// append. When threads report at once, the order of the list is the order of the appends.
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

// Filters the copy that events() returns, so the lock is not held while comparing. That mutex is
// not recursive, so this must not be called with it held.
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
    // The header is one text line, followed by the EXIF bytes and then the rows. An 8-bit grey
    // page of 100 by 50 at 300 dpi without EXIF starts with "SIMPAGE 100 50 1 8 300 0 0". The EXIF
    // size has to be in the line because the reader finds the first row by it.
    RawWriter(const fs::path& path, const sim::PageFormat& f) : file_(path, foundation::AtomicFile::Sync::NoSync) {
        std::ostringstream head;
        head << "SIMPAGE " << f.width << ' ' << f.height << ' ' << f.channels << ' ' << f.bitsPerSample << ' ' << f.dpi
             << ' ' << (f.jpeg ? 1 : 0) << ' ' << f.exifSegment.size() << '\n';
        file_.write(head.str());
        file_.write(std::string_view(reinterpret_cast<const char*>(f.exifSegment.data()), f.exifSegment.size()));
        stride_ = sim::rowBytes(f);
    }
    // Rows must be packed at exactly stride_ bytes each, since the caller passes only their count.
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
    // The extraction stops right behind the EXIF size. Dropping the newline here makes the binary
    // part start at its first byte; otherwise EXIF and rows would be shifted by one.
    in.get();
    p.format.jpeg = jpeg != 0;
    p.format.exifSegment.resize(exif);
    in.read(reinterpret_cast<char*>(p.format.exifSegment.data()), static_cast<std::streamsize>(exif));
    p.rows.resize(sim::rowBytes(p.format) * p.format.height);
    in.read(reinterpret_cast<char*>(p.rows.data()), static_cast<std::streamsize>(p.rows.size()));
    // A file shorter than its header promises gives no page at all, rather than one with zeroed
    // rows at the end.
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
                // The leftmost pixel is the highest bit. For x = 10 this tests byte 1 with mask
                // 0x20, and a set bit becomes white.
                v = (r[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
            } else if (format.channels == 3) {
                const int bps = format.bitsPerSample / 8;
                // Each sample is reduced to its last byte, the high one of a little-endian 16-bit
                // sample. With bps = 2 the three samples are read at offsets 1, 3 and 5; with bps
                // = 1 at 0, 1 and 2.
                const std::uint8_t* p = r + static_cast<std::size_t>(x) * 3 * bps;
                // The weights add up to 256, so the shift by 8 divides them out, and 128 rounds.
                // White stays white: 255 * 256 + 128 = 65408, and shifted this is 255.
                v = static_cast<std::uint8_t>((77 * p[bps - 1] + 150 * p[2 * bps - 1] + 29 * p[3 * bps - 1] + 128) >>
                                              8);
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
    // The double modulo maps negative turns to clockwise ones: -1 becomes 3, and -4 becomes 0,
    // which returns a plain copy.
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

// Threads started with spawn(): those still starting (not yet known by id) and
// those running.
struct Harness::Spawned {
    std::mutex m;
    // spawn() counts a thread here before creating it, and the thread moves itself to `running`
    // under one lock. quiet() therefore finds a new thread in one of the two at any moment.
    int starting = 0;
    std::set<pid_t> running;
};

Harness::Harness(bool rawPages)
    : clock_(std::make_shared<TestClock>()),
      scoped_(std::make_unique<dispatch::ScopedClock>(clock_)),
      start_(clock_->now()),
      watched_{"ysqica.device", "orb-worker", "orb-timers", "sane"},
      spawned_(std::make_shared<Spawned>()) {
    recorder_ = std::make_shared<Recorder>(start_);
    if (rawPages) {
        installRawPageWriter();
    } else {
        // The factory is a global setting that the destructor leaves alone, so each harness sets
        // it anew, here clearing what an earlier one may have installed.
        sim::setPageWriterFactory(nullptr);
    }
    folder_ = orbtest::sandboxRoot() / "scans";
    fs::create_directories(folder_);
    // Made without backends and not started; findDevice() replaces it with one on the simulator.
    browser_ = ICDeviceBrowser::create({});
    settle();
}

// The device thread is shut down in the body, before the members go, so the test clock is still
// installed while it finishes.
Harness::~Harness() {
    if (browser_) browser_->stop();
    sim::Simulator::shared().load({});
    shutdownDeviceThread();
}

double Harness::seconds() const { return std::chrono::duration<double>(clock_->now() - start_).count(); }

// The empty task serves as a barrier behind the work already queued. The clock does not move here,
// so work waiting for a later time stays pending.
void Harness::settle() {
    // Twice: a task of the first round may post another.
    for (int i = 0; i < 2; ++i) deviceLoop()->sync([] {});
}

// Linux keeps at most 15 characters of a thread's name, so a longer one given here would match
// nothing.
void Harness::watchThreads(const std::string& name) { watched_.insert(name); }

std::thread Harness::spawn(std::function<void()> f) {
    auto spawned = spawned_;
    {
        std::lock_guard<std::mutex> lock(spawned->m);
        ++spawned->starting;
    }
    return std::thread([spawned, f = std::move(f)] {
        const pid_t self = currentThreadId();
        {
            std::lock_guard<std::mutex> lock(spawned->m);
            --spawned->starting;
            spawned->running.insert(self);
        }
        struct Leave {
            Spawned& s;
            pid_t tid;
            ~Leave() {
                std::lock_guard<std::mutex> lock(s.m);
                // The id must go when f returns, because the kernel may give it to an unrelated
                // thread later.
                s.running.erase(tid);
            }
        } leave{*spawned, self};
        f();
    });
}

// Takes a snapshot of the executor and the clock, looks at each thread, then checks that neither
// has changed meanwhile. `why` must not be null and is written only when the answer is false.
bool Harness::quiet(std::string* why) {
    const auto before = dispatch::executorStats();
    if (before.pending > 0) {
        *why = "tasks wait for a worker";
        return false;
    }
    std::set<pid_t> spawned;
    {
        std::lock_guard<std::mutex> lock(spawned_->m);
        if (spawned_->starting > 0) {
            *why = "a spawned thread is starting";
            return false;
        }
        spawned = spawned_->running;
    }
    const TestClock::Waits waits = clock_->waits();
    const pid_t self = currentThreadId();
    int workers = 0;
    for (const ThreadInfo& t : processThreads()) {
        // The calling thread is running this check, so counting it would rule out quiet for good.
        if (t.tid == self) continue;
        if (t.name == "orb-worker") ++workers;
        auto w = std::find_if(waits.waits.begin(), waits.waits.end(), [&](const auto& x) { return x.tid == t.tid; });
        const auto says = [&](const std::string& what) {
            *why = "thread " + std::to_string(t.tid) + " \"" + t.name + "\" " + what;
            return false;
        };
        if (w != waits.waits.end()) {
            // Any thread in a wait on the clock: asleep, and not yet due.
            if (w->leaving || w->deadline <= waits.now) return says("is leaving its wait");
            if (t.state != 'S') return says(std::string("is in state ") + t.state + " in its wait");
            continue;
        }
        const bool works = watched_.count(t.name) != 0 || spawned.count(t.tid) != 0;
        if (works) {
            // A thread of the system under test is quiet only in a wait on
            // the clock, unless it is stuck in a call that never returns.
            if (t.state == 'S' && stuck_ && stuck_()) continue;
            return says("is not waiting on the clock");
        }
        // Any other thread counts while it runs (one just started has its
        // maker's name until it names itself); asleep outside the clock it
        // waits for something other than time.
        if (t.state == 'R' || t.state == 'D') return says(std::string("is in state ") + t.state);
    }
    const auto after = dispatch::executorStats();
    // Comparing the named threads with the executor's own count catches a worker that exists but
    // has not named itself yet: 3 counted but 2 listed means not quiet.
    if (workers != before.workers || after.workers != before.workers || after.pending > 0) {
        *why = "workers start or end";
        return false;
    }
    // A wait that began or ended during the loop means the thread states do not belong to the
    // waits they were compared with.
    if (clock_->changes() != waits.changes) {
        *why = "waits changed";
        return false;
    }
    return true;
}

void Harness::quiesce() {
    // Bounded in real time only to report a thread that never waits again.
    dispatch::RealClock real;
    const auto giveUp = real.now() + std::chrono::seconds(120);
    std::chrono::microseconds pause{0};
    std::string why;
    for (;;) {
        // Read before the check, so that a change during quiet() ends awaitChange() at once
        // instead of being slept through.
        const std::uint64_t seen = clock_->changes();
        if (quiet(&why)) return;
        if (real.now() > giveUp) {
            ADD_FAILURE() << "the system under test is never quiet: " << why;
            return;
        }
        // Most threads get to their wait within microseconds; back off for
        // slower ones so as not to take the processor from them.
        pause = std::min(std::max(pause * 2, std::chrono::microseconds(10)), std::chrono::microseconds(1000));
        clock_->awaitChange(seen, pause);
    }
}

bool Harness::advanceUntil(const std::function<bool()>& pred, double limit, double maxStep) {
    auto clockTime = [](double s) {
        return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
    };
    const auto end = clock_->now() + clockTime(limit);
    for (;;) {
        // Checked before quiesce() too, so a condition that already holds returns at once,
        // possibly while other threads still work.
        if (pred()) return true;
        quiesce();
        if (pred()) return true;
        const auto now = clock_->now();
        if (now >= end) return false;
        // With no wait in progress nextDeadline() is the maximum, and the clock goes straight to
        // the end. With a limit of 5 s and waits due at 2 s and 7 s, it stops at 2 and then at 5,
        // where pred gets its last checks.
        auto to = std::min(clock_->nextDeadline(), end);
        if (maxStep > 0) to = std::min(to, now + clockTime(maxStep));
        clock_->advanceTo(to);
    }
}

void Harness::advance(double seconds, double maxStep) {
    advanceUntil([] { return false; }, seconds, maxStep);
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
                // A device of this name that is not a scanner casts to null, so the search goes on
                // until the 5 s are over.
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
        // A failed open ends the wait as well, and the device is still returned; the error is then
        // in the recorder. Null means that the device was not found or nothing was reported within
        // 10 s.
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
    // Needs a selected unit, so call it after openDevice(). The observer shares ownership of the
    // recorder and does not refer to the harness.
    d->selectedFunctionalUnit()->addProgressObserver([rec](double p) { rec->progress(p); });
}

Error Harness::scan(const std::shared_ptr<ICScannerDevice>& d, double limit) {
    // Counted before the request, so that completions of earlier scans do not end this wait.
    const std::size_t before = recorder_->count("complete");
    d->requestScan();
    Error e;
    if (!advanceUntil([&] { return recorder_->count("complete") > before; }, limit)) {
        ADD_FAILURE() << "no completion within " << limit << " s";
        return e;
    }
    const auto c = recorder_->events("complete").back();
    // The recorder keeps only the code of a completion, so the other fields of the returned error
    // stay at their defaults.
    e.code = c.code;
    return e;
}

}  // namespace ictest
