/*
 * Assembles a PDF from page images and recognised text, keeping bulky data on disk until the end.
 * GraftTextLayer and AddPage append their bytes to the spool, and the stream objects they lead to
 * remember only an offset and a length there. A layer must be grafted before the AddPage that uses
 * it, since its fonts are looked up by name in the document's table. Close runs the writer, which
 * pulls the spooled bytes through FilePipeline into the hidden file, and then commits it. Close
 * also lets go of that file on all its paths, so it is the last call.
 */
#include "pdf_document.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <qpdf/JSON.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <stdexcept>
#include <string>

#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "hessom/engine.h"
#include "hessom/hessom.h"

namespace hessom {

namespace {

constexpr std::uint64_t kMaxTextContent = std::uint64_t{64} << 20;  // one page's text operators
constexpr int kMaxFontContainers = 256;  // dictionaries, arrays and streams of one copied font

std::string Number(double v) {
    std::string s = fmt::format("{:.4f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

QPDFObjectHandle Real(double v) { return QPDFObjectHandle::newReal(Number(v)); }

QPDFObjectHandle Box(double a, double b, double c, double d) {
    return QPDFObjectHandle::newArray({Real(a), Real(b), Real(c), Real(d)});
}

// Reads a rectangle given as lower left, then upper right corner; reversed corners are refused.
// The minimum extent matters to AddPage, which divides by the box's width and height. On false,
// out may be partly filled.
bool ReadNumbers(QPDFObjectHandle array, double out[4]) {
    if (!array.isArray() || array.getArrayNItems() != 4) return false;
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = array.getArrayItem(i);
        if (!item.isNumber()) return false;
        out[i] = item.getNumericValue();
        if (!std::isfinite(out[i])) return false;
    }
    return out[2] - out[0] > 0.01 && out[3] - out[1] > 0.01;
}

// Shared by page images and the thumbnail. The filter is not set here: it goes in with the
// stream's data.
void ApplyLayout(QPDFObjectHandle dict, const ImageStream& image) {
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(image.width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(image.height));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(image.bitsPerComponent));
    const char* space = image.components == 4 ? "/DeviceCMYK" : image.components == 3 ? "/DeviceRGB" : "/DeviceGray";
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(space));
    // Each pair turns one component's range round, so a sample of 0 reads as full ink. The four
    // pairs fit four components only.
    if (image.invertedCmyk) {
        dict.replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
    }
}

QPDFObjectHandle Filter(const ImageStream& image) {
    switch (image.coding) {
        case ImageStream::Coding::Dct:
            return QPDFObjectHandle::newName("/DCTDecode");
        case ImageStream::Coding::G4:
            return QPDFObjectHandle::newName("/CCITTFaxDecode");
        case ImageStream::Coding::Raw:
            break;
    }
    // Null leaves the stream without a filter, as raw samples need.
    return QPDFObjectHandle::newNull();
}

// A text layer's font is copied into the document with everything it reaches:
// only a /Font dictionary whose objects are fonts, descriptors, arrays and
// streams, never a page, the page tree or the catalogue (libqpdf crashes when
// a copied "font" drags a page tree along).
bool IsPlainFont(QPDFObjectHandle font) {
    if (!font.isDictionary() || !font.getKey("/Type").isNameAndEquals("/Font")) return false;
    // Font objects may point back at one another, so an indirect object is followed once. Direct
    // objects have no number to remember; the container limit bounds the walk over them.
    std::set<QPDFObjGen> seen;
    std::vector<QPDFObjectHandle> todo{font};
    int containers = 0;
    while (!todo.empty()) {
        QPDFObjectHandle o = todo.back();
        todo.pop_back();
        if (o.isIndirect() && !seen.insert(o.getObjGen()).second) continue;
        // Of a stream only the dictionary is walked; its data is not read.
        QPDFObjectHandle dict = o.isStream() ? o.getDict() : o;
        if (dict.isDictionary()) {
            // Counted before the children are queued: 256 containers pass and the next one ends
            // the walk. /Parent is refused because it can lead up into a page tree.
            if (++containers > kMaxFontContainers || dict.hasKey("/Parent")) return false;
            QPDFObjectHandle type = dict.getKey("/Type");
            if (type.isNameAndEquals("/Page") || type.isNameAndEquals("/Pages") || type.isNameAndEquals("/Catalog")) {
                return false;
            }
            for (const std::string& key : dict.getKeys()) todo.push_back(dict.getKey(key));
        } else if (o.isArray()) {
            if (++containers > kMaxFontContainers) return false;
            for (int i = 0; i < o.getArrayNItems(); ++i) todo.push_back(o.getArrayItem(i));
        }
    }
    return true;
}

QPDFObjectHandle DecodeParms(const ImageStream& image) {
    if (image.coding != ImageStream::Coding::G4) return QPDFObjectHandle::newNull();
    QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
    // A negative K selects Group 4. The columns must be given, since a reader otherwise assumes
    // 1728 and would break the rows of a page 2480 pixels wide.
    parms.replaceKey("/K", QPDFObjectHandle::newInteger(-1));
    parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(image.width));
    parms.replaceKey("/Rows", QPDFObjectHandle::newInteger(image.height));
    parms.replaceKey("/BlackIs1", QPDFObjectHandle::newBool(false));
    return parms;
}

// Hands the writer's output to the hidden file in large writes. A failing
// write (a full volume) stops the writer at once; the writer also finishes its
// pipelines while unwinding, so finish() only records a failure.
class FilePipeline final : public Pipeline {
  public:
    // There is no next pipeline: this is the end of the writer's chain. The file is only borrowed
    // and must outlive this object.
    explicit FilePipeline(foundation::AtomicFile& file) : Pipeline("document file", nullptr), file_(file) {
        buffer_.reserve(kChunk);
    }
    // Takes no more than the chunk has room for, so the buffer stays within 262144 bytes. With
    // 200000 held and 100000 arriving, 62144 complete the chunk and go out, and 37856 wait.
    void write(unsigned char const* data, size_t len) override {
        while (len > 0) {
            const std::size_t take = std::min(len, kChunk - buffer_.size());
            buffer_.append(reinterpret_cast<const char*>(data), take);
            data += take;
            len -= take;
            if (buffer_.size() == kChunk && !Drain()) throw std::runtime_error(file_.error().message);
        }
    }
    // Sends out the last, partly filled chunk. Nothing is thrown here, so Close has to ask
    // failed() after the writer returns.
    void finish() override { Drain(); }
    bool failed() const { return failed_; }

  private:
    static constexpr std::size_t kChunk = std::size_t{1} << 18;
    // A failure sticks: later calls write nothing more. The buffer is cleared either way, so lost
    // bytes are dropped rather than tried again after a gap.
    bool Drain() {
        if (!failed_ && !buffer_.empty() && !file_.write(buffer_)) failed_ = true;
        buffer_.clear();
        return !failed_;
    }
    foundation::AtomicFile& file_;
    std::string buffer_;
    bool failed_ = false;
};

}  // namespace

// The unlinked spool file: appended while pages arrive, read by the writer.
class Spool {
  public:
    // The file has no name left, so closing the descriptor also gives its disk space back.
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    // In the document's own folder (the work folder when it has none named).
    bool Open(const std::filesystem::path& beside) {
        const std::filesystem::path folder = beside.empty() ? foundation::Paths::workFolder() : beside;
        if (folder.empty()) return false;
        std::string name = (folder / ".hessom-spool-XXXXXX").string();
        // mkstemp fills in the six X's in place, hence the writable string. The name is removed at
        // once, so the data goes with the descriptor even when the process dies.
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) return false;
        ::unlink(name.c_str());
        return true;
    }
    // Returns where the data begins: with 1000 bytes spooled, 300 more get offset 1000 and move
    // the end to 1300. size_ grows with each partial write, so after a failure the bytes already
    // written stay as an unused gap. Empty data succeeds and writes nothing.
    bool Append(std::string_view data, std::uint64_t* offset) {
        *offset = size_;
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(size_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }
    // Reads at explicit positions, so streams can be fetched in any order without a shared file
    // position. An early end of file throws, as the stream would be shorter than promised. The
    // final finish() is libqpdf's rule for whoever supplies stream data, and holds for length 0
    // too.
    void Feed(Pipeline* pipeline, std::uint64_t offset, std::uint64_t length) const {
        unsigned char buffer[1 << 16];
        while (length > 0) {
            const std::size_t want = length < sizeof buffer ? static_cast<std::size_t>(length) : sizeof buffer;
            const ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the page spool could not be read");
            pipeline->write(buffer, static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
        }
        pipeline->finish();
    }

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct PdfDocument::Impl {
    std::unique_ptr<QPDF> pdf;
    std::vector<std::shared_ptr<QPDF>> foreign;  // sources of copied fonts
    // Keyed by resource name alone: the first font copied under a name serves later layers that
    // use the same name.
    std::map<std::string, QPDFObjectHandle> fonts;
};

namespace {

// /Creator, /Producer text: ASCII as it is, anything else as UTF-16BE.
QPDFObjectHandle InfoString(const std::string& utf8) {
    bool ascii = true;
    // One byte from 0x80 up switches the whole string to UTF-16. The loop variable is unsigned
    // because a plain char may be negative there and would pass as ASCII.
    for (unsigned char c : utf8) ascii = ascii && c < 0x80;
    return QPDFObjectHandle::newString(ascii ? utf8 : QUtil::utf8_to_utf16(utf8));
}

// Nothing is read yet; the writer calls the function when it needs the data. The captured shared
// pointer keeps the spool's descriptor open for as long as a stream refers to it.
QPDFObjectHandle SpooledStream(QPDF& pdf, const std::shared_ptr<Spool>& spool, std::uint64_t offset,
                               std::uint64_t length, QPDFObjectHandle filter, QPDFObjectHandle parms) {
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf);
    stream.replaceStreamData([spool, offset, length](Pipeline* p) { spool->Feed(p, offset, length); }, filter, parms);
    return stream;
}

}  // namespace

PdfDocument::PdfDocument() : impl_(std::make_unique<Impl>()) {}
// Defined here because the members' types are complete only in this file.
PdfDocument::~PdfDocument() = default;

// Sets *out only on success; on an early return the half-made document is destroyed. The spool
// goes into the output's folder, and a bare name such as \"scan.pdf\" has none, which makes
// Spool::Open fall back to the work folder.
int PdfDocument::Open(const std::string& path, std::unique_ptr<PdfDocument>* out) {
    std::unique_ptr<PdfDocument> doc(new PdfDocument);
    doc->file_ = std::make_unique<foundation::AtomicFile>(path, foundation::AtomicFile::Sync::NoSync);
    if (!doc->file_->ok()) return HESSOM_E_NOT_WRITTEN;
    doc->spool_ = std::make_shared<Spool>();
    if (!doc->spool_->Open(std::filesystem::path(path).parent_path())) return HESSOM_E_NOT_WRITTEN;
    try {
        doc->impl_->pdf = std::make_unique<QPDF>();
        doc->impl_->pdf->setSuppressWarnings(true);
        doc->impl_->pdf->emptyPDF();
    } catch (const std::exception&) {
        return HESSOM_E_NOT_WRITTEN;
    }
    *out = std::move(doc);
    return HESSOM_OK;
}

int PdfDocument::AppendToSpool(std::string_view data, std::uint64_t* offset) {
    return spool_->Append(data, offset) ? HESSOM_OK : HESSOM_E_NOT_WRITTEN;
}

// Turns the single page into a layer: its box, its content in the spool and the names of its
// fonts. Fonts new to the document are copied on the way. *out is assigned only once all steps
// have succeeded.
int PdfDocument::GraftTextLayer(std::string pdfBytes, TextLayer* out) {
    try {
        auto data = std::make_shared<std::string>(std::move(pdfBytes));
        // libqpdf reads from the caller's buffer without copying it. The deleter holds the bytes,
        // so they live until the QPDF object is gone, however long the font copies keep it.
        auto foreign = std::shared_ptr<QPDF>(new QPDF, [data](QPDF* q) { delete q; });
        foreign->setSuppressWarnings(true);
        foreign->processMemoryFile("text layer", data->data(), data->size());
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(*foreign).getAllPages();
        if (pages.size() != 1) return HESSOM_E_RECOGNITION;
        QPDFPageObjectHelper page = pages.front();
        TextLayer layer;
        if (!ReadNumbers(page.getAttribute("/MediaBox", false), layer.box)) return HESSOM_E_RECOGNITION;
        std::string content;
        {
            // Joins the page's content streams in decoded form, which is why AddPage gives the
            // layer's stream no filter.
            Pl_String sink("text layer content", nullptr, content);
            page.pipeContents(&sink);
        }
        if (content.size() > kMaxTextContent) return HESSOM_E_RECOGNITION;
        // Holds the resources first and their font dictionary after the next line. If either is
        // absent, the layer simply has no fonts.
        QPDFObjectHandle fonts = page.getAttribute("/Resources", false);
        if (fonts.isDictionary()) fonts = fonts.getKey("/Font");
        bool copied = false;
        if (fonts.isDictionary()) {
            for (const std::string& key : fonts.getKeys()) {
                QPDFObjectHandle font = fonts.getKey(key);
                // Noted even for a font copied earlier, because AddPage builds the layer's font
                // resources from these names.
                layer.fonts.push_back(key);
                if (impl_->fonts.count(key) != 0) continue;  // the same glyph-less font on every page
                // copyForeignObject accepts only indirect objects. The walk through the font comes
                // before the copy, which would otherwise take along whatever the font reaches.
                if (!font.isIndirect() || !IsPlainFont(font)) return HESSOM_E_RECOGNITION;
                impl_->fonts[key] = impl_->pdf->copyForeignObject(font);
                copied = true;
            }
        }
        if (copied) impl_->foreign.push_back(foreign);  // the copies read their streams from it
        if (const int r = AppendToSpool(content, &layer.offset); r < 0) return r;
        layer.length = content.size();
        *out = std::move(layer);
        return HESSOM_OK;
    } catch (const std::exception&) {
        return HESSOM_E_RECOGNITION;
    }
}

// Spools the image, then builds its objects and adds the page at the end. pages_ grows only after
// that succeeds, so Close does not count a failed page; its spooled bytes stay unused.
int PdfDocument::AddPage(const ImageStream& image, std::string_view data, double widthPt, double heightPt, int rotate,
                         const TextLayer* text) {
    std::uint64_t offset = 0;
    if (const int r = AppendToSpool(data, &offset); r < 0) return r;
    try {
        QPDF& pdf = *impl_->pdf;
        QPDFObjectHandle img = SpooledStream(pdf, spool_, offset, data.size(), Filter(image), DecodeParms(image));
        ApplyLayout(img.getDict(), image);

        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        xobjects.replaceKey("/Im0", img);
        // An image fills the unit square, so the matrix stretches it to the page: 2480 x 3508
        // pixels at 300 dpi give 595.2 by 841.92 points. Q undoes the scaling before the text form
        // is drawn.
        std::string ops = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q\n", Number(widthPt), Number(heightPt));
        if (text != nullptr) {
            QPDFObjectHandle form = SpooledStream(pdf, spool_, text->offset, text->length, QPDFObjectHandle::newNull(),
                                                  QPDFObjectHandle::newNull());
            QPDFObjectHandle dict = form.getDict();
            dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
            dict.replaceKey("/BBox", Box(text->box[0], text->box[1], text->box[2], text->box[3]));
            // The text was recognised on the page as shown: its box is scaled
            // to the shown page, then turned back into the page's own space
            // (the inverse of the clockwise turn the viewer applies).
            const bool sideways = text->turn == 90 || text->turn == 270;
            // A quarter turn swaps the sides: a 600 x 800 page is seen as 800 x 600.
            const double shownW = sideways ? heightPt : widthPt, shownH = sideways ? widthPt : heightPt;
            // ReadNumbers refused boxes without extent, so a grafted layer does not divide by zero
            // here.
            const double sx = shownW / (text->box[2] - text->box[0]);
            const double sy = shownH / (text->box[3] - text->box[1]);
            double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;  // shown point (u, v) to page point
            switch (text->turn) {
                case 90:
                    // Shown (u, v) lands at (width - v, u). On a 600 x 800 page the shown lower
                    // left goes to (600, 0) and the shown upper right (800, 600) to (0, 800).
                    a = 0, b = 1, c = -1, d = 0, e = widthPt;
                    break;
                case 180:
                    // Shown (u, v) lands at (width - u, height - v).
                    a = -1, d = -1, e = widthPt, f = heightPt;
                    break;
                case 270:
                    // Shown (u, v) lands at (v, height - u).
                    a = 0, b = -1, c = 1, d = 0, f = heightPt;
                    break;
                default:
                    break;
            }
            // Shifts the scaled box's lower left corner to the origin before the turn. A 400 x 300
            // box on a 600 x 800 page turned by 90 has both scales at 2 and the matrix [0 2 -2 0
            // 600 0], which takes (400, 300) to (0, 800).
            const double tx = -text->box[0] * sx, ty = -text->box[1] * sy;
            dict.replaceKey("/Matrix",
                            QPDFObjectHandle::newArray({Real(sx * a), Real(sx * b), Real(sy * c), Real(sy * d),
                                                        Real(tx * a + ty * c + e), Real(tx * b + ty * d + f)}));
            QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
            for (const std::string& name : text->fonts) {
                if (auto it = impl_->fonts.find(name); it != impl_->fonts.end()) fonts.replaceKey(name, it->second);
            }
            // The fonts belong to the form's own resources, where its text operators look them up,
            // not to the page's.
            QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
            resources.replaceKey("/Font", fonts);
            dict.replaceKey("/Resources", resources);
            xobjects.replaceKey("/Tx0", form);
            ops += "/Tx0 Do\n";
        }
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xobjects);

        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        page.replaceKey("/MediaBox", Box(0, 0, widthPt, heightPt));
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, ops));
        if (rotate != 0) page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(rotate));
        // False appends after the existing pages, so pages keep the order of the calls and the
        // first one added is where Close puts the thumbnail.
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
        ++pages_;
        return HESSOM_OK;
    } catch (const std::exception& e) {
        DebugLine(std::string("page not added: ") + e.what());
        return HESSOM_E_NOT_WRITTEN;
    }
}

// Held in memory until Close, since there is one per document. A later call replaces it, and an
// empty string means none.
void PdfDocument::SetThumbnail(std::string jpeg, const ImageStream& layout) {
    thumbnail_ = std::move(jpeg);
    thumbnailLayout_ = layout;
}

// Only stores the texts. Close writes an /Info dictionary if this was called and leaves out the
// empty ones.
void PdfDocument::SetInfo(const std::string& creator, const std::string& producer, const std::string& creationDate) {
    creator_ = creator;
    producer_ = producer;
    creationDate_ = creationDate;
    info_ = true;
}

int PdfDocument::Close(const std::string& user, const std::string& owner) {
    if (pages_ == 0) {
        file_.reset();  // removes the hidden file; the output is left as it is
        return HESSOM_OK;
    }
    try {
        QPDF& pdf = *impl_->pdf;
        if (!thumbnail_.empty()) {
            QPDFObjectHandle thumb = QPDFObjectHandle::newStream(&pdf);
            thumb.replaceStreamData(thumbnail_, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
            QPDFObjectHandle dict = thumb.getDict();
            ApplyLayout(dict, thumbnailLayout_);
            // ApplyLayout labelled the stream as an image XObject. The thumbnail is reached
            // through the page's /Thumb entry instead, so both labels are dropped.
            dict.removeKey("/Type");
            dict.removeKey("/Subtype");
            // There is a first page here, because a count of zero returned above.
            QPDFPageDocumentHelper(pdf).getAllPages().front().getObjectHandle().replaceKey("/Thumb", thumb);
        }
        if (info_) {
            QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
            if (!creator_.empty()) info.replaceKey("/Creator", InfoString(creator_));
            if (!producer_.empty()) info.replaceKey("/Producer", InfoString(producer_));
            if (!creationDate_.empty()) info.replaceKey("/CreationDate", QPDFObjectHandle::newString(creationDate_));
            pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));
        }
        // Declared before the writer, so it is still alive when the writer is destroyed.
        FilePipeline sink(*file_);
        QPDFWriter writer(pdf);
        writer.setOutputPipeline(&sink);
        writer.setObjectStreamMode(qpdf_o_generate);
        // The same pages give the same file; an encrypted one needs an ID of its own.
        if (user.empty() && owner.empty()) writer.setDeterministicID(true);
        if (!user.empty() || !owner.empty()) {
            // An owner password withholds changes; print, copy and accessibility stay.
            const bool restrict = !owner.empty() && owner != user;
            // With a user password alone, it serves as owner password too and nothing is
            // restricted. With an owner password alone, the document opens without one but changes
            // are withheld. Two equal passwords restrict nothing.
            const std::string& ownerText = owner.empty() ? user : owner;
            writer.setR6EncryptionParameters(user.c_str(), ownerText.c_str(), true, true, !restrict, !restrict,
                                             !restrict, !restrict, qpdf_r3p_full, true);
        }
        writer.write();
        // A failure in the last chunk was only recorded by finish(); here it becomes an error
        // before the file can be committed.
        if (sink.failed()) throw std::runtime_error(file_->error().message);
    } catch (const std::exception& e) {
        DebugLine(std::string("document not written: ") + e.what());
        // Drops the hidden file without a commit, so whatever stood at the output path stays.
        file_.reset();
        return HESSOM_E_NOT_WRITTEN;
    }
    // Up to this point the output path is untouched; the finished document appears there only
    // through the commit.
    if (!file_->commit()) {
        file_.reset();
        return HESSOM_E_NOT_WRITTEN;
    }
    file_.reset();
    return HESSOM_OK;
}

}  // namespace hessom
