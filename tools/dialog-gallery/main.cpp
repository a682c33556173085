// dialog-gallery --out DIR [--scale F] [--font-scale F] [--only TEXT]
//
// Shows every window of the application offscreen on the settings model's
// production tables (the simulated scanners registered), with fixed sample
// data, in a fresh HOME and XDG folders; checks each and writes it to
// DIR/<id>[-variant]@<scale>x.png with DIR/index.json listing every picture
// and its problems. Exits 1 when a window could not be built or broke a
// check, 2 on bad usage.
#include <QApplication>
#include <QFile>
#include <QFont>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QWidget>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checks.h"
#include "core/interface.h"
#include "core/messages.h"
#include "core/model_bridge.h"
#include "dialogs/dlg_main_port.h"
#include "fakes.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "gallery.h"
#include "settingsui/core_services.h"
#include "settingsui/images.h"
#include "settingsui/metrics.h"
#include "settingsui_test/geometry_checks.h"
#include "uitest/qt_app.h"

namespace fs = std::filesystem;

namespace gallery {

namespace {

std::vector<Group>& registry() {
    static std::vector<Group> groups;
    return groups;
}

}  // namespace

Registration::Registration(const char* key, Windows windows) { registry().push_back({key, std::move(windows)}); }

std::vector<Group> Groups() {
    std::vector<Group> g = registry();
    std::sort(g.begin(), g.end(), [](const Group& a, const Group& b) { return a.key < b.key; });
    return g;
}

namespace {

struct Options {
    std::string out;
    double scale = 1;
    double fontScale = 1;
    std::string only;
};

// The largest window a dialog may be at scale 1, in logical pixels.
constexpr int kMaxWidth = 1024;
constexpr int kMaxHeight = 700;
// The screen the windows are shown on, in logical pixels: a desktop's.
constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1200;
// The least room around a window's controls and between texts.
constexpr int kMargin = 8;
constexpr int kTextGap = 8;
// Qt's PNG quality: 80 is zlib's level 1.
constexpr int kPngQuality = 80;

// Scanners as the device layer lists them: the simulated ones, and two
// network models (network scanners carry " Network" after the model).
struct Device {
    const char* model;
    int cr, push;
    bool feeder, duplex, network;
};
constexpr Device kDevices[] = {
    {"Vessa ZA210", 1, 0, false, false, false},
    {"Vessa DS530", 1, 0, true, true, false},
    {"Vessa NW40 Network", 0, 124, true, false, true},
    {"Vessa ZA540 Network", 1, 124, true, true, true},
};

void WriteDeviceList() {
    foundation::Value::Array entries;
    for (const Device& d : kDevices) {
        foundation::Value caps;
        caps.set("cr", d.cr);
        caps.set("push", d.push);
        caps.set("name", std::string(d.model));
        caps.set("transportType", d.network ? "ICTransportTypeTCPIP" : "ICTransportTypeUSB");
        if (d.feeder) caps.set("supportsDuplexScanning", d.duplex);
        foundation::Value entry;
        entry.set("modelName", std::string(d.model));
        entry.set("capabilities", caps);
        entries.push_back(entry);
    }
    const fs::path list = foundation::Paths::userLibraryPath("Preferences/Vessa/Orbellina/KelvConnectDevicesV3.plist");
    fs::create_directories(list.parent_path());
    foundation::plist::writeFile(list, foundation::Value(entries));
}

// The settings model started as the application starts it, its devices
// registered in the order of the list.
bool StartModel(int token) {
    WriteDeviceList();
    core::m_UIControll.LoadModule();
    if (!core::m_UIControll.Initialize(token)) return false;
    core::CInterface::InitializeOSInfomation(token);
    core::m_UIControll.Update(token, 0);
    for (int count : {0x200FFFF, 0x201FFFF, 0x202FFFF, 0x203FFFF, 0x104FFFF, 0x105FFFF})
        core::m_UIControll.SetValue(token, count, 0);
    int slot = 0;
    for (const Device& d : kDevices)
        if (core::CInterface::SetDevice(token, d.model, slot)) ++slot;
    if (slot == 0) return false;
    core::m_UIControll.Update(token, 1);
    core::CInterface::InitializeOSInfomation2(token);
    return true;
}

// A fresh home: every folder the application reads or writes lies below it.
fs::path FreshHome() {
    std::string pattern = (fs::temp_directory_path() / "dialog-gallery-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    const fs::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    for (const auto& [variable, folder] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                                           {"XDG_DATA_HOME", ".local/share"},
                                           {"XDG_CACHE_HOME", ".cache"},
                                           {"XDG_STATE_HOME", ".local/state"},
                                           {"XDG_RUNTIME_DIR", "run"}}) {
        fs::create_directories(home / folder);
        ::setenv(variable, (home / folder).c_str(), 1);
    }
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    return home;
}

std::string ScaleText(double scale) {
    QString s = QString::number(scale, 'g', 3);
    return s.toStdString();
}

class GallerySession final : public Session {
  public:
    GallerySession(Setup setup, Options options) : setup_(std::move(setup)), options_(std::move(options)) {}

    const Setup& setup() const override { return setup_; }

    void shoot(const std::string& name, QWidget* window, settingsui::CUIItems* rows) override {
        uitest::pump();
        std::vector<std::string> problems;
        auto add = [&problems](const std::vector<std::string>& found) {
            problems.insert(problems.end(), found.begin(), found.end());
        };
        add(settingsui_test::OutsideParent(window));
        add(settingsui_test::Overlaps(window));
        add(settingsui_test::ClippedCaptions(window));
        add(settingsui_test::CrowdedTexts(window, kTextGap));
        add(settingsui_test::OffBaseline(window));
        // Preferences and stitching keep their lists and tools flush to the edge.
        if (window->property("orbDlgMain").toBool()) add(settingsui_test::MarginProblems(window, kMargin));
        add(IconlessRows(window));
        add(TabMisses(window));
        add(DefaultButtonProblems(window));
        add(OnlyButtons(window));
        if (window->windowTitle().trimmed().isEmpty()) problems.push_back("the window has no title");
        add(CutTexts(window));
        if (rows) add(RowProblems(*rows));
        if (setup_.fontScale == 1) add(TooLarge(window, kMaxWidth, kMaxHeight));
        const QPixmap picture = window->grab();
        if (IsBlank(picture.toImage())) problems.push_back("the window is empty");
        const std::string file = name + "@" + ScaleText(setup_.scale) + "x.png";
        // The fastest compression: the pictures are read by people and by the checks, not kept small.
        if (!picture.save(QString::fromStdString((fs::path(options_.out) / file).string()), "PNG", kPngQuality))
            problems.push_back("the picture could not be written");
        QJsonObject entry;
        entry["name"] = QString::fromStdString(name);
        entry["file"] = QString::fromStdString(file);
        entry["title"] = window->windowTitle();
        entry["width"] = window->width();
        entry["height"] = window->height();
        QJsonArray list;
        for (const std::string& p : problems) list.append(QString::fromStdString(p));
        entry["problems"] = list;
        index_.append(entry);
        report(name, problems);
    }

    void fail(const std::string& name, const std::string& problem) override {
        QJsonObject entry;
        entry["name"] = QString::fromStdString(name);
        entry["problems"] = QJsonArray{QString::fromStdString(problem)};
        index_.append(entry);
        report(name, {problem});
    }

    bool wanted(const std::string& key) const {
        return options_.only.empty() || key.find(options_.only) != std::string::npos;
    }

    bool writeIndex() const {
        QJsonObject root;
        root["scale"] = setup_.scale;
        root["fontScale"] = setup_.fontScale;
        root["windows"] = index_;
        QFile f(QString::fromStdString((fs::path(options_.out) / "index.json").string()));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        return f.write(QJsonDocument(root).toJson()) > 0;
    }

    int failures() const { return failures_; }
    int shown() const { return int(index_.size()); }

  private:
    void report(const std::string& name, const std::vector<std::string>& problems) {
        if (problems.empty()) {
            std::printf("ok   %s\n", name.c_str());
            return;
        }
        ++failures_;
        std::printf("FAIL %s\n", name.c_str());
        for (const std::string& p : problems) std::printf("     %s\n", p.c_str());
    }

    Setup setup_;
    Options options_;
    QJsonArray index_;
    int failures_ = 0;
};

// No person answers in the gallery: a message box is printed and answered
// with its first button (closing the save dialog asks to discard its pages).
class AnsweringMessages final : public core::MessageBoxHost {
  public:
    int present(const core::MessageSpec& spec, ui::Window*, const std::function<void()>&) override {
        std::printf("     message %u answered: %s\n", spec.code, spec.text.c_str());
        return 1;
    }
};

int Usage() {
    std::fprintf(stderr, "usage: dialog-gallery --out DIR [--scale F] [--font-scale F] [--only TEXT]\n");
    return 2;
}

}  // namespace

}  // namespace gallery

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gallery::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--out" && hasValue) {
            options.out = argv[++i];
        } else if (a == "--scale" && hasValue) {
            options.scale = std::atof(argv[++i]);
        } else if (a == "--font-scale" && hasValue) {
            options.fontScale = std::atof(argv[++i]);
        } else if (a == "--only" && hasValue) {
            options.only = argv[++i];
        } else {
            return gallery::Usage();
        }
    }
    if (options.out.empty() || !(options.scale >= 1 && options.scale <= 4) ||
        !(options.fontScale >= 0.5 && options.fontScale <= 4))
        return gallery::Usage();
    std::error_code ec;
    fs::create_directories(options.out, ec);
    if (!fs::is_directory(options.out)) {
        std::fprintf(stderr, "dialog-gallery: cannot make %s\n", options.out.c_str());
        return 2;
    }

    // Everything the toolkit and the application read from the environment
    // is set before either starts.
    const fs::path home = gallery::FreshHome();
    if (home.empty()) {
        std::fprintf(stderr, "dialog-gallery: no temporary home\n");
        return 2;
    }
    // A screen large enough for the largest window at the scale, so that a
    // squeezed screen is never why a window is cut.
    const fs::path screen = home / "screen.json";
    {
        std::ofstream out(screen);
        out << "{\"screens\": [{\"name\": \"gallery\", \"x\": 0, \"y\": 0, \"width\": "
            << int(std::ceil(gallery::kScreenWidth * options.scale))
            << ", \"height\": " << int(std::ceil(gallery::kScreenHeight * options.scale))
            << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96}]}\n";
    }
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screen.string()).c_str(), 1);
    ::setenv("QT_SCALE_FACTOR", gallery::ScaleText(options.scale).c_str(), 1);
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    ::unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    uitest::app();
    if (options.fontScale != 1) {
        QFont font = QApplication::font();
        font.setPointSizeF(font.pointSizeF() * options.fontScale);
        QApplication::setFont(font);
    }

    gallery::Setup setup;
    setup.uicid = core::kFirstStartToken;
    setup.scale = options.scale;
    setup.fontScale = options.fontScale;
    setup.fixtures = (home / "fixtures").string();
    fs::create_directories(setup.fixtures);
    setup.driver = std::make_shared<gallery::FakeDriver>();
    setup.network = std::make_shared<gallery::FakeNetwork>();
    if (!gallery::StartModel(setup.uicid)) {
        std::fprintf(stderr, "dialog-gallery: the settings model did not start on the production tables\n");
        return 1;
    }
    core::SetMessageBoxHost(std::make_shared<gallery::AnsweringMessages>());
    settingsui::InstallCoreServices();
    settingsui::installMetrics(nullptr);
    dialogs::DialogServices services;
    services.driver = setup.driver;
    services.network = setup.network;
    dialogs::InstallDialogWindows(services);
    workspace::setShared(std::make_shared<gallery::NoMailerWorkspace>());

    gallery::GallerySession session(setup, options);
    for (const gallery::Group& g : gallery::Groups()) {
        if (!session.wanted(g.key)) continue;
        g.windows(session);
        uitest::pump();
    }
    const bool indexed = session.writeIndex();
    dialogs::UninstallDialogWindows();
    workspace::setShared(nullptr);
    settingsui::installServices({});
    core::SetMessageBoxHost(nullptr);
    core::m_UIControll.Terminate(setup.uicid);
    fs::remove_all(home, ec);
    std::printf("%d windows, %d with problems\n", session.shown(), session.failures());
    if (!indexed) {
        std::fprintf(stderr, "dialog-gallery: index.json could not be written\n");
        return 1;
    }
    return session.failures() == 0 && session.shown() > 0 ? 0 : 1;
}
