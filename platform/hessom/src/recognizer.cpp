/*
 * Turns page images into recognised text and finds which way up a page stands, using two Tesseract
 * engines that are loaded on first need and kept between pages. Callers set a folder and a
 * language first; both take effect at the next recognition, when the wanted data is compared with
 * what is loaded. Each page is converted to grey, handed to an engine and cleared again, and the
 * outcome comes back as a HESSOM status code. The engines are shared state of the object, so a
 * call replaces whatever page the engine held before.
 */
#include "recognizer.h"

#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/renderer.h>

#include <filesystem>
#include <system_error>

#include "foundation/paths.h"
#include "hessom/engine.h"
#include "image_ops.h"

namespace fs = std::filesystem;

namespace hessom {
namespace {

constexpr int kRecognitionDpi = 300;
constexpr int kOrientationDpi = 300;

struct LanguageRow {
    std::uint32_t mode;
    std::uint32_t sub;
    const char* name;
};

// Both numbers must match, as mode alone is ambiguous: 4 with 0 gives chi_sim, 4 with 256 gives
// chi_tra.
constexpr LanguageRow kLanguages[] = {
    {4, 0, "chi_sim"}, {4, 256, "chi_tra"}, {16, 1, "ces"},    {32, 0, "deu"},    {2048, 0, "dan"},
    {64, 0, "spa"},    {4096, 0, "fin"},    {8, 0, "fra"},     {32, 1, "hun"},    {16, 0, "ita"},
    {3, 0, "jpn"},     {1048576, 0, "kor"}, {128, 0, "nld"},   {16384, 0, "nor"}, {64, 1, "pol"},
    {256, 0, "por"},   {8, 3, "rus"},       {32768, 0, "swe"}, {8192, 5, "tur"},  {2, 0, "eng"},
};
// Valid pairs with no language data of their own.
constexpr LanguageRow kEnglishFallbacks[] = {
    {8, 4, "eng"}, {128, 1, "eng"}, {8, 2, "eng"}, {16, 2, "eng"}, {32, 2, "eng"}};

// libgomp reads OMP_THREAD_LIMIT when it loads; the worker also keeps its own
// team at one thread. Found at run time, so that nothing links libgomp itself.
void OneThread() {
    using SetThreads = void (*)(int);
    // Looked up once, on the first call; null when no OpenMP runtime is loaded, and then nothing
    // is set. The call itself is repeated by each entry point because OpenMP keeps this setting
    // per calling thread.
    static const auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (set != nullptr) set(1);
}

bool Exists(const fs::path& p) {
    std::error_code ec;
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    return fs::is_regular_file(p, ec);
}

std::unique_ptr<tesseract::TessBaseAPI> MakeApi(const std::string& folder, const std::string& language,
                                                tesseract::OcrEngineMode mode) {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(folder.c_str(), language.c_str(), mode) != 0) return nullptr;
    // The debug file takes Tesseract's chatter.
    api->SetVariable("debug_file", "/dev/null");
    return api;
}

}  // namespace

// An empty result means the pair is not valid. For example 8 with 4 yields "eng" with fallback set
// to true, while 8 with 1 is in neither table and yields an empty string.
std::string LanguageName(std::uint32_t mode, std::uint32_t sub, bool* fallback) {
    if (fallback != nullptr) *fallback = false;
    for (const LanguageRow& r : kLanguages) {
        if (r.mode == mode && r.sub == sub) return r.name;
    }
    for (const LanguageRow& r : kEnglishFallbacks) {
        if (r.mode == mode && r.sub == sub) {
            if (fallback != nullptr) *fallback = true;
            return r.name;
        }
    }
    return {};
}

Recognizer::Recognizer() = default;
Recognizer::~Recognizer() {
    if (text_) text_->End();
    if (osd_) osd_->End();
}

void Recognizer::SetFolder(const std::string& folder) { folder_ = folder; }
void Recognizer::SetLanguage(const std::string& language) { language_ = language.empty() ? "eng" : language; }

// Returns the folder that holds the data, not the file's path, or an empty string if neither place
// has it. The choice is made per name, so one language can come from the caller's folder and
// another from the system's.
std::string Recognizer::FindData(const std::string& name) const {
    const std::string file = name + ".traineddata";
    if (!folder_.empty()) {
        const fs::path own = fs::path(folder_) / "tessdata";
        if (Exists(own / file)) return own.string();
    }
    const fs::path system = foundation::Paths::tessdataFolder();
    if (Exists(system / file)) return system.string();
    return {};
}

// Tests only that the files exist, without loading an engine. English stands for text because
// EnsureText falls back to it.
int Recognizer::CheckData(bool text, bool orientation) {
    if (text && FindData("eng").empty()) return HESSOM_E_LANGUAGE;
    if (orientation && FindData("osd").empty()) return HESSOM_E_LANGUAGE;
    return HESSOM_OK;
}

int Recognizer::EnsureText() {
    std::string language = language_;
    std::string folder = FindData(language);
    if (folder.empty() && language != "eng") {
        DebugLine("OCR language data " + language + " is missing; recognising as eng");
        language = "eng";
        folder = FindData(language);
    }
    if (folder.empty()) return HESSOM_E_LANGUAGE;
    // Folder and language together identify the loaded model, so a change of either forces a
    // reload.
    const std::string key = folder + "\n" + language;
    // The pointer must be tested too: a failed load leaves text_ null while textKey_ still holds
    // the earlier key.
    if (text_ && textKey_ == key) return HESSOM_OK;
    // Frees the old model before the new one is loaded, so that both are not in memory at once.
    if (text_) text_->End();
    text_ = MakeApi(folder, language, tesseract::OEM_LSTM_ONLY);
    if (!text_) return HESSOM_E_LANGUAGE;
    textKey_ = key;
    // The renderer's glyph-less font lies beside the data, else in the system folder.
    textFolder_ = Exists(fs::path(folder) / "pdf.ttf") ? folder : foundation::Paths::tessdataFolder().string();
    return HESSOM_OK;
}

int Recognizer::EnsureOsd() {
    const std::string folder = FindData("osd");
    if (folder.empty()) return HESSOM_E_LANGUAGE;
    if (osd_ && osdKey_ == folder) return HESSOM_OK;
    if (osd_) osd_->End();
    // The orientation model is a legacy one.
    osd_ = MakeApi(folder, "osd", tesseract::OEM_TESSERACT_ONLY);
    if (!osd_) return HESSOM_E_LANGUAGE;
    osd_->SetPageSegMode(tesseract::PSM_OSD_ONLY);
    osdKey_ = folder;
    return HESSOM_OK;
}

int Recognizer::WriteTextLayer(const PATIMG& page, const std::string& pdfPathWithoutExtension, int clockwise) {
    OneThread();
    if (const int r = EnsureText(); r < 0) return r;
    double scale = 1.0;
    PixPtr grey = GreyPix(page, kRecognitionDpi, &scale);
    if (!grey) return HESSOM_E_MEMORY;
    // Text is recognised as the reader sees it.
    if (const int quads = ((clockwise % 360 + 360) % 360) / 90; quads != 0) {
        // Quarter turns, with negative angles wrapped first: -90 becomes 270, which is 3 turns.
        // The rotated copy is made before reset releases the old image.
        grey.reset(pixRotateOrth(grey.get(), quads));
        if (!grey) return HESSOM_E_MEMORY;
    }
    text_->SetImage(grey.get());
    text_->SetSourceResolution(pixGetYRes(grey.get()));
    int result = HESSOM_OK;
    if (text_->Recognize(nullptr) != 0) {
        result = HESSOM_E_RECOGNITION;
    } else {
        // The last argument asks for a text-only PDF, without the page image. The renderer adds
        // the .pdf extension itself, hence the path without one.
        tesseract::TessPDFRenderer renderer(pdfPathWithoutExtension.c_str(), textFolder_.c_str(), true);
        if (!renderer.BeginDocument("") || !renderer.AddImage(text_.get()) || !renderer.EndDocument() ||
            !renderer.happy()) {
            result = HESSOM_E_RECOGNITION;
        }
    }
    // Drops the page and its results after success or failure, but keeps the model loaded for the
    // next page.
    text_->Clear();
    return result;
}

int Recognizer::DetectOrientation(const PATIMG& page, int* direction) {
    *direction = 0;
    OneThread();
    if (const int r = EnsureOsd(); r < 0) return r;
    PixPtr grey = GreyPix(page, kOrientationDpi, nullptr);
    if (!grey) return HESSOM_E_MEMORY;
    osd_->SetImage(grey.get());
    osd_->SetSourceResolution(pixGetYRes(grey.get()));
    int degrees = 0;
    float margin = 0;
    const char* script = nullptr;
    float scriptConfidence = 0;
    // False means too few characters: not confident.
    const bool found = osd_->DetectOrientationScript(&degrees, &margin, &script, &scriptConfidence);
    osd_->Clear();
    // A weak or missing result still returns HESSOM_OK with direction 0, so callers can't tell it
    // from an upright page.
    if (found && margin >= kMinOrientationMargin) *direction = ((degrees % 360) + 360) % 360;
    return HESSOM_OK;
}

}  // namespace hessom
