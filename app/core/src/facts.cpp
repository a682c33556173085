// System facts and device registration.
#include "core/facts.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/interface.h"
#include "core/launch.h"
#include "core/model_bridge.h"
#include "core/strings.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "hessom/ocr_version.h"

#ifndef ORB_VERSION
#define ORB_VERSION "0"
#endif

namespace fs = std::filesystem;

namespace core {

// Packs up to four dotted parts into one byte apiece, first part highest, so packed versions
// compare as numbers. "5.3.1" gives 0x05030100: the missing fourth part counts as 0, and a fifth
// would be ignored.
uint32_t PackVersion(const std::string& dotted) {
    uint32_t packed = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        unsigned long n = 0;
        if (pos < dotted.size()) {
            const char* begin = dotted.c_str() + pos;
            char* end = nullptr;
            n = std::strtoul(begin, &end, 10);
            // A part that does not start with a number counts as 0, while trailing text is
            // skipped: "5.x.2rc" gives 0x05000200.
            if (end == begin) n = 0;
            const std::size_t dot = dotted.find('.', pos);
            pos = dot == std::string::npos ? dotted.size() : dot + 1;
        }
        // Clamping keeps a large part out of its neighbour's byte: "5.300" gives 0x05FF0000.
        packed |= uint32_t(n > 255 ? 255 : n) << (24 - 8 * part);
    }
    return packed;
}

uint32_t OcrEngineVersion() {
    const std::string v = hessom::ocrEngineVersion();
    return v.empty() ? 0 : PackVersion(v);
}

namespace {

std::string preferencesFolderCreated() {
    const fs::path folder = foundation::Paths::preferencesFolder();
    std::error_code ec;
    // A failure is dropped here and the path is returned anyway, so the result does not prove that
    // the folder exists.
    fs::create_directories(folder, ec);
    return folder.string();
}

bool manualPresent(int uicid, const std::string& model) {
    // The value 5050 settles the answer before the disk is looked at; otherwise the manual counts
    // as present if its plist can be read and holds a dictionary at the top.
    if (m_UIControll.GetValue(uicid, 0x10018) == 5050) return true;
    const std::optional<std::string> name = GetManualName(model);
    if (!name) return false;
    const fs::path file =
        foundation::Paths::installerVessaFolder() / "Zuv Manual" / ("RegisterHelpBook_" + *name + ".plist");
    const auto reg = foundation::plist::readFile(file);
    return reg && reg->asDictionary() != nullptr;
}

}  // namespace

void CInterface::InitializeOSInfomation(int uicid) {
    m_UIControll.SetString(uicid, 0x20007, preferencesFolderCreated());
    m_UIControll.SetString(uicid, 0x20002, foundation::Paths::resourcesFolder().string());

    const fs::path data = foundation::Paths::tessdataFolder();
    const uint32_t version = OcrEngineVersion();
    for (const OcrLanguageRow& row : kOcrLanguageRows) {
        std::error_code ec;
        const bool present = fs::is_regular_file(data / (std::string(row.language) + ".traineddata"), ec);
        m_UIControll.SetValue(uicid, int(row.installedUiid), present ? kInstalled : kNotInstalled);
        // A language without its data file gets version 0; the others share the one engine
        // version.
        m_UIControll.SetValue(uicid, int(row.versionUiid), present ? int(version) : 0);
    }

    m_UIControll.SetValue(uicid, 0x10001, GetLengthUnit());
    // The application's number in its strings, read as C reads numbers.
    const std::string number = Text(uicid, 9137);
    // Base 0 takes the radix from the prefix: "0x10" gives 16, "010" gives 8, and text with no
    // number gives 0.
    m_UIControll.SetValue(uicid, 0x10006, int(std::strtol(number.c_str(), nullptr, 0)));
    m_UIControll.SetValue(uicid, 0x10009, IsLetter() ? 4671 : 4670);
    m_UIControll.SetValue(uicid, 0x10020, GetDestCountry());
    m_UIControll.SetString(uicid, 0xa000f, ORB_VERSION);
}

void CInterface::InitializeOSInfomation2(int uicid) {
    // IsDirectory accepts absolute paths alone, so an empty, relative or missing folder is
    // replaced by the work folder.
    if (!IsDirectory(m_UIControll.GetString(uicid, 0xa0009))) {
        const fs::path work = foundation::Paths::workFolder();
        m_UIControll.SetString(uicid, 0xa0009, work.string());
    }
    // A negative value is replaced by the length unit that InitializeOSInfomation stored under
    // 0x10001, so that method has to run first.
    if (m_UIControll.GetValue(uicid, 0x50000) < 0)
        m_UIControll.SetValue(uicid, 0x50000, m_UIControll.GetValue(uicid, 0x10001));
}

bool CInterface::SetDevice(int uicid, const std::string& name, int slot) {
    const std::string table = GetDrumletPath(name, true);
    // Checked before the first write, so a device without its table file leaves the slot's values
    // as they were.
    if (!IsFile(table)) return false;
    // The slot is added to a base id per property: slot 2 puts the name under 0x2000003 and the
    // table path under 0x2030003.
    m_UIControll.SetString(uicid, 0x2000001 + slot, name);
    m_UIControll.SetString(uicid, 0x2020001 + slot, GetDrumletPath(name, false));
    m_UIControll.SetString(uicid, 0x2030001 + slot, table);
    m_UIControll.SetString(uicid, 0x2010001 + slot, preferencesFolderCreated());
    m_UIControll.SetValue(uicid, 0x1040001 + slot, manualPresent(uicid, name) ? kManualPresent : kManualAbsent);
    m_UIControll.SetValue(uicid, 0x1050001 + slot, IsNetworkDevice(name) ? kConnectionNetwork : kConnectionUSB);
    return true;
}

}  // namespace core
