// A scripted stand-in of the SANE calls, for what sane-backends' test device
// cannot do: warm-up, busy devices, devices that vanish, reads that never
// return, and option descriptors of every kind.
#pragma once

#include <sane/sane.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imagecapture/sane/api.h"

namespace sanetest {

// One option: its descriptor with the storage its pointers use, and its value.
struct StandInOption {
    SANE_Option_Descriptor d{};
    std::string name, title, desc;
    SANE_Range range{};
    std::vector<SANE_Word> wordList;  // count first
    std::vector<std::string> strings;
    std::vector<SANE_String_Const> stringPtrs;  // null-terminated
    std::vector<SANE_Word> words;               // value of number and boolean options
    std::string text;                           // value of string options
    // Called on a write with the new value in place; returns the info flags.
    std::function<SANE_Int(StandInOption& self, std::vector<StandInOption>& all)> onSet;

    void bind();  // points d at the storage above
};

StandInOption intRange(const std::string& name, SANE_Word min, SANE_Word max, SANE_Word quant, SANE_Word value,
                       SANE_Unit unit = SANE_UNIT_NONE);
StandInOption fixedRange(const std::string& name, double min, double max, double quant, double value,
                         SANE_Unit unit = SANE_UNIT_MM);
StandInOption wordList(const std::string& name, SANE_Value_Type type, std::vector<SANE_Word> words, SANE_Word value,
                       SANE_Unit unit = SANE_UNIT_NONE);
StandInOption stringList(const std::string& name, std::vector<std::string> values, const std::string& value);
StandInOption boolean(const std::string& name, bool value);
StandInOption button(const std::string& name);
StandInOption group(const std::string& title);

// One frame a page sends: its parameters and bytes.
struct StandInFrame {
    SANE_Parameters params{};
    std::vector<std::uint8_t> bytes;
};
using StandInPage = std::vector<StandInFrame>;

// One option value the backend wrote: words for numbers and booleans, text
// for strings.
struct StandInWrite {
    std::string name;
    std::vector<SANE_Word> words;
    std::string text;
};
// A single-pass grey page of 8 bits with every byte `value`.
StandInPage greyPage(int width, int height, std::uint8_t value = 0x80);

class StandIn {
  public:
    StandIn();
    ~StandIn();

    std::shared_ptr<const imagecapture::sane::SaneApi> api() const { return api_; }

    // Device list.
    void addDevice(const std::string& name, const std::string& vendor = "Stand", const std::string& model = "In");
    void removeDevice(const std::string& name);
    // Opening that device asks sane_init's authorisation callback for a user
    // name and password; it opens only when the callback gives a user name.
    void protect(const std::string& name);

    // Options every handle starts with (a flatbed and a feeder, Color, Gray
    // and Lineart, 75-1200 dpi, a 0-216 by 0-297 mm area).
    void setOptions(std::vector<StandInOption> options);
    static std::vector<StandInOption> defaultOptions();

    // Scripts. Statuses are taken from the front, one a call; empty is GOOD.
    void scriptOpen(std::deque<SANE_Status> statuses);
    void scriptStart(std::deque<SANE_Status> statuses);
    // Pages served by sane_start and sane_read; a start with none left
    // answers NO_DOCS.
    void queuePage(StandInPage page);
    // The read after `bytes` bytes of page `page` (1 = first of the handle):
    // answers `status` instead; with vanish the device also leaves the list.
    void failRead(int page, std::uint64_t bytes, SANE_Status status, bool vanish = false);
    // That read blocks until release(), deaf to sane_cancel (a stuck backend);
    // with hearsCancel, sane_cancel ends it too, as CANCELLED (a slow device).
    void hangRead(int page, std::uint64_t bytes, bool hearsCancel = false);
    void release();
    // Bytes a read gives at most.
    void setReadChunk(int bytes);

    // What was called.
    int inits() const;
    int exits() const;
    int opens() const;
    int closes() const;
    int cancels() const;
    int starts() const;
    int polls() const;       // sane_get_devices calls
    int wholePolls() const;  // those that asked for network devices too
    // While held, sane_get_devices blocks (a backend slow to list).
    void holdDeviceLists();
    void releaseDeviceLists();
    // Resources the authorisation callback was asked about, in order.
    std::vector<std::string> authRequests() const;
    // Every value written with SANE_ACTION_SET_VALUE, in order.
    std::vector<StandInWrite> writes() const;
    bool inRead() const;
    // Blocks until a read hangs (unbounded: ctest's time-out ends a test that
    // never gets there).
    void waitUntilInRead() const;
    // Blocks until sane_start has been called n times (unbounded, as above).
    void waitForStarts(int n) const;
    // The same, bounded in real time; whether the n-th call came.
    bool waitForStarts(int n, std::chrono::milliseconds realLimit) const;

    struct Handle;

  private:
    std::shared_ptr<imagecapture::sane::SaneApi> api_;
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace sanetest
