/*
 * Fixes the order and keys of the records in each kind of settings file, with writing and reading
 * kept side by side so the two stay in step. AccessSettingsFile picks the layout for a kind, and
 * the mode of the UC_Dat passed in decides the direction. Page lists are stored as a count
 * followed by that many pairs of id and content. Reading fills the caller's maps as it goes, so a
 * throw midway can leave them partly updated.
 */
#include "Class/UC_Layouts.h"

#include "Header/uc_codes.h"
#include "orb_ids.h"

namespace fennick {

namespace {

template <typename Map, typename Make>
typename Map::mapped_type::element_type& Slot(Map& map, int32_t id, Make make) {
    // Indexing inserts a null pointer for a new id, which is filled before use. An existing object
    // is kept and read into, so a page id that occurs twice ends up in one object.
    auto& slot = map[id];
    if (!slot) {
        slot = make();
    }
    return *slot;
}

}  // namespace

void AccessVersionLayout(UC_Dat& dat, uint32_t& version) { dat.IntAccess(0, version); }

void AccessCommonLayout(UC_Dat& dat, UC_UIIDInfo& main, PageMap& pages, std::string& lastName) {
    // Comes before the mode check because this part leads the file in both directions.
    main.AccessUCUIIDInfo(&dat, 1);
    if (dat.GetFileMode() == FILE_MODE_WRITE) {
        // Without the settings page the count says so and the page is left out.
        auto it = pages.find(ids::page::kGeneral);
        if (it != pages.end() && it->second) {
            dat.IntWrite(1, 1);
            dat.IntWrite(2, static_cast<uint32_t>(ids::page::kGeneral));
            it->second->AccessUCControl(&dat);
        } else {
            dat.IntWrite(1, 0);
        }
        dat.StrWrite(0x70000, lastName);
        return;
    }
    uint32_t count = 0;
    dat.IntRead(1, count);
    // Only 0 and 1 are valid; with 0 the reader goes straight on to the name and leaves pages
    // alone.
    if (count == 1) {
        uint32_t pageId = 0;
        dat.IntRead(2, pageId);
        // The common file keeps the settings page and nothing else.
        if (pageId != static_cast<uint32_t>(ids::page::kGeneral)) {
            Throw(kErrRecordLayout);
        }
        Slot(pages, static_cast<int32_t>(pageId), [] { return std::make_unique<UC_Control>(); }).AccessUCControl(&dat);
    } else if (count != 0) {
        Throw(kErrRecordLayout);
    }
    // Read into a local so that a zero length keeps lastName. StrWrite stores an empty name with
    // length 1, so that one does clear it.
    std::string name;
    uint32_t length = 0;
    dat.StrRead(0x70000, name, length);
    if (length != 0) {
        lastName = std::move(name);
    }
}

void AccessDeviceLayout(UC_Dat& dat, StoreMap& stores, PageMap& pages) {
    if (dat.GetFileMode() == FILE_MODE_WRITE) {
        dat.IntWrite(0x10000, static_cast<uint32_t>(stores.size()));
        for (auto& [pageId, store] : stores) {
            dat.IntWrite(0x10001, static_cast<uint32_t>(pageId));
            store->AccessUCUIIDInfo(&dat, 0);
        }
        // The count precedes the entries, so it is worked out first, with the same test as the
        // loop below: kGeneral and two other pages give 2. If the tests differed, the reader would
        // stop early or look for entries that are not there.
        uint32_t count = 0;
        for (const auto& entry : pages) {
            count += entry.first != ids::page::kGeneral ? 1 : 0;
        }
        dat.IntWrite(0x40000, count);
        for (auto& [pageId, controls] : pages) {
            if (pageId != ids::page::kGeneral) {
                dat.IntWrite(0x40001, static_cast<uint32_t>(pageId));
                controls->AccessUCControl(&dat);
            }
        }
        return;
    }
    uint32_t storeCount = 0;
    dat.IntRead(0x10000, storeCount);
    // Stores already in the map but not named in the file are not removed.
    for (uint32_t i = 0; i < storeCount; ++i) {
        uint32_t pageId = 0;
        dat.IntRead(0x10001, pageId);
        Slot(stores, static_cast<int32_t>(pageId), [] {
            return std::make_unique<UC_UIIDInfo>();
        }).AccessUCUIIDInfo(&dat, 0);
    }
    uint32_t count = 0;
    dat.IntRead(0x40000, count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t pageId = 0;
        dat.IntRead(0x40001, pageId);
        // The settings page lives in the common file only.
        if (pageId == static_cast<uint32_t>(ids::page::kGeneral)) {
            Throw(kErrRecordLayout);
        }
        Slot(pages, static_cast<int32_t>(pageId), [] { return std::make_unique<UC_Control>(); }).AccessUCControl(&dat);
    }
}

// Uses the device file's page keys, but kGeneral is neither left out on writing nor refused on
// reading.
void AccessSavedPagesLayout(UC_Dat& dat, PageMap& pages) {
    if (dat.GetFileMode() == FILE_MODE_WRITE) {
        dat.IntWrite(0x40000, static_cast<uint32_t>(pages.size()));
        for (auto& [pageId, controls] : pages) {
            dat.IntWrite(0x40001, static_cast<uint32_t>(pageId));
            controls->AccessUCControl(&dat);
        }
        return;
    }
    uint32_t count = 0;
    dat.IntRead(0x40000, count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t pageId = 0;
        dat.IntRead(0x40001, pageId);
        Slot(pages, static_cast<int32_t>(pageId), [] { return std::make_unique<UC_Control>(); }).AccessUCControl(&dat);
    }
}

void AccessSettingsFile(UC_Dat& dat, SettingsFileKind kind, SettingsFileContent& content) {
    switch (kind) {
        case SettingsFileKind::Version:
            AccessVersionLayout(dat, content.version);
            break;
        case SettingsFileKind::Common:
            AccessCommonLayout(dat, content.main, content.pages, content.lastName);
            break;
        case SettingsFileKind::Device:
            AccessDeviceLayout(dat, content.stores, content.pages);
            break;
        case SettingsFileKind::SavedPages:
            AccessSavedPagesLayout(dat, content.pages);
            break;
    }
}

bool SettingsFileKindOfName(const std::string& fileName, SettingsFileKind* kind) {
    static const std::pair<const char*, SettingsFileKind> kNames[] = {
        {"UIVER", SettingsFileKind::Version},
        {"UICOM", SettingsFileKind::Common},
        {"UIDEV", SettingsFileKind::Device},
        {"UIVSP", SettingsFileKind::SavedPages},
    };
    for (const auto& [prefix, k] : kNames) {
        // Searching back from position 0 can match only at the very start, so "UIDEV1" is a device
        // file and "xUIDEV" is not. Without a match, *kind is left untouched.
        if (fileName.rfind(prefix, 0) == 0) {
            *kind = k;
            return true;
        }
    }
    return false;
}

}  // namespace fennick
