// The JPEG-to-Exif-JPEG step: tables joined, thumbnail made and stripped, the
// record filled and the output written.
#include <fmt/format.h>

#include "format_io.h"
#include "jpeg_header.h"
#include "quenby/jpeg_exif.h"

namespace quenby {
namespace {

// Adds the slash only when it is missing, so "/tmp" and "/tmp/" give the same path; an empty
// folder gives the bare name, relative to the current directory.
foundation::WString inFolder(const foundation::WString& folder, const char* name) {
    std::string path = folder.toUtf8();
    if (!path.empty() && path.back() != '/') path += '/';
    return foundation::WString::fromUtf8Lossless(path + name);
}

// Removes its files when the step ends, however it ends.
class TemporaryFiles {
  public:
    // Clearing here as well removes files left under the same names by an earlier run, before the
    // step writes its own.
    explicit TemporaryFiles(std::initializer_list<const foundation::WString*> files) : files_(files) { clear(); }
    ~TemporaryFiles() { clear(); }
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  private:
    void clear() {
        for (const foundation::WString* f : files_) detail::removeQuietly(*f);
    }
    // Pointers, not copies: the paths must be declared before this object so that they still exist
    // when its destructor runs.
    std::vector<const foundation::WString*> files_;
};

}  // namespace

namespace {

// The Exif record with its thumbnail's length, and the output written from
// jpeg with the Exif thumbnail at thumbnail.
void WriteExifJpeg(const foundation::WString& jpeg, const foundation::WString& thumbnail,
                   const foundation::WString& output, const ISM_OPTION_INFO* option,
                   const SM_ImageProperty_Struct& property, bool joinTables) {
    std::uint64_t thumbnailSize = 0;
    {
        detail::FileObject thumb;
        thumb.openRead(thumbnail);
        thumbnailSize = detail::fileSize(thumb.get());
    }
    ExifData exif{};
    const std::string length = fmt::format("{}", thumbnailSize);
    // copy() adds no NUL; the zero-filled record and the byte held back supply it. XformExifInfo
    // leaves thumbLength alone, so the value set here reaches the writer.
    length.copy(exif.thumbLength, sizeof exif.thumbLength - 1);
    SVM_CHECK(XformExifInfo(option, &property, &exif));
    SVM_CHECK(detail::writeExifJpeg(jpeg, thumbnail, &exif, output, joinTables));
}

}  // namespace

std::uint32_t XformJpegToExifJpeg(const foundation::WString& input, const foundation::WString& output,
                                  const foundation::WString& tempFolder, const ISM_OPTION_INFO* option,
                                  const SM_ImageProperty_Struct& property, const ExifThumbnailMaker& makeThumbnail) {
    if (option == nullptr || !makeThumbnail) return SVM_ERR_ARGUMENT;
    return detail::guardCode([&] {
        // The temporary names are fixed, so two steps running at the same time need different
        // folders.
        const foundation::WString merged = inFolder(tempFolder, "Ysq_tmpMG0.JPG");
        const foundation::WString scaled = inFolder(tempFolder, "Ysq_tmpTH0.JPG");
        const foundation::WString thumbnail = inFolder(tempFolder, "Ysq_tmpTH1.JPG");
        const TemporaryFiles temporaries{&merged, &scaled, &thumbnail};
        {
            detail::FileObject in;
            in.openRead(input);
            std::uint64_t sos = 0;
            SVM_CHECK(getSOSPos(in.get(), &sos));
            // The start of scan found above bounds the header that is rewritten. False keeps the
            // APP1 to APP15 segments of the input in the merged copy.
            SVM_CHECK(MergeSegment(in.get(), detail::fileSize(in.get()), sos, merged, false));
        }
        SVM_CHECK(makeThumbnail(merged, scaled));
        SVM_CHECK(CreateExifThumbnail(scaled, thumbnail));
        // False because merged already holds the joined tables.
        WriteExifJpeg(merged, thumbnail, output, option, property, false);
    });
}

std::uint32_t XformJpegToExifJpegWithThumbnail(const foundation::WString& input, const foundation::WString& output,
                                               const foundation::WString& tempFolder, const ISM_OPTION_INFO* option,
                                               const SM_ImageProperty_Struct& property,
                                               const foundation::WString& thumbnail) {
    // Checked before any path is built, so a missing option leaves the files in tempFolder
    // untouched.
    if (option == nullptr) return SVM_ERR_ARGUMENT;
    return detail::guardCode([&] {
        const foundation::WString exifThumbnail = inFolder(tempFolder, "Ysq_tmpTH1.JPG");
        // Lists only the file made here; the caller's thumbnail is not in it and so stays on disk.
        const TemporaryFiles temporaries{&exifThumbnail};
        SVM_CHECK(CreateExifThumbnail(thumbnail, exifThumbnail));
        // True joins the tables while the output is written, as input comes here directly without
        // a merged copy.
        WriteExifJpeg(input, exifThumbnail, output, option, property, true);
    });
}

}  // namespace quenby
