// dialog-gallery: every window of the application shown offscreen with fixed
// sample data, checked and written to PNG. Each group of windows registers
// itself once (GALLERY_WINDOWS below) in a source file of its own; the
// program shows the groups in the order of their keys.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace settingsui {
class CUIItems;
}

namespace gallery {

class FakeDriver;
class FakeNetwork;

// What every window of a run stands on.
struct Setup {
    int uicid = 0;         // the settings model's context (a start token)
    double scale = 1;      // device pixel ratio
    double fontScale = 1;  // the system font's size against the default
    std::string fixtures;  // a folder for sample files
    std::shared_ptr<FakeDriver> driver;
    std::shared_ptr<FakeNetwork> network;
};

class Session {
  public:
    virtual ~Session() = default;
    virtual const Setup& setup() const = 0;
    // Checks the shown window (and the rows of its control list, when given),
    // writes it as "<name>@<scale>x.png" and lists it in the index.
    virtual void shoot(const std::string& name, QWidget* window, settingsui::CUIItems* rows = nullptr) = 0;
    // A window that could not be built or shown.
    virtual void fail(const std::string& name, const std::string& problem) = 0;
};

using Windows = std::function<void(Session&)>;

struct Registration {
    Registration(const char* key, Windows windows);
};

struct Group {
    std::string key;
    Windows windows;
};
std::vector<Group> Groups();

}  // namespace gallery

#define GALLERY_CAT2(a, b) a##b
#define GALLERY_CAT(a, b) GALLERY_CAT2(a, b)
// GALLERY_WINDOWS("30-stitch", [](gallery::Session& s) { ... });
#define GALLERY_WINDOWS(key, fn) static const gallery::Registration GALLERY_CAT(galleryRegistration, __LINE__)(key, fn)
