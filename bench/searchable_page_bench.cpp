// Searchable PDFs of 300-dpi A4 text pages scanned as JPEG, against ocrmypdf
// run as a child process on the same pages in the same folder (no
// optimisation), each recogniser on one OpenMP thread:
// - one page: a searchable 4325 save-module job against ocrmypdf --jobs 1;
// - ten pages: a searchable 4326 job (pages recognised side by side on the
//   cores the process may use) against ocrmypdf at its own parallelism, on a
//   PDF of the same ten JPEGs made by img2pdf.
// Outside the timing, pdftotext must give the same set of words for both
// documents of each pair. Target for each: our time / ocrmypdf's <= 0.8. The
// ten-page pair runs under make bench (ORB_BENCH_STRICT) only.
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
constexpr int kDocumentPages = 10;

const fs::path& Folder() {
    static const fs::path folder = pdfbench::MakeFolder("/tmp/searchable-page-bench-XXXXXX");
    return folder;
}

// A page of text lines in the built-in font: words from a small vocabulary
// in a fixed shuffled order, another order for each page.
fs::path WritePage(int index) {
    static const char* const kWords[] = {"ACCOUNT", "BALANCE", "CLIENT",  "DELIVERY", "ESTIMATE", "FREIGHT", "GARDEN",
                                         "HARBOUR", "INVOICE", "JOURNEY", "KETTLE",   "LANTERN",  "MEADOW",  "NOTICE",
                                         "ORCHARD", "PARCEL",  "QUARTER", "RECEIPT",  "SUMMARY",  "TRAVEL",  "UTILITY",
                                         "VOLUME",  "WINDOW",  "YELLOW",  "ANCHOR",   "BRIDGE",   "CANDLE",  "DOLPHIN",
                                         "ENGINE",  "FOREST",  "GLACIER", "HELMET"};
    constexpr std::size_t kCount = sizeof kWords / sizeof kWords[0];
    std::vector<std::string> lines;
    std::uint32_t seed = 12345 + 7919 * static_cast<std::uint32_t>(index);
    for (int line = 0; line < 60; ++line) {
        std::string text;
        for (int w = 0; w < 5; ++w) {
            seed = seed * 1103515245u + 12345u;
            text += std::string(w == 0 ? "" : " ") + kWords[(seed >> 16) % kCount];
        }
        lines.push_back(text);
    }
    hessom::OwnedImage pixels = hessom::test::TextPage(PATIMG_TYPE_GRAY, kWidth, kHeight, 300, lines);
    const fs::path path = Folder() / ("page" + std::to_string(index) + ".jpg");
    hessom::test::WriteJpeg(pixels.image, path, {false, 1, 300, 300, 85});
    return path;
}

const fs::path& Page() {
    static const fs::path page = WritePage(0);
    return page;
}

const std::vector<fs::path>& TenPages() {
    static const std::vector<fs::path> pages = [] {
        std::vector<fs::path> p;
        for (int i = 0; i < kDocumentPages; ++i) p.push_back(WritePage(i));
        return p;
    }();
    return pages;
}

// The ten pages as one PDF for ocrmypdf, the JPEGs wrapped unchanged.
const fs::path& TenPagePdf() {
    static const fs::path pdf = [] {
        std::string command = "img2pdf";
        for (const fs::path& p : TenPages()) command += " " + Quote(p);
        const fs::path out = Folder() / "pages.pdf";
        return pdfbench::Run(command + " -o " + Quote(out)) == 0 ? out : fs::path();
    }();
    return pdf;
}

fs::path Ours() { return Folder() / "ours.pdf"; }
fs::path Reference() { return Folder() / "ocrmypdf.pdf"; }
fs::path OursTen() { return Folder() / "ours-ten.pdf"; }
fs::path ReferenceTen() { return Folder() / "ocrmypdf-ten.pdf"; }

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
    const std::string command =
        "ocrmypdf --output-type pdf --optimize 0 --jobs 1 " + Quote(Page()) + " " + Quote(Reference());
    for (auto _ : state) {
        if (pdfbench::Run(command) != 0) {
            state.SkipWithError("ocrmypdf failed");
            return;
        }
    }
}
BENCHMARK(Ocrmypdf)->Unit(benchmark::kMillisecond)->UseRealTime();

void SaveModuleTenPages(benchmark::State& state) {
    for (const fs::path& p : TenPages()) {
        if (!fs::exists(p)) {
            state.SkipWithError("a page file was not written");
            return;
        }
    }
    fs::create_directories(Folder() / "work");
    const SM_ImageProperty_Struct property{kWidth, kHeight, 8, 1, 300.0, 300.0};
    for (auto _ : state) {
        fs::remove(OursTen());
        if (!pdfbench::SaveModuleJob(TenPages(), property, OursTen(), 4326, true, Folder() / "work")) {
            state.SkipWithError("the save module's job failed");
            return;
        }
    }
}

void OcrmypdfTenPages(benchmark::State& state) {
    if (!pdfbench::HasProgram("ocrmypdf") || !pdfbench::HasProgram("img2pdf")) {
        state.SkipWithError("ocrmypdf or img2pdf is not installed (make bench installs them)");
        return;
    }
    if (TenPagePdf().empty()) {
        state.SkipWithError("img2pdf failed");
        return;
    }
    const std::string command =
        "ocrmypdf --output-type pdf --optimize 0 " + Quote(TenPagePdf()) + " " + Quote(ReferenceTen());
    for (auto _ : state) {
        if (pdfbench::Run(command) != 0) {
            state.SkipWithError("ocrmypdf failed");
            return;
        }
    }
}

std::set<std::string> WordSet(const fs::path& pdf) {
    const std::vector<std::string> words = pdfbench::Words(pdf);
    return std::set<std::string>(words.begin(), words.end());
}

// Prints how the two documents' word sets differ; false when they do (or
// ours has none).
bool SameWords(const fs::path& ours, const fs::path& reference) {
    if (!fs::exists(ours) || !fs::exists(reference)) return true;
    const std::set<std::string> o = WordSet(ours), r = WordSet(reference);
    std::vector<std::string> onlyOurs, onlyReference;
    std::set_difference(o.begin(), o.end(), r.begin(), r.end(), std::back_inserter(onlyOurs));
    std::set_difference(r.begin(), r.end(), o.begin(), o.end(), std::back_inserter(onlyReference));
    std::printf("%s: %zu distinct words in ours, %zu in ocrmypdf's; %zu only in ours, %zu only in ocrmypdf's\n",
                ours.filename().c_str(), o.size(), r.size(), onlyOurs.size(), onlyReference.size());
    for (const std::string& w : onlyOurs) std::printf("  only ours: %s\n", w.c_str());
    for (const std::string& w : onlyReference) std::printf("  only ocrmypdf's: %s\n", w.c_str());
    return !o.empty() && onlyOurs.empty() && onlyReference.empty();
}

}  // namespace

int main(int argc, char** argv) {
    // The ten-page pair takes minutes: make bench runs it, ctest's quick run does not.
    if (pdfbench::Strict()) {
        benchmark::RegisterBenchmark("SaveModuleTenPages", SaveModuleTenPages)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("OcrmypdfTenPages", OcrmypdfTenPages)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    const std::map<std::string, double> times = pdfbench::RunBenchmarks(&argc, argv);
    bool ok = SameWords(Ours(), Reference());
    ok = SameWords(OursTen(), ReferenceTen()) && ok;
    ok = pdfbench::WithinTarget(times, "SaveModule/real_time", "Ocrmypdf/real_time", "ocrmypdf", kTarget) && ok;
    ok = pdfbench::WithinTarget(times, "SaveModuleTenPages/real_time", "OcrmypdfTenPages/real_time",
                                "ocrmypdf (ten pages)", kTarget) &&
         ok;
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return ok ? 0 : 1;
}
