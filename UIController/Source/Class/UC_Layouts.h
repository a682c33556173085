// The record layouts of the four settings files, each one sequence of access
// calls that writes or reads (the file's mode says which). The controller, the
// fuzz target and uicdump share them.
//
//   UIVER  int 0 = 23
//   UICOM  main store's common section; int 1 = number of common pages (0 or
//          1); with 1: int 2 = 3323 and that control page; str 0x70000 = the
//          last device name
//   UIDEV  int 0x10000 = N; N x (int 0x10001 page id, that store's device
//          section); int 0x40000 = M; M x (int 0x40001 page id, control page),
//          the common page left out
//   UIVSP  int 0x40000 = M; M x (int 0x40001 page id, control page)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Class/UC_Control.h"
#include "Class/UC_Dat.h"
#include "Class/UC_UIIDInfo.h"
#include "Interface/page_steps.h"
#include "orb_ids.h"

namespace fennick {

using StoreMap = std::map<int32_t, std::unique_ptr<UC_UIIDInfo>>;

enum class SettingsFileKind : uint8_t { Version = 0, Common = 1, Device = 2, SavedPages = 3 };

void AccessVersionLayout(UC_Dat& dat, uint32_t& version);
// Reading: a page count other than 0 or 1, or a page other than 3323, gives
// 0xECA04; the page read goes into pages (appended to one already there);
// lastName changes only when the record holds text.
void AccessCommonLayout(UC_Dat& dat, UC_UIIDInfo& main, PageMap& pages, std::string& lastName);
// Reading adds stores and pages that are missing and fills them; the common
// page 3323 in this file gives 0xECA04.
void AccessDeviceLayout(UC_Dat& dat, StoreMap& stores, PageMap& pages);
void AccessSavedPagesLayout(UC_Dat& dat, PageMap& pages);

// Everything one settings file holds, for tools and the fuzz target.
struct SettingsFileContent {
    uint32_t version = 0;
    UC_UIIDInfo main;
    StoreMap stores;
    PageMap pages;
    std::string lastName;
};
void AccessSettingsFile(UC_Dat& dat, SettingsFileKind kind, SettingsFileContent& content);
// The kind a file's name says ("UIVER...", "UICOM...", "UIDEV...", "UIVSP...");
// false for another name.
bool SettingsFileKindOfName(const std::string& fileName, SettingsFileKind* kind);

}  // namespace fennick
