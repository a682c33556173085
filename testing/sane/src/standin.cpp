/*
 * Plays a SANE backend in memory: the constructor fills a table of SANE calls whose lambdas work
 * on one shared State, and a test scripts that State through the remaining methods. Pages wait in
 * a queue; start moves the next one into the handle, read hands out its bytes in chunks, and
 * scripted statuses, failures and hangs come in at chosen points. Opening a device copies the
 * option list, so each handle has its own values. State's mutex guards everything, and its one
 * condition variable serves hung reads, held device lists and tests waiting for progress.
 */
#include "sanetest/standin.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "dispatch/clock.h"

namespace sanetest {

using imagecapture::sane::SaneApi;

// Points the C descriptor at this object's own strings, range and lists. A copied or moved option
// still carries pointers into its source, so bind() has to run once the option rests at its final
// address, and again after its strings or lists change.
void StandInOption::bind() {
    d.name = name.c_str();
    d.title = title.c_str();
    d.desc = desc.c_str();
    // Read as an integer: a test may give it a value outside the enumeration.
    int constraint;
    std::memcpy(&constraint, &d.constraint_type, sizeof constraint);
    switch (constraint) {
        case SANE_CONSTRAINT_RANGE:
            d.constraint.range = &range;
            break;
        case SANE_CONSTRAINT_WORD_LIST:
            d.constraint.word_list = wordList.data();
            break;
        case SANE_CONSTRAINT_STRING_LIST:
            // Rebuilt from nothing on each call, because the earlier pointers may lead to strings
            // that have since moved or changed. SANE ends a string list with a null pointer.
            stringPtrs.clear();
            for (const auto& s : strings) stringPtrs.push_back(s.c_str());
            stringPtrs.push_back(nullptr);
            d.constraint.string_list = stringPtrs.data();
            break;
        // An unknown constraint leaves the union as it was, and the odd type value goes to the
        // caller unchanged.
        default:
            break;
    }
}

namespace {

// Common start of the option builders: readable and settable, with the name doubling as title and
// description. The descriptor's own string pointers stay unset here, since the option is still
// going to be moved; bind() fills them in later.
StandInOption base(const std::string& name, SANE_Value_Type type, SANE_Int size) {
    StandInOption o;
    o.name = name;
    o.title = name;
    o.desc = name;
    o.d.type = type;
    o.d.size = size;
    o.d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    o.d.constraint_type = SANE_CONSTRAINT_NONE;
    return o;
}

}  // namespace

StandInOption intRange(const std::string& name, SANE_Word min, SANE_Word max, SANE_Word quant, SANE_Word value,
                       SANE_Unit unit) {
    StandInOption o = base(name, SANE_TYPE_INT, sizeof(SANE_Word));
    o.d.unit = unit;
    o.d.constraint_type = SANE_CONSTRAINT_RANGE;
    o.range = SANE_Range{min, max, quant};
    o.words = {value};
    return o;
}

// Takes plain numbers and stores them as SANE fixed-point words, scaled by 65536: a resolution of
// 300 becomes 19660800. Whoever reads words directly has to undo that scale.
StandInOption fixedRange(const std::string& name, double min, double max, double quant, double value, SANE_Unit unit) {
    StandInOption o = base(name, SANE_TYPE_FIXED, sizeof(SANE_Word));
    o.d.unit = unit;
    o.d.constraint_type = SANE_CONSTRAINT_RANGE;
    o.range = SANE_Range{SANE_FIX(min), SANE_FIX(max), SANE_FIX(quant)};
    o.words = {SANE_FIX(value)};
    return o;
}

StandInOption wordList(const std::string& name, SANE_Value_Type type, std::vector<SANE_Word> words, SANE_Word value,
                       SANE_Unit unit) {
    StandInOption o = base(name, type, sizeof(SANE_Word));
    o.d.unit = unit;
    o.d.constraint_type = SANE_CONSTRAINT_WORD_LIST;
    // A SANE word list begins with its own length, so {1, 8, 16} is stored as {3, 1, 8, 16}.
    o.wordList.push_back(static_cast<SANE_Word>(words.size()));
    o.wordList.insert(o.wordList.end(), words.begin(), words.end());
    o.words = {value};
    return o;
}

StandInOption stringList(const std::string& name, std::vector<std::string> values, const std::string& value) {
    // The size has to hold the longest string with its terminating zero, and the starting value
    // counts even if it is not in the list. For Color, Gray and Lineart that gives 7 + 1 = 8.
    SANE_Int size = static_cast<SANE_Int>(value.size() + 1);
    for (const auto& v : values) size = std::max<SANE_Int>(size, static_cast<SANE_Int>(v.size() + 1));
    StandInOption o = base(name, SANE_TYPE_STRING, size);
    o.d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    o.strings = std::move(values);
    o.text = value;
    return o;
}

StandInOption boolean(const std::string& name, bool value) {
    StandInOption o = base(name, SANE_TYPE_BOOL, sizeof(SANE_Word));
    o.words = {value ? SANE_TRUE : SANE_FALSE};
    return o;
}

StandInOption button(const std::string& name) {
    StandInOption o = base(name, SANE_TYPE_BUTTON, 0);
    // Settable but not readable: pressing a button is a write without a value, and controlOption
    // refuses to get one.
    o.d.cap = SANE_CAP_SOFT_SELECT;
    return o;
}

StandInOption group(const std::string& title) {
    StandInOption o = base("", SANE_TYPE_GROUP, 0);
    o.title = title;
    // With no capability a group can't be set: controlOption finds SANE_CAP_SOFT_SELECT missing
    // and answers SANE_STATUS_INVAL.
    o.d.cap = 0;
    return o;
}

// A page of a single frame at 8 bits a sample, so a line takes as many bytes as it has pixels. A
// page of 100 by 50 holds 5000 bytes, all equal to value.
StandInPage greyPage(int width, int height, std::uint8_t value) {
    StandInFrame f;
    f.params = SANE_Parameters{SANE_FRAME_GRAY, SANE_TRUE, width, width, height, 8};
    f.bytes.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), value);
    return {f};
}

// One opened device and its place in the scan. offset counts within the current frame and starts
// again with each frame, while pageBytes runs on across the frames of a page; the thresholds of
// failRead and hangRead are measured against pageBytes.
struct StandIn::Handle {
    std::string device;
    std::vector<StandInOption> options;
    // Raised when a page is taken from the queue, not when a further frame of it starts, so the
    // first page of a handle is page 1.
    int pagesStarted = 0;
    bool havePage = false;
    StandInPage page;
    std::size_t frame = 0;
    std::size_t offset = 0;
    // Set when read reports the end of the frame. Only then does the next start go on to another
    // frame of the same page.
    bool frameEnded = false;
    std::uint64_t pageBytes = 0;
    bool cancelled = false;
};

// Everything the API lambdas and the test share, guarded by m. It is held by shared pointer, so a
// call already under way keeps it alive even if the StandIn is destroyed meanwhile.
struct StandIn::State {
    mutable std::mutex m;
    std::condition_variable cv;
    struct Dev {
        std::string name, vendor, model, type = "virtual device";
    };
    std::vector<Dev> devices;
    // listStorage holds the structures and list the pointers to them that getDevices hands out.
    // Both belong to the State and are rebuilt by the next getDevices call.
    std::vector<SANE_Device> listStorage;
    std::vector<const SANE_Device*> list;
    std::vector<StandInOption> options = StandIn::defaultOptions();
    std::deque<SANE_Status> openStatuses, startStatuses;
    // One queue for all handles: whichever handle starts next takes the front page.
    std::deque<StandInPage> pages;
    int failPage = 0;
    std::uint64_t failBytes = 0;
    SANE_Status failStatus = SANE_STATUS_GOOD;
    bool failVanish = false;
    int hangPage = 0;
    std::uint64_t hangBytes = 0;
    // Stays true after release(), so later reads don't hang either, until hangRead arms a new
    // hang.
    bool released = false;
    bool hangHearsCancel = false;
    int chunk = 64 * 1024;
    int inits = 0, exits = 0, opens = 0, closes = 0, cancels = 0, starts = 0, polls = 0, wholePolls = 0;
    bool listsHeld = false;
    SANE_Auth_Callback authorize = nullptr;
    std::vector<std::string> protectedDevices;
    std::vector<std::string> authRequests;
    std::vector<StandInWrite> writes;
    bool inRead = false;
    std::vector<std::unique_ptr<Handle>> handles;
    // Descriptor of option 0, through which SANE tells the number of options. It does not depend
    // on the handle, so one serves them all.
    SANE_Option_Descriptor countDescriptor{"",
                                           "Number of options",
                                           "",
                                           SANE_TYPE_INT,
                                           SANE_UNIT_NONE,
                                           sizeof(SANE_Word),
                                           SANE_CAP_SOFT_DETECT,
                                           SANE_CONSTRAINT_NONE,
                                           {}};

    // Compares addresses without following h, so a handle that is already closed is simply not
    // found.
    Handle* find(SANE_Handle h) {
        for (auto& p : handles) {
            if (p.get() == h) return p.get();
        }
        return nullptr;
    }
};

std::vector<StandInOption> StandIn::defaultOptions() {
    std::vector<StandInOption> o;
    o.push_back(group("Scan Mode"));
    o.push_back(stringList(SANE_NAME_SCAN_MODE, {"Color", "Gray", "Lineart"}, "Color"));
    o.push_back(wordList(SANE_NAME_BIT_DEPTH, SANE_TYPE_INT, {1, 8, 16}, 8, SANE_UNIT_BIT));
    o.push_back(fixedRange(SANE_NAME_SCAN_RESOLUTION, 75, 1200, 1, 300, SANE_UNIT_DPI));
    o.push_back(stringList(SANE_NAME_SCAN_SOURCE, {"Flatbed", "ADF"}, "Flatbed"));
    o.push_back(group("Geometry"));
    o.push_back(fixedRange(SANE_NAME_SCAN_TL_X, 0, 216, 0, 0));
    o.push_back(fixedRange(SANE_NAME_SCAN_TL_Y, 0, 297, 0, 0));
    o.push_back(fixedRange(SANE_NAME_SCAN_BR_X, 0, 216, 0, 216));
    o.push_back(fixedRange(SANE_NAME_SCAN_BR_Y, 0, 297, 0, 297));
    return o;
}

StandIn::StandIn() : api_(std::make_shared<SaneApi>()), s_(std::make_shared<State>()) {
    // The lambdas hold the State weakly, because the API table is shared and may outlive this
    // object. Calls made after that fail with SANE_STATUS_IO_ERROR, or do nothing where they
    // return no status.
    std::weak_ptr<State> weak = s_;
    auto state = [weak] { return weak.lock(); };
    api_->init = [state](SANE_Int* version, SANE_Auth_Callback authorize) {
        auto s = state();
        if (!s) return SANE_STATUS_IO_ERROR;
        std::lock_guard<std::mutex> lock(s->m);
        ++s->inits;
        s->authorize = authorize;
        if (version != nullptr) *version = SANE_VERSION_CODE(1, 0, 0);
        return SANE_STATUS_GOOD;
    };
    api_->exit = [state] {
        auto s = state();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->m);
        ++s->exits;
    };
    api_->getDevices = [state](const SANE_Device*** list, SANE_Bool localOnly) {
        auto s = state();
        if (!s) return SANE_STATUS_IO_ERROR;
        std::unique_lock<std::mutex> lock(s->m);
        // Counted before the wait, so a call that is being held already shows in polls().
        ++s->polls;
        if (!localOnly) ++s->wholePolls;
        s->cv.wait(lock, [&] { return !s->listsHeld; });
        s->listStorage.clear();
        s->list.clear();
        for (const auto& d : s->devices) {
            s->listStorage.push_back(SANE_Device{d.name.c_str(), d.vendor.c_str(), d.model.c_str(), d.type.c_str()});
        }
        // A second loop, because listStorage may reallocate while it grows and would leave
        // pointers taken in the first loop dangling.
        for (const auto& d : s->listStorage) s->list.push_back(&d);
        s->list.push_back(nullptr);
        *list = s->list.data();
        return SANE_STATUS_GOOD;
    };
    api_->open = [state](SANE_String_Const name, SANE_Handle* h) {
        auto s = state();
        if (!s) return SANE_STATUS_IO_ERROR;
        std::lock_guard<std::mutex> lock(s->m);
        ++s->opens;
        // Each open uses up one scripted status, and SANE_STATUS_GOOD lets it go on to the usual
        // checks. With {SANE_STATUS_DEVICE_BUSY, SANE_STATUS_GOOD} the first open fails and the
        // second proceeds, as do later ones once the queue is empty.
        if (!s->openStatuses.empty()) {
            const SANE_Status st = s->openStatuses.front();
            s->openStatuses.pop_front();
            if (st != SANE_STATUS_GOOD) return st;
        }
        const bool listed =
            std::any_of(s->devices.begin(), s->devices.end(), [&](const State::Dev& d) { return d.name == name; });
        if (!listed) return SANE_STATUS_INVAL;
        if (std::find(s->protectedDevices.begin(), s->protectedDevices.end(), name) != s->protectedDevices.end()) {
            // As a backend does: the resource is the device name; a user
            // name that comes back empty is a refusal.
            s->authRequests.emplace_back(name);
            if (s->authorize == nullptr) return SANE_STATUS_ACCESS_DENIED;
            SANE_Char user[SANE_MAX_USERNAME_LEN];
            SANE_Char password[SANE_MAX_PASSWORD_LEN];
            // The buffers start filled and terminated, so a callback that leaves them untouched
            // counts as having given a user name. The password is not looked at.
            std::memset(user, 'x', sizeof user);
            std::memset(password, 'x', sizeof password);
            user[sizeof user - 1] = password[sizeof password - 1] = '\0';
            // Runs with the lock held: the callback must not call this API or the StandIn's
            // methods, since the mutex is not recursive and the thread would wait for itself.
            s->authorize(name, user, password);
            if (user[0] == '\0') return SANE_STATUS_ACCESS_DENIED;
        }
        auto handle = std::make_unique<Handle>();
        handle->device = name;
        handle->options = s->options;
        // Binding comes after the copy, as the copied descriptors still point into the State's
        // options.
        for (auto& o : handle->options) o.bind();
        *h = handle.get();
        s->handles.push_back(std::move(handle));
        return SANE_STATUS_GOOD;
    };
    api_->close = [state](SANE_Handle h) {
        auto s = state();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->m);
        ++s->closes;
        s->handles.erase(std::remove_if(s->handles.begin(), s->handles.end(),
                                        [&](const std::unique_ptr<Handle>& p) { return p.get() == h; }),
                         s->handles.end());
    };
    api_->getOptionDescriptor = [state](SANE_Handle h, SANE_Int i) -> const SANE_Option_Descriptor* {
        auto s = state();
        if (!s) return nullptr;
        std::lock_guard<std::mutex> lock(s->m);
        Handle* handle = s->find(h);
        // Index 0 is the option count and the handle's options follow from 1, so an index equal to
        // the size is valid: with ten options, 10 leads to options[9].
        if (handle == nullptr || i < 0 || i > SANE_Int(handle->options.size())) return nullptr;
        if (i == 0) return &s->countDescriptor;
        return &handle->options[std::size_t(i - 1)].d;
    };
    api_->controlOption = [state](SANE_Handle h, SANE_Int i, SANE_Action action, void* value, SANE_Int* info) {
        auto s = state();
        if (!s) return SANE_STATUS_IO_ERROR;
        std::lock_guard<std::mutex> lock(s->m);
        if (info != nullptr) *info = 0;
        Handle* handle = s->find(h);
        if (handle == nullptr || i < 0 || i > SANE_Int(handle->options.size())) return SANE_STATUS_INVAL;
        if (i == 0) {
            if (action != SANE_ACTION_GET_VALUE) return SANE_STATUS_INVAL;
            *static_cast<SANE_Word*>(value) = SANE_Word(handle->options.size() + 1);
            return SANE_STATUS_GOOD;
        }
        StandInOption& o = handle->options[std::size_t(i - 1)];
        const bool string = o.d.type == SANE_TYPE_STRING;
        if (action == SANE_ACTION_GET_VALUE) {
            if (o.d.type == SANE_TYPE_BUTTON || o.d.type == SANE_TYPE_GROUP) return SANE_STATUS_INVAL;
            if (string) {
                // Zeroing first and copying at most size - 1 bytes keeps the result terminated
                // even when the text is too long for the option.
                std::memset(value, 0, std::size_t(o.d.size));
                std::memcpy(value, o.text.data(), std::min<std::size_t>(o.text.size(), std::size_t(o.d.size) - 1));
            } else {
                std::vector<SANE_Word> w = o.words;
                // Pads or cuts the stored words to the declared size, so the copy below does not
                // read past them when a test gave fewer values than the size calls for.
                w.resize(std::size_t(o.d.size) / sizeof(SANE_Word), 0);
                std::memcpy(value, w.data(), std::size_t(o.d.size));
            }
            return SANE_STATUS_GOOD;
        }
        if (action != SANE_ACTION_SET_VALUE) return SANE_STATUS_UNSUPPORTED;
        if ((o.d.cap & SANE_CAP_SOFT_SELECT) == 0 || (o.d.cap & SANE_CAP_INACTIVE) != 0) return SANE_STATUS_INVAL;
        if (string) {
            o.text.assign(static_cast<const char*>(value),
                          strnlen(static_cast<const char*>(value), std::size_t(o.d.size)));
        } else if (o.d.type != SANE_TYPE_BUTTON) {
            o.words.resize(std::size_t(o.d.size) / sizeof(SANE_Word));
            std::memcpy(o.words.data(), value, std::size_t(o.d.size));
        }
        // Recorded before onSet runs, so writes() shows what the caller sent and not what the hook
        // made of it. Refused writes have already returned and leave no record.
        s->writes.push_back(StandInWrite{o.name, string ? std::vector<SANE_Word>{} : o.words, string ? o.text : ""});
        SANE_Int flags = 0;
        // The hook may change other options too, as a backend does when one setting affects
        // another, and its result becomes the info flags. It runs under the lock, so it must not
        // call back into the StandIn.
        if (o.onSet) flags = o.onSet(o, handle->options);
        // All options are bound again, since the hook may have changed the strings or lists of any
        // of them.
        for (auto& x : handle->options) x.bind();
        if (info != nullptr) *info = flags;
        return SANE_STATUS_GOOD;
    };
    api_->getParameters = [state](SANE_Handle h, SANE_Parameters* p) {
        auto s = state();
        if (!s) return SANE_STATUS_IO_ERROR;
        std::lock_guard<std::mutex> lock(s->m);
        Handle* handle = s->find(h);
        if (handle == nullptr) return SANE_STATUS_INVAL;
        // A started page answers with its current frame. Before that, the front page of the queue
        // is described without being taken, and with nothing queued a grey page of 100 by 100
        // stands in.
        if (handle->havePage && handle->frame < handle->page.size()) {
            *p = handle->page[handle->frame].params;
        } else if (!s->pages.empty() && !s->pages.front().empty()) {
            *p = s->pages.front().front().params;
        } else {
            *p = SANE_Parameters{SANE_FRAME_GRAY, SANE_TRUE, 100, 100, 100, 8};
        }
        return SANE_STATUS_GOOD;
    };
    api_->start = [state](SANE_Handle h) {
        auto s = state();
        if (!s) return SANE_STATUS_IO_ERROR;
        std::lock_guard<std::mutex> lock(s->m);
        // Counted even when the call then fails. The waiters in waitForStarts can only go on once
        // this call has given up the lock, so they see its finished result.
        ++s->starts;
        s->cv.notify_all();
        Handle* handle = s->find(h);
        if (handle == nullptr) return SANE_STATUS_INVAL;
        // A new start ends an earlier cancel; otherwise the reads that follow would still answer
        // SANE_STATUS_CANCELLED.
        handle->cancelled = false;
        if (!s->startStatuses.empty()) {
            const SANE_Status st = s->startStatuses.front();
            s->startStatuses.pop_front();
            if (st != SANE_STATUS_GOOD) return st;
        }
        // A page of three frames takes three starts, each after the frame before was read to its
        // end, and the fourth start takes the next page. Starting before the end of a frame drops
        // the rest of the page.
        if (handle->havePage && handle->frameEnded && handle->frame + 1 < handle->page.size()) {
            ++handle->frame;
            handle->offset = 0;
            handle->frameEnded = false;
            return SANE_STATUS_GOOD;
        }
        if (s->pages.empty()) {
            handle->havePage = false;
            return SANE_STATUS_NO_DOCS;
        }
        handle->page = std::move(s->pages.front());
        s->pages.pop_front();
        // An empty page still counts as started, but its reads give SANE_STATUS_EOF at once.
        handle->havePage = !handle->page.empty();
        handle->frame = 0;
        handle->offset = 0;
        handle->frameEnded = false;
        handle->pageBytes = 0;
        ++handle->pagesStarted;
        return SANE_STATUS_GOOD;
    };
    api_->read = [state](SANE_Handle h, SANE_Byte* data, SANE_Int max, SANE_Int* length) {
        auto s = state();
        if (!s) return SANE_STATUS_IO_ERROR;
        std::unique_lock<std::mutex> lock(s->m);
        *length = 0;
        Handle* handle = s->find(h);
        if (handle == nullptr) return SANE_STATUS_INVAL;
        // Checked before the cancel flag, so a cancelled handle still hangs here unless the hang
        // was told to hear cancels.
        if (s->hangPage == handle->pagesStarted && handle->pageBytes >= s->hangBytes && !s->released) {
            s->inRead = true;
            s->cv.notify_all();
            // Only release() ends it, or sane_cancel when it hears one. The wait is on the
            // process clock, so that a manual clock counts this thread as
            // waiting; a day of it is more than any test runs.
            dispatch::waitUntil(s->cv, lock, dispatch::now() + std::chrono::hours(24), [&] {
                // Looked up afresh on each wake and again after the wait: the lock is free
                // meanwhile, and a close on another thread may have destroyed the handle.
                const Handle* live = s->find(h);
                return s->released || live == nullptr || (s->hangHearsCancel && live->cancelled);
            });
            s->inRead = false;
            handle = s->find(h);
            if (handle == nullptr) return SANE_STATUS_IO_ERROR;
        }
        if (handle->cancelled) return SANE_STATUS_CANCELLED;
        // Comes before the end-of-frame check, so a threshold equal to the page's length gives the
        // failure instead of SANE_STATUS_EOF.
        if (s->failPage == handle->pagesStarted && handle->pageBytes >= s->failBytes) {
            if (s->failVanish) {
                s->devices.erase(std::remove_if(s->devices.begin(), s->devices.end(),
                                                [&](const State::Dev& d) { return d.name == handle->device; }),
                                 s->devices.end());
            }
            // The failure strikes once; a read after it goes on from the same offset.
            s->failPage = 0;
            return s->failStatus;
        }
        if (!handle->havePage || handle->frame >= handle->page.size()) return SANE_STATUS_EOF;
        const auto& bytes = handle->page[handle->frame].bytes;
        if (handle->offset >= bytes.size()) {
            handle->frameEnded = true;
            return SANE_STATUS_EOF;
        }
        std::size_t n = std::min<std::size_t>(bytes.size() - handle->offset, std::size_t(std::max(0, max)));
        n = std::min<std::size_t>(n, std::size_t(s->chunk));
        // Cuts the read short so that the failure falls on the exact byte. With failBytes 100000
        // and 65536-byte chunks, the reads give 65536, then 34464, and the third returns the
        // status. The hang below is cut the same way.
        if (s->failPage == handle->pagesStarted && s->failBytes > handle->pageBytes) {
            n = std::min<std::size_t>(n, std::size_t(s->failBytes - handle->pageBytes));
        }
        if (s->hangPage == handle->pagesStarted && s->hangBytes > handle->pageBytes) {
            n = std::min<std::size_t>(n, std::size_t(s->hangBytes - handle->pageBytes));
        }
        std::memcpy(data, bytes.data() + handle->offset, n);
        handle->offset += n;
        handle->pageBytes += n;
        *length = SANE_Int(n);
        return SANE_STATUS_GOOD;
    };
    api_->cancel = [state](SANE_Handle h) {
        auto s = state();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->m);
        ++s->cancels;
        if (Handle* handle = s->find(h)) handle->cancelled = true;
        // Wakes a hung read so that it checks its condition again; without hangHearsCancel it goes
        // back to waiting.
        s->cv.notify_all();
    };
}

// Lets a hung read return, so that the thread in it does not stay blocked after the test has
// dropped this object.
StandIn::~StandIn() { release(); }

void StandIn::addDevice(const std::string& name, const std::string& vendor, const std::string& model) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->devices.push_back(State::Dev{name, vendor, model});
}

// Only the listing goes: later opens fail with SANE_STATUS_INVAL, while handles already open keep
// working.
void StandIn::removeDevice(const std::string& name) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->devices.erase(
        std::remove_if(s_->devices.begin(), s_->devices.end(), [&](const State::Dev& d) { return d.name == name; }),
        s_->devices.end());
}

void StandIn::protect(const std::string& name) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->protectedDevices.push_back(name);
}

// Takes effect for handles opened from now on; those already open keep their own copies.
void StandIn::setOptions(std::vector<StandInOption> options) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->options = std::move(options);
}

void StandIn::scriptOpen(std::deque<SANE_Status> statuses) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->openStatuses = std::move(statuses);
}

void StandIn::scriptStart(std::deque<SANE_Status> statuses) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->startStatuses = std::move(statuses);
}

void StandIn::queuePage(StandInPage page) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->pages.push_back(std::move(page));
}

// Arms one failure, replacing an earlier one, for the moment a handle has read the given bytes of
// its page with that number, counted from 1. With vanish the device also leaves the list, as if
// unplugged.
void StandIn::failRead(int page, std::uint64_t bytes, SANE_Status status, bool vanish) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->failPage = page;
    s_->failBytes = bytes;
    s_->failStatus = status;
    s_->failVanish = vanish;
}

void StandIn::hangRead(int page, std::uint64_t bytes, bool hearsCancel) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->hangPage = page;
    s_->hangBytes = bytes;
    s_->hangHearsCancel = hearsCancel;
    // Cleared so that a release() from before does not cancel out the new hang.
    s_->released = false;
}

void StandIn::holdDeviceLists() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->listsHeld = true;
}

void StandIn::releaseDeviceLists() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->listsHeld = false;
    s_->cv.notify_all();
}

int StandIn::wholePolls() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->wholePolls;
}

void StandIn::release() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->released = true;
    s_->cv.notify_all();
}

void StandIn::setReadChunk(int bytes) {
    std::lock_guard<std::mutex> lock(s_->m);
    // At least one byte, since a chunk of 0 would make read answer SANE_STATUS_GOOD with no data
    // for ever.
    s_->chunk = std::max(1, bytes);
}

#define STANDIN_COUNTER(fn, field)               \
    int StandIn::fn() const {                    \
        std::lock_guard<std::mutex> lock(s_->m); \
        return s_->field;                        \
    }
STANDIN_COUNTER(inits, inits)
STANDIN_COUNTER(exits, exits)
STANDIN_COUNTER(opens, opens)
STANDIN_COUNTER(closes, closes)
STANDIN_COUNTER(cancels, cancels)
STANDIN_COUNTER(starts, starts)
STANDIN_COUNTER(polls, polls)
#undef STANDIN_COUNTER

std::vector<std::string> StandIn::authRequests() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->authRequests;
}

std::vector<StandInWrite> StandIn::writes() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->writes;
}

// Waits without a limit for n starts in total over all handles, failed ones included.
void StandIn::waitForStarts(int n) const {
    std::unique_lock<std::mutex> lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->starts >= n; });
}

// The limit runs in real time and not on the dispatch clock, so it also ends when a test holds
// that clock still. False means the n starts did not come in time.
bool StandIn::waitForStarts(int n, std::chrono::milliseconds realLimit) const {
    std::unique_lock<std::mutex> lock(s_->m);
    return s_->cv.wait_for(lock, realLimit, [&] { return s_->starts >= n; });
}

// Returns once a read is waiting in a scripted hang. It needs hangRead to be armed and another
// thread to read that far, or it waits without end.
void StandIn::waitUntilInRead() const {
    std::unique_lock<std::mutex> lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->inRead; });
}

bool StandIn::inRead() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->inRead;
}

}  // namespace sanetest
