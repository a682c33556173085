#include "page_intake.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>

#include "dispatch/queue.h"
#include "kelvsdi/kelvsdi.h"

namespace lorrow {

namespace fs = std::filesystem;

ConvertedPage convertPage(const fs::path& url, const PageConversion& how) {
    ConvertedPage page;
    auto converter = KelvSDI::create();
    if (!converter) return page;
    page.answer = converter->ConvertJpegToTiff(page.results, url, how.mc3, how.bps, how.resolution, how.descreen,
                                               how.docType, how.reduce, how.attr, how.ausm, how.brightness);
    return page;
}

namespace {

// Removes the files a conversion wrote.
void removeWritten(const ConvertedPage& page) {
    for (const auto& r : page.results) {
        const foundation::Value* u = r.find("URL");
        const std::string* path = u != nullptr ? u->asString() : nullptr;
        std::error_code ec;
        if (path != nullptr) fs::remove(*path, ec);
    }
}

}  // namespace

struct PageIntake::Entry {
    // Waiting: not started. Posted: a worker will start it. Running, Done:
    // converting, converted. Taken, Dropped: ended.
    enum class State { Waiting, Posted, Running, Done, Taken, Dropped };
    Entry(fs::path url, const PageConversion& how) : url(std::move(url)), how(how) {}

    const fs::path url;
    const PageConversion how;
    State state = State::Waiting;  // this and the rest under Shared::m
    ConvertedPage page;
    std::exception_ptr thrown;
};

struct PageIntake::Shared : std::enable_shared_from_this<PageIntake::Shared> {
    using State = Entry::State;
    explicit Shared(std::size_t ahead) : ahead(ahead) {}

    const std::size_t ahead;
    std::mutex m;
    std::condition_variable done;
    std::deque<std::shared_ptr<Entry>> waiting;
    std::size_t held = 0;     // posted, running, or done and not yet taken
    std::size_t running = 0;  // converting on a worker
    std::set<fs::path> live;  // the files of pages not ended: each is converted by one thread at a time
    bool closed = false;

    // Starts waiting pages while places are free. Called with m held.
    void pump() {
        while (!closed && held < ahead && !waiting.empty()) {
            std::shared_ptr<Entry> e = waiting.front();
            waiting.pop_front();
            e->state = State::Posted;
            ++held;
            auto self = shared_from_this();
            if (!dispatch::globalQueue(dispatch::Priority::Default)->post([self, e] { self->run(*e); })) {
                // No worker: the page is converted when it is taken.
                e->state = State::Waiting;
                --held;
                waiting.push_front(e);
                return;
            }
        }
    }

    // Ends a place: the next waiting page may start. Called with m held.
    void release() {
        --held;
        pump();
    }

    void run(Entry& e) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (e.state == State::Posted && closed) {
                e.state = State::Dropped;
                live.erase(e.url);
                release();
            }
            if (e.state != State::Posted) return;  // taken or dropped before it started
            e.state = State::Running;
            ++running;
        }
        ConvertedPage page;
        std::exception_ptr thrown;
        try {
            page = convertPage(e.url, e.how);
        } catch (...) {
            thrown = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m);
        --running;
        if (e.state == State::Dropped || closed) {
            removeWritten(page);
            e.state = State::Dropped;
            live.erase(e.url);
            release();
        } else {
            e.page = std::move(page);
            e.thrown = thrown;
            e.state = State::Done;
        }
        done.notify_all();
    }

    ConvertedPage take(Entry& e, const PageConversion& how) {
        struct Forget {
            Shared& s;
            const fs::path& url;
            ~Forget() {
                std::lock_guard<std::mutex> lock(s.m);
                s.live.erase(url);
            }
        } forget{*this, e.url};  // once the page's conversions are over
        std::unique_lock<std::mutex> lock(m);
        switch (e.state) {
            case State::Waiting:
                std::erase_if(waiting, [&](const auto& w) { return w.get() == &e; });
                e.state = State::Taken;
                lock.unlock();
                return convertPage(e.url, how);
            case State::Posted:
                // No worker has started it yet: converted here rather than waited for.
                e.state = State::Taken;
                release();
                lock.unlock();
                return convertPage(e.url, how);
            case State::Running:
            case State::Done:
                break;
            default:
                return ConvertedPage{};
        }
        done.wait(lock, [&] { return e.state != State::Running; });
        if (e.state != State::Done) return ConvertedPage{};
        e.state = State::Taken;
        release();
        ConvertedPage page = std::move(e.page);
        const std::exception_ptr thrown = e.thrown;
        lock.unlock();
        if (thrown) std::rethrow_exception(thrown);
        if (how == e.how) return page;
        // The page was asked for with other arguments by the time it was taken.
        removeWritten(page);
        std::error_code ec;
        if (!fs::exists(e.url, ec)) return ConvertedPage{};
        return convertPage(e.url, how);
    }

    void drop(Entry& e) {
        std::unique_lock<std::mutex> lock(m);
        // A page being converted is waited for, so that nothing of it is
        // written once the page is dropped.
        done.wait(lock, [&] { return e.state != State::Running; });
        switch (e.state) {
            case State::Waiting:
                std::erase_if(waiting, [&](const auto& w) { return w.get() == &e; });
                e.state = State::Dropped;
                live.erase(e.url);
                break;
            case State::Posted:
                e.state = State::Dropped;
                live.erase(e.url);
                release();
                break;
            case State::Done:
                removeWritten(e.page);
                e.state = State::Dropped;
                live.erase(e.url);
                release();
                break;
            default:
                break;
        }
    }
};

PageIntake::Ticket::Ticket(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
    : shared_(std::move(shared)), entry_(std::move(entry)) {}

PageIntake::Ticket::~Ticket() { drop(); }

ConvertedPage PageIntake::Ticket::take(const PageConversion& how) { return shared_->take(*entry_, how); }

void PageIntake::Ticket::drop() { shared_->drop(*entry_); }

PageIntake::PageIntake(std::size_t ahead) : shared_(std::make_shared<Shared>(ahead == 0 ? 1 : ahead)) {}

PageIntake::~PageIntake() {
    std::unique_lock<std::mutex> lock(shared_->m);
    shared_->closed = true;
    // Conversions in progress end here and their files go: nothing is
    // written for this intake after it.
    shared_->done.wait(lock, [&] { return shared_->running == 0; });
}

std::shared_ptr<PageIntake::Ticket> PageIntake::add(const fs::path& url, const PageConversion& how) {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->closed || !shared_->live.insert(url).second) return nullptr;
    auto e = std::make_shared<Entry>(url, how);
    shared_->waiting.push_back(e);
    shared_->pump();
    return std::make_shared<Ticket>(shared_, e);
}

}  // namespace lorrow
