// What is worth keeping of a folder a scan run wrote into when the run did
// not finish (it was killed, or its outputs could not be placed). The engine
// names the scanner's pages of a pass "<stem>_<first>__<ext>", "<stem>_<first>__ 2<ext>",
// ... and their outputs "<stem>_<n>.<ext>" from number <first> on; a
// multi-page PDF pass writes one document "<stem>_<first>.pdf" beside a mark
// "<stem>_<first>__.document" that says so.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pardew/device_facade.h"

namespace pardew {

struct KeptFile {
    std::filesystem::path path;  // in the run's folder
    std::string name;            // the name to keep it under
    bool page = false;           // a scanned page that no kept output holds
};

// The complete outputs (images and PDF documents of any name) under their
// names, and each scanned page whose output is not among them (a page not
// converted yet, or one of an unfinished document) as the page file
// "<stem>_<n>.<ext>" of the number its output would have had; in name order.
// Never a hidden file (an unfinished write), an empty placeholder, a folder,
// a link or a file of another kind; never a page whose output is kept.
PARDEW_EXPORT std::vector<KeptFile> FilesWorthKeeping(const std::filesystem::path& folder);

// The mark a multi-page PDF pass leaves beside its pages: "<page stem>.document",
// page stem "<stem>_<first>__".
PARDEW_EXPORT std::filesystem::path DocumentMark(const std::filesystem::path& pageStem);

}  // namespace pardew
