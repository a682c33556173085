// A searchable single-page PDF of one 300-dpi A4 text page scanned as JPEG: a
// searchable 4325 save-module job against ocrmypdf run as a child process on
// the same file in the same folder (one job, no optimisation), both on one
// OpenMP thread. Outside the timing, pdftotext must give the same set of words
// for both documents. Target: our time / ocrmypdf's time <= 0.8.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "pdf_bench_support.h"
#include "support/hessom_fixtures.h"

namespace {

namespace fs = std::filesystem;
using pdfbench::Quote;

constexpr std::int32_t kWidth = 2480, kHeight = 3508;
constexpr double kTarget = 0.8;

const fs::path& Folder() {
    static const fs::path folder = pdfbench::MakeFolder("/tmp/searchable-page-bench-XXXXXX");
    return folder;
}

// A page of text lines in the built-in font: words from a small vocabulary
// in a fixed shuffled order.
const fs::path& Page() {
    static const fs::path page = [] {
        static const char* const kWords[] = {
            "ACCOUNT", "BALANCE", "CLIENT",  "DELIVERY", "ESTIMATE", "FREIGHT", "GARDEN",  "HARBOUR",
            "INVOICE", "JOURNEY", "KETTLE",  "LANTERN",  "MEADOW",   "NOTICE",  "ORCHARD", "PARCEL",
            "QUARTER", "RECEIPT", "SUMMARY", "TRAVEL",   "UTILITY",  "VOLUME",  "WINDOW",  "YELLOW",
            "ANCHOR",  "BRIDGE",  "CANDLE",  "DOLPHIN",  "ENGINE",   "FOREST",  "GLACIER", "HELMET"};
        constexpr std::size_t kCount = sizeof kWords / sizeof kWords[0];
        std::vector<std::string> lines;
        std::uint32_t seed = 12345;
        for (int line = 0; line < 60; ++line) {
            std::string text;
            for (int w = 0; w < 5; ++w) {
                seed = seed * 1103515245u + 12345u;
                text += std::string(w == 0 ? "" : " ") + kWords[(seed >> 16) % kCount];
            }
            lines.push_back(text);
        }
        hessom::OwnedImage pixels = hessom::test::TextPage(PATIMG_TYPE_GRAY, kWidth, kHeight, 300, lines);
        const fs::path path = Folder() / "page.jpg";
        hessom::test::WriteJpeg(pixels.image, path, {false, 1, 300, 300, 85});
        return path;
    }();
    return page;
}

fs::path Ours() { return Folder() / "ours.pdf"; }
fs::path Reference() { return Folder() / "ocrmypdf.pdf"; }

void SaveModule(benchmark::State& state) {
    if (!fs::exists(Page())) {
        state.SkipWithError("the page file was not written");
        return;
    }
    fs::create_directories(Folder() / "work");
    const SM_ImageProperty_Struct property{kWidth, kHeight, 8, 1, 300.0, 300.0};
    for (auto _ : state) {
        fs::remove(Ours());
        if (!pdfbench::SaveModuleJob({Page()}, property, Ours(), 4325, true, Folder() / "work")) {
            state.SkipWithError("the save module's job failed");
            return;
        }
    }
}
BENCHMARK(SaveModule)->Unit(benchmark::kMillisecond)->UseRealTime();

void Ocrmypdf(benchmark::State& state) {
    if (!pdfbench::HasProgram("ocrmypdf")) {
        state.SkipWithError("ocrmypdf is not installed (make bench installs it)");
        return;
    }
    const std::string command = "ocrmypdf --output-type pdf --optimize 0 --jobs 1 " + Quote(Page()) + " " +
                                Quote(Reference());
    for (auto _ : state) {
        if (pdfbench::Run(command) != 0) {
            state.SkipWithError("ocrmypdf failed");
            return;
        }
    }
}
BENCHMARK(Ocrmypdf)->Unit(benchmark::kMillisecond)->UseRealTime();

std::set<std::string> WordSet(const fs::path& pdf) {
    const std::vector<std::string> words = pdfbench::Words(pdf);
    return std::set<std::string>(words.begin(), words.end());
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, double> times = pdfbench::RunBenchmarks(&argc, argv);
    bool ok = true;
    if (fs::exists(Ours()) && fs::exists(Reference())) {
        const std::set<std::string> ours = WordSet(Ours()), reference = WordSet(Reference());
        std::vector<std::string> onlyOurs, onlyReference;
        std::set_difference(ours.begin(), ours.end(), reference.begin(), reference.end(), std::back_inserter(onlyOurs));
        std::set_difference(reference.begin(), reference.end(), ours.begin(), ours.end(),
                            std::back_inserter(onlyReference));
        std::printf("words: %zu distinct in ours, %zu in ocrmypdf's; %zu only in ours, %zu only in ocrmypdf's\n",
                    ours.size(), reference.size(), onlyOurs.size(), onlyReference.size());
        for (const std::string& w : onlyOurs) std::printf("  only ours: %s\n", w.c_str());
        for (const std::string& w : onlyReference) std::printf("  only ocrmypdf's: %s\n", w.c_str());
        if (ours.empty() || !onlyOurs.empty() || !onlyReference.empty()) ok = false;
    }
    ok = pdfbench::WithinTarget(times, "SaveModule/real_time", "Ocrmypdf/real_time", "ocrmypdf", kTarget) && ok;
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return ok ? 0 : 1;
}
