// A small eSCL scanner on loopback (127.0.0.1), enough for sane-airscan to
// open it and scan flatbed pages: it answers ScannerCapabilities and
// ScannerStatus, creates a job for each ScanJobs request, hands out one JPEG
// page per job at NextDocument (404 after it) and deletes jobs. The page is a
// pattern drawn at the resolution, size and colour mode the job asked for, so
// that a test knows every pixel it should get. One request per connection;
// every request is logged in arrival order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace escl {

struct Settings {
    std::string makeAndModel = "Vessa Lab One";
    std::string uuid = "4509a320-00a0-008f-00b6-002507510eca";
    std::string root = "/eSCL";  // the resource path, as "rs" announces it without the slash
    std::vector<unsigned> resolutions{75, 150, 300};
    // The glass in 1/300 inch (A4 and a little).
    unsigned maxWidth = 2550;
    unsigned maxHeight = 3508;
    // Where the pages are encoded before they are sent.
    std::filesystem::path workFolder;
};

struct Request {
    std::string method;
    std::string path;
    std::string body;
};

// What a ScanJobs request asked for, and the page it gets.
struct Job {
    unsigned xResolution = 0;
    unsigned yResolution = 0;
    unsigned width = 0;   // 1/300 inch
    unsigned height = 0;  // 1/300 inch
    bool colour = true;   // RGB24; false: Grayscale8
    std::uint32_t pixelWidth() const { return width * xResolution / 300; }
    std::uint32_t pixelHeight() const { return height * yResolution / 300; }
};

// The pattern of every page: red rises from left to right, green from top to
// bottom, blue is 128; grey pages take (r + g + b) / 3.
void patternPixel(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height, std::uint8_t rgb[3]);

// Reads a ScanSettings document; false when a size or resolution is missing
// or out of range.
bool parseScanSettings(const std::string& xml, Job* job);

class Responder {
  public:
    // Listens on 127.0.0.1 at port (0: a free one); null with *why on failure.
    static std::unique_ptr<Responder> start(Settings settings, int port = 0, std::string* why = nullptr);
    ~Responder();  // stop()
    void stop();
    int port() const;
    std::vector<Request> requests() const;
    std::vector<Job> jobs() const;

    // The capabilities document served.
    static std::string capabilities(const Settings& settings);

  private:
    struct Impl;
    explicit Responder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace escl
