// Takes the driver's page files in ahead of the scan-to queue: a page's
// conversion starts on a worker as soon as the driver reports it, a few pages
// at a time in the order reported, while the scan-to queue takes the results
// in page order. A result the queue does not take (a cancel, a page after a
// failure, a session that ends) is removed with the files it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/plist.h"

namespace lorrow {

// The converter's arguments for one page.
struct PageConversion {
    int mc3 = 0;
    int bps = 24;
    unsigned resolution = 0;
    bool descreen = false;
    std::uint32_t docType = 0;
    std::uint32_t reduce = 0;
    std::uint32_t attr = 0;
    int ausm = 0;
    int brightness = 0;

    bool operator==(const PageConversion&) const = default;
    // Whether the converter streams the page (holds a band of rows, not the
    // page): only such pages are converted ahead, so that pages in flight
    // never multiply the memory of a whole page.
    bool streams() const { return mc3 == 0 && !descreen && docType != 8192; }
};

// A converted page: the converter's answer and its {"URL", "PHOTO"} pages.
struct ConvertedPage {
    int answer = -1;
    std::vector<foundation::Value> results;
};

// Converts url with the installed converter on the calling thread.
ConvertedPage convertPage(const std::filesystem::path& url, const PageConversion& how);

class PageIntake {
  public:
    struct Shared;
    struct Entry;

    // A reported page, held by the task that takes it in. Dropped when it
    // goes untaken: its conversion does not start, or is waited for and the
    // files it wrote are removed. The driver's file stays as it is.
    class Ticket {
      public:
        Ticket(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        // The page's result, waiting for its conversion. A page not started
        // yet, or started with other arguments, is converted here with `how`.
        // An exception of the conversion is thrown here.
        ConvertedPage take(const PageConversion& how);
        void drop();

      private:
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Entry> entry_;
    };

    // At most `ahead` pages are converting or converted and not yet taken.
    explicit PageIntake(std::size_t ahead);
    // Waits for the conversions in progress; pages not started stay so, and
    // results not taken are removed.
    ~PageIntake();
    PageIntake(const PageIntake&) = delete;
    PageIntake& operator=(const PageIntake&) = delete;

    // Reports url's page; its conversion starts as soon as a place is free.
    // Null for a url reported before (a driver that reports a file twice).
    std::shared_ptr<Ticket> add(const std::filesystem::path& url, const PageConversion& how);

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace lorrow
