// Page work spread over helper threads: up to a width of pages are worked on
// at once, and the worker takes them back in the order they were started, so
// that the document receives its pages in page order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>

namespace quenby {

class PagePipeline {
  public:
    explicit PagePipeline(std::size_t width);
    // Waits for every page still being worked on.
    ~PagePipeline();
    PagePipeline(const PagePipeline&) = delete;
    PagePipeline& operator=(const PagePipeline&) = delete;

    std::size_t Width() const { return width_; }
    bool Empty() const { return running_.empty(); }
    bool Full() const { return running_.size() >= width_; }

    // Starts the work on a thread of its own (on this one when no thread can
    // be made); its result is a module code.
    void Start(std::function<std::uint32_t()> work);
    // Waits for the oldest work and returns its code.
    std::uint32_t TakeOldest();

  private:
    std::size_t width_;
    std::deque<std::future<std::uint32_t>> running_;
};

// How many pages to work on at once: the cores this process may run on, fewer
// when pages of pageBytes each (twice that while worked on) would outgrow the
// page budget left; at least 1.
std::size_t PageWorkWidth(std::uint64_t pageBytes, std::uint64_t budgetLeft);

}  // namespace quenby
