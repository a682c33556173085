/*
 * One thread does all the serving: it accepts a connection, reads a whole request, logs it,
 * answers it and closes the connection before it accepts the next. A ScanJobs request stores the
 * parsed settings as a job, and NextDocument later draws the pattern from that job, encodes it to
 * a temporary JPEG file and sends the file's bytes. The request log and the job lists are shared
 * with the caller's threads under one mutex. The sockets must be ready before the thread starts,
 * and the thread must be joined before they are closed; stop() wakes it through an eventfd and
 * joins it.
 */
#include "esclresponder/responder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "imaging/encoder.h"

namespace escl {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
// Compared with the raw pixel bytes, not the JPEG size. The full default glass at 300 dpi in
// colour takes 2550 * 3508 * 3 = 26836200 bytes, well below it.
constexpr std::uint64_t kMaxPageBytes = 256ull * 1024 * 1024;

// The text of the first element of that local name (any namespace prefix);
// empty when there is none.
std::string elementText(const std::string& xml, const std::string& local) {
    // A plain text search, not an XML parser: the text comes back untrimmed and with entities
    // undecoded. For "<scan:XResolution>300</scan:XResolution>" the name is cut after the colon to
    // "XResolution" and the result is "300".
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string::npos) {
        // The slash among the delimiters gives a closing tag an empty name, so it cannot match a
        // non-empty local name.
        const std::size_t end = xml.find_first_of("> \t\r\n/", at + 1);
        if (end == std::string::npos) return {};
        std::string name = xml.substr(at + 1, end - at - 1);
        if (const auto colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
        const std::size_t close = xml.find('>', at);
        if (close == std::string::npos) return {};
        // A self-closing element has no text; the search goes on to a later element of the same
        // name.
        if (name == local && xml[close - 1] != '/') {
            const std::size_t next = xml.find('<', close);
            return xml.substr(close + 1, (next == std::string::npos ? xml.size() : next) - close - 1);
        }
        at = close;
    }
    return {};
}

bool number(const std::string& text, unsigned lo, unsigned hi, unsigned* out) {
    // Digits only, and at most nine of them, so std::stoul can neither throw nor overflow. Signs,
    // spaces and an empty text are refused, which is how a missing element fails in
    // parseScanSettings().
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const unsigned long v = std::stoul(text);
    // On failure *out keeps its old value.
    if (v < lo || v > hi) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone away into an error return; without it SIGPIPE would end the process by default.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

const char* reasonOf(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        default:
            return "Internal Server Error";
    }
}

struct Response {
    explicit Response(int c, std::string t = "text/xml", std::string b = {})
        : code(c), type(std::move(t)), body(std::move(b)) {}
    int code;
    std::string type;
    std::string body;
    // Sent as a Location header only when not empty; createJob() sets it.
    std::string location;
};

}  // namespace

void patternPixel(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height, std::uint8_t rgb[3]) {
    // Dividing by width - 1 makes the last column exactly 255: at width 850, x = 424 gives 108120
    // / 849 = 127 and x = 849 gives 255. A page one pixel wide takes 0 instead of dividing by
    // zero. The product is 64 bits wide, so a large x cannot overflow it. x must be below width,
    // and y below height.
    rgb[0] = static_cast<std::uint8_t>(width > 1 ? std::uint64_t(x) * 255 / (width - 1) : 0);
    rgb[1] = static_cast<std::uint8_t>(height > 1 ? std::uint64_t(y) * 255 / (height - 1) : 0);
    rgb[2] = 128;
}

bool parseScanSettings(const std::string& xml, Job* job) {
    // Filled locally and copied at the end, so the caller's job is untouched when anything is
    // refused.
    Job j;
    const std::string mode = elementText(xml, "ColorMode");
    if (mode == "RGB24") {
        j.colour = true;
    } else if (mode == "Grayscale8") {
        j.colour = false;
    } else {
        return false;
    }
    // The upper limits also protect Job's 32-bit arithmetic: 9600 * 100000 = 960000000 still fits
    // before the division by 300.
    if (!number(elementText(xml, "XResolution"), 1, 9600, &j.xResolution) ||
        !number(elementText(xml, "YResolution"), 1, 9600, &j.yResolution) ||
        !number(elementText(xml, "Width"), 1, 100000, &j.width) ||
        !number(elementText(xml, "Height"), 1, 100000, &j.height)) {
        return false;
    }
    // A small size can round down to no pixels: width 3 at 75 dpi gives 225 / 300 = 0.
    if (j.pixelWidth() == 0 || j.pixelHeight() == 0) return false;
    *job = j;
    return true;
}

std::string Responder::capabilities(const Settings& s) {
    std::string resolutions;
    for (unsigned r : s.resolutions) {
        // Each resolution is offered for both axes alike. The colour modes in the document below
        // must stay the ones parseScanSettings() accepts.
        resolutions += fmt::format(
            "<scan:DiscreteResolution><scan:XResolution>{0}</scan:XResolution>"
            "<scan:YResolution>{0}</scan:YResolution></scan:DiscreteResolution>",
            r);
    }
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<scan:ScannerCapabilities xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
        "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
        "<pwg:Version>2.63</pwg:Version><pwg:MakeAndModel>{}</pwg:MakeAndModel><scan:UUID>{}</scan:UUID>"
        "<scan:Platen><scan:PlatenInputCaps>"
        "<scan:MinWidth>16</scan:MinWidth><scan:MaxWidth>{}</scan:MaxWidth>"
        "<scan:MinHeight>16</scan:MinHeight><scan:MaxHeight>{}</scan:MaxHeight>"
        "<scan:MaxScanRegions>1</scan:MaxScanRegions>"
        "<scan:SettingProfiles><scan:SettingProfile>"
        "<scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode><scan:ColorMode>Grayscale8</scan:ColorMode>"
        "</scan:ColorModes>"
        "<scan:DocumentFormats><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
        "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:DocumentFormats>"
        "<scan:SupportedResolutions><scan:DiscreteResolutions>{}</scan:DiscreteResolutions>"
        "</scan:SupportedResolutions>"
        "</scan:SettingProfile></scan:SettingProfiles>"
        "</scan:PlatenInputCaps></scan:Platen>"
        "</scan:ScannerCapabilities>\n",
        s.makeAndModel, s.uuid, s.maxWidth, s.maxHeight, resolutions);
}

// settings, port and the descriptors are set before the thread starts and only read after that, so
// they need no lock. m guards the three vectors below it.
struct Responder::Impl {
    Settings settings;
    int listenFd = -1;
    int wakeFd = -1;
    int port = 0;
    std::thread thread;

    mutable std::mutex m;
    std::vector<Request> requests;
    std::vector<Job> jobs;
    // Grows together with jobs, so both have the same length and share an index.
    std::vector<bool> delivered;  // by job id - 1

    // The thread must have been joined by now: destroying a joinable std::thread ends the program.
    // The checks for -1 let start() drop a half-built Impl.
    ~Impl() {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Waits until fd is readable; false when the responder stops first.
    bool waitReadable(int fd) const {
        // Nothing reads wakeFd, so once stop() has written to it, it stays readable. Every later
        // wait then returns false too, which ends a half-read request as well as the accept loop.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, -1);  // woken by stop()
            if (n < 0 && errno == EINTR) continue;
            // The stop signal wins even when fd is ready as well. An error or hangup on fd counts
            // as readable, and the accept or recv that follows reports it.
            if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
            return true;
        }
    }

    void run() {
        for (;;) {
            if (!waitReadable(listenFd)) return;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }

    // Reads one request and answers it; the connection then closes.
    void serve(int fd) {
        std::string in;
        std::size_t headerEnd = std::string::npos;
        char buf[16384];
        while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
            // The size is checked before each read, so the buffer can pass the limit by up to one
            // read. Giving up here closes the connection without a reply or a log entry.
            if (in.size() > kMaxHeader || !waitReadable(fd)) return;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = in.substr(0, headerEnd);
        // The last read may already have brought the start of the body.
        std::string body = in.substr(headerEnd + 4);
        const std::size_t lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        // Split at the first and the last space: "POST /eSCL/ScanJobs HTTP/1.1" gives "POST" and
        // "/eSCL/ScanJobs". With a single space both positions are equal, and the line is refused.
        const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) return reply(fd, Response{400});
        Request request{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), {}};
        if (const auto q = request.path.find('?'); q != std::string::npos) request.path.erase(q);

        std::size_t length = 0;
        // at stands on the line break before the next field, hence the + 2 below. Without header
        // fields it is npos and the loop does not run.
        std::size_t at = lineEnd;
        while (at != std::string::npos && at < head.size()) {
            const std::size_t next = head.find("\r\n", at + 2);
            std::string field = head.substr(at + 2, (next == std::string::npos ? head.size() : next) - at - 2);
            std::transform(field.begin(), field.end(), field.begin(), [](unsigned char c) { return std::tolower(c); });
            if (field.rfind("content-length:", 0) == 0) {
                unsigned v = 0;
                // 15 is the length of "content-length:".
                std::string value = field.substr(15);
                value.erase(0, value.find_first_not_of(' '));
                // Anything but a plain number up to kMaxBody gets 413, an empty value included.
                // This and the other early replies come before the log entry, so requests() does
                // not show them.
                if (!number(value, 0, kMaxBody, &v)) return reply(fd, Response{413});
                length = v;
            }
            // Only bodies with a declared length are read; chunked ones are refused.
            if (field.rfind("transfer-encoding:", 0) == 0) return reply(fd, Response{400});
            at = next;
        }
        while (body.size() < length) {
            if (!waitReadable(fd)) return;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            body.append(buf, static_cast<std::size_t>(n));
        }
        // Drops bytes past the declared length; the loop above ensures that this never lengthens
        // the body.
        body.resize(length);
        request.body = body;
        {
            // Logged before the reply goes out, so a test that has its response finds the request
            // in requests().
            std::lock_guard<std::mutex> lock(m);
            requests.push_back(request);
        }
        reply(fd, answer(request));
    }

    Response answer(const Request& r) {
        const std::string& root = settings.root;
        if (r.path.rfind(root + "/", 0) != 0) return Response{404};
        const std::string rest = r.path.substr(root.size() + 1);
        if (rest == "ScannerCapabilities" && r.method == "GET")
            return Response{200, "text/xml", capabilities(settings)};
        if (rest == "ScannerStatus" && r.method == "GET") {
            return Response{200, "text/xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scan:ScannerStatus "
                            "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                            "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.63</pwg:Version>"
                            "<pwg:State>Idle</pwg:State></scan:ScannerStatus>\n"};
        }
        if (rest == "ScanJobs" && r.method == "POST") return createJob(r.body);
        const std::string prefix = "ScanJobs/";
        if (rest.rfind(prefix, 0) != 0) return Response{404};
        std::string id = rest.substr(prefix.size());
        // 13 is the length of "/NextDocument"; "1/NextDocument" leaves the id "1". Any other
        // trailing path stays in id and fails number() with 404.
        const bool next = id.size() > 13 && id.compare(id.size() - 13, 13, "/NextDocument") == 0;
        if (next) id.erase(id.size() - 13);
        unsigned n = 0;
        if (!number(id, 1, 1000000, &n)) return Response{404};
        Job job;
        {
            std::lock_guard<std::mutex> lock(m);
            if (n > jobs.size()) return Response{404};
            // Copied, so that the page is drawn without holding the lock.
            job = jobs[n - 1];
            if (next && r.method == "GET") {
                // One page per job: later requests find no more documents.
                if (delivered[n - 1]) return Response{404};
                // Marked under the same lock as the check and before the page is drawn, so a job
                // gets one attempt even if encoding fails.
                delivered[n - 1] = true;
            }
        }
        if (next && r.method == "GET") return page(job, n);
        // The job's record stays: jobs() still lists it and the ids of other jobs do not shift.
        if (!next && r.method == "DELETE") return Response{200};
        return Response{405};
    }

    Response createJob(const std::string& body) {
        Job job;
        if (!parseScanSettings(body, &job)) return Response{409};
        const bool known = std::find(settings.resolutions.begin(), settings.resolutions.end(), job.xResolution) !=
                           settings.resolutions.end();
        // Sizes are compared in 1/300 inch, the unit of both the job and the glass.
        if (!known || job.width > settings.maxWidth || job.height > settings.maxHeight) return Response{409};
        std::size_t id;
        {
            std::lock_guard<std::mutex> lock(m);
            jobs.push_back(job);
            delivered.push_back(false);
            // The size after the insertion is the id, so the first job is 1 and answer() finds it
            // at n - 1.
            id = jobs.size();
        }
        Response r{201};
        // Uses the port actually bound, which start() has read back. The id comes back in the path
        // of NextDocument and DELETE.
        r.location = fmt::format("http://127.0.0.1:{}{}/ScanJobs/{}", port, settings.root, id);
        return r;
    }

    Response page(const Job& job, unsigned id) {
        const std::uint32_t w = job.pixelWidth(), h = job.pixelHeight();
        const std::uint32_t channels = job.colour ? 3 : 1;
        if (std::uint64_t(w) * h * channels > kMaxPageBytes) return Response{409};
        // The name depends only on the job id, so responders running at the same time need work
        // folders of their own.
        const fs::path file = settings.workFolder / fmt::format("escl-page-{}.jpg", id);
        imaging::EncodeOptions options;
        options.format = imaging::Format::Jpeg;
        options.width = w;
        options.height = h;
        options.input = job.colour ? imaging::kRgb24 : imaging::kGrey8;
        // JPEG is lossy: decoded pixels can differ slightly from patternPixel(), so compare them
        // with a tolerance.
        options.jpegQuality = 95;
        options.resolution = imaging::Resolution{true, double(job.xResolution), double(job.yResolution)};
        imaging::Encoder encoder;
        if (!encoder.Open(file, options)) return Response{500};
        // One row is reused for the whole page, so memory for the raw pixels does not grow with
        // the height.
        std::vector<std::uint8_t> row(std::size_t(w) * channels);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t rgb[3];
                patternPixel(x, y, w, h, rgb);
                if (job.colour) {
                    std::copy(rgb, rgb + 3, row.begin() + std::ptrdiff_t(x) * 3);
                } else {
                    // Integer division rounds down: red 255, green 0 and blue 128 give 383 / 3 =
                    // 127.
                    row[x] = static_cast<std::uint8_t>((rgb[0] + rgb[1] + rgb[2]) / 3);
                }
            }
            if (!encoder.WriteRows(row.data(), 1)) return Response{500};
        }
        if (!encoder.Finish()) return Response{500};
        std::ifstream stream(file, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        std::error_code ec;
        // With an error code remove() does not throw for a file it cannot delete, and the page is
        // sent all the same.
        fs::remove(file, ec);
        return Response{200, "image/jpeg", std::move(bytes)};
    }

    void reply(int fd, const Response& r) const {
        std::string out =
            fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n", r.code,
                        reasonOf(r.code), r.type, r.body.size());
        if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
        out += "\r\n";
        out += r.body;
        // Ends the sending side once everything is handed over; run() then closes the descriptor.
        if (sendAll(fd, out)) ::shutdown(fd, SHUT_WR);
    }
};

std::unique_ptr<Responder> Responder::start(Settings settings, int port, std::string* why) {
    auto impl = std::make_unique<Impl>();
    impl->settings = std::move(settings);
    if (impl->settings.workFolder.empty()) impl->settings.workFolder = fs::temp_directory_path();
    auto fail = [&](const char* what) -> std::unique_ptr<Responder> {
        // Reads errno, so it must run directly after the failed call. Returning null destroys
        // impl, which closes whatever was opened.
        if (why != nullptr) *why = fmt::format("{}: {}", what, std::strerror(errno));
        return nullptr;
    };
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->wakeFd < 0) return fail("eventfd");
    impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listenFd < 0) return fail("socket");
    // SO_REUSEADDR lets a restart bind the same port while old connections are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind");
    if (::listen(impl->listenFd, 16) != 0) return fail("listen");
    // With port 0 the system chooses the port at bind, and only getsockname() tells which.
    socklen_t len = sizeof a;
    ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    impl->port = ntohs(a.sin_port);
    // The thread keeps a plain pointer. It stays valid when impl moves into the Responder, since
    // the object itself does not move, and the destructor joins the thread before freeing it.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() { stop(); }

void Responder::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (!impl_->thread.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(impl_->wakeFd, &one, sizeof one);
    // After the join the lists no longer change, and port(), requests() and jobs() can still be
    // called.
    impl_->thread.join();
}

int Responder::port() const { return impl_->port; }

std::vector<Request> Responder::requests() const {
    // Returns a copy made under the lock, so the caller can go through it while the server keeps
    // logging.
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->requests;
}

std::vector<Job> Responder::jobs() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->jobs;
}

}  // namespace escl
