// The save dialog (3327): the page strip, thumbnails loaded off the GUI
// thread, turns and reordering, the output names, the checks before saving
// and the output list or the removal of the pages.
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <filesystem>

#include "core/files.h"
#include "core/string_ids.h"
#include "dialogs/dialog_services.h"
#include "dialogs/dlg_main.h"
#include "dispatch/queue.h"
#include "model_calls.h"
#include "orb_ids.h"
#include "settingsui/image_object.h"
#include "settingsui/images.h"
#include "settingsui/seams.h"
#include "settingsui/thumbnail_strip.h"
#include "ui/toolkit.h"

namespace dialogs {

namespace {

constexpr int kStrip = ids::control::kPageStrip;
constexpr int kPrefixField = ids::control::kFileName;
constexpr int kFolderPopup = ids::control::kFolder;
constexpr int kFormatPopup = ids::control::kFormat;
constexpr int kThumbnail = 148;

using calls::GetValue;
using calls::Read;
// Used to swap '/' and ':' between what is shown and what is stored: a slash typed into a name
// would otherwise split the path.
std::string Replace(std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
}

// [A, R, G, B] bytes to a QImage of its own.
QImage ToImage(const uint8_t* p, int width, int height) {
    // The buffer must hold width * height * 4 bytes with no padding between rows. A size Qt can't
    // allocate gives a null image, which the loader checks for.
    QImage img(width, height, QImage::Format_ARGB32);
    if (img.isNull()) return img;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        // The bytes FF 10 20 30 become alpha 255, red 16, green 32 and blue 48.
        for (int x = 0; x < width; ++x, p += 4) line[x] = qRgba(p[1], p[2], p[3], p[0]);
    }
    return img;
}

}  // namespace

// The strip's data source: the window's page items, while the window lives.
class Kelvo_DlgMain::StripSource final : public settingsui::Kelvo_CustomListViewDataSource {
  public:
    explicit StripSource(Kelvo_DlgMain* w) : w_(w) {}
    std::optional<int> numberOfItemsInListView(settingsui::Kelvo_CustomListView*) override {
        return w_ ? static_cast<int>(w_->m_ImageObjectList.size()) : 0;
    }
    std::optional<std::shared_ptr<settingsui::Kelvo_DftImageObject>> itemAtIndex(settingsui::Kelvo_CustomListView*,
                                                                                 int i) override {
        // For a bad index or a window that has gone, this is an optional holding a null item, not
        // an empty optional.
        if (!w_ || i < 0 || i >= static_cast<int>(w_->m_ImageObjectList.size())) return nullptr;
        return w_->m_ImageObjectList[static_cast<size_t>(i)];
    }
    bool moveItemsAtIndexes(settingsui::Kelvo_CustomListView*, const std::vector<int>& indexes, int target) override {
        return w_ && w_->MoveItems(indexes, target);
    }
    // Becomes null by itself when the window is destroyed, so a strip that still holds this source
    // sees an empty list.
    QPointer<Kelvo_DlgMain> w_;
};

// Null when the current layout has no strip or the control is of another type; callers have to
// check. The cast is there because this method is const and GetInstance needs a non-const list.
settingsui::Kelvo_CustomListView* Kelvo_DlgMain::Strip() const {
    return qobject_cast<settingsui::Kelvo_CustomListView*>(
        const_cast<settingsui::CUIItems&>(m_UIItems).GetInstance(kStrip));
}

void Kelvo_DlgMain::InitImageListView(int size) {
    const qreal ratio = devicePixelRatioF();
    // Sized in device pixels: 148 at a ratio of 2 gives a 296-pixel image, which is then painted
    // in 148 logical units.
    QImage placeholder(QSize(size, size) * ratio, QImage::Format_ARGB32_Premultiplied);
    placeholder.setDevicePixelRatio(ratio);
    placeholder.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is handed on.
        QPainter p(&placeholder);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, size, size), 5, 5);
        p.fillPath(path, QColor::fromRgbF(0.7411764860153198f, 0.8274509906768799f, 0.929411768913269f, 1.0f));
        const QString name = QString::fromStdString(Read(uicid(), 787));
        // Without a configured picture the placeholder stays a plain rounded tile.
        if (!name.isEmpty() && settingsui::ImageExists(name)) {
            const QSize natural = settingsui::ImageSize(name);
            const QPixmap picture = settingsui::ImagePixmap(name, natural, ratio);
            // Centred: a picture 48 wide in a tile of 148 starts at 50.
            p.drawPixmap(QPointF((size - natural.width()) / 2.0, (size - natural.height()) / 2.0), picture);
        }
    }
    m_ImageObjectList.clear();
    // The placeholder is turned once; every page shares its copies.
    settingsui::Kelvo_DftImageObject turned;
    turned.setImage(placeholder);
    for (size_t i = 0; i < m_vecImage.size(); ++i) {
        auto item = std::make_shared<settingsui::Kelvo_DftImageObject>();
        // The ID is the page's index in m_vecImage and stays with the item when it is dragged.
        // ThumbnailRotate and CreateOutputFiles use it to get from a strip position back to the
        // page.
        item->setID(static_cast<int>(i));
        item->setTitle(Replace(GetImageTitle(static_cast<int>(i)), ':', '/'));
        item->setImageOf(turned);
        // Codes 4750 to 4753 stand for 0 to 3 turns, so 4752 gives 2. Codes outside that range are
        // clamped to the nearest end.
        item->setRotate(std::clamp(m_vecImage[i].info.rotation - 4750, 0, 3));
        m_ImageObjectList.push_back(std::move(item));
    }
}

bool Kelvo_DlgMain::StartSaveDialog() {
    // The items have to exist before the strip gets its data source, which counts and returns
    // them.
    InitImageListView(kThumbnail);
    settingsui::Kelvo_CustomListView* strip = Strip();
    if (!strip) return false;
    m_stripSource = std::make_shared<StripSource>(this);
    strip->setDataSource(m_stripSource);
    strip->setCanDragDrop(true);
    strip->setHasString(true);
    strip->UpdateItem();
    strip->SelectItem(0);
    strip->viewport()->update();

    // The loader: one page after the other on the window's serial queue,
    // through the driver (which holds the engine lock), never on the GUI
    // thread. Each picture is copied before its buffer goes and reaches the
    // strip by a post.
    m_loaderRunning = true;
    // The flag is shared with the job, so it is cleared before the job is posted.
    m_loaderCancel->store(false);
    m_OperationQueue = dispatch::SerialQueue::create("orbellina.pages");
    std::shared_ptr<Kelvo_DlgMain> self = m_weakSelf.lock();
    // The job walks copies of both lists, so dragging pages meanwhile doesn't shift its indexes.
    // The items themselves are shared, so each picture still lands on the right page wherever it
    // has been moved.
    std::vector<core::ImageObject> pages = m_vecImage;
    std::vector<std::shared_ptr<settingsui::Kelvo_DftImageObject>> items = m_ImageObjectList;
    const qreal ratio = devicePixelRatioF();
    const int context = uicid();
    auto cancel = m_loaderCancel;
    m_OperationQueue->post([self, pages, items, ratio, context, cancel] {
        auto driver = dialogServices()->driver;
        // The driver is asked for device pixels: at a ratio of 1.5 the size is 222.
        const int size = static_cast<int>(kThumbnail * ratio);
        for (size_t i = 0; i < pages.size() && driver; ++i) {
            if (cancel->load() || driver->IsCancel()) break;
            // A local copy, so nothing the load writes to it reaches the page list. Its width and
            // height are read after the call to describe the buffer.
            core::ImageInfo info = pages[i].info;
            std::unique_ptr<uint8_t[]> buffer = driver->LoadThumbnail(context, pages[i].path, info, size);
            // The first page that fails ends the whole run; the pages after it keep their
            // placeholder.
            if (!buffer || cancel->load()) break;
            QImage picture = ToImage(buffer.get(), info.width, info.height);
            buffer.reset();
            if (picture.isNull()) break;
            picture.setDevicePixelRatio(ratio);
            // The item takes its picture here (it turns its copies off the GUI
            // thread); the strip repaints by a post.
            if (i < items.size() && items[i]) items[i]->setImage(picture);
            ui::postToMainThread([self] {
                if (auto* strip = self->Strip()) strip->viewport()->update();
            });
        }
        // Posted however the loop ended, also after a cancel or without a driver, because an exit
        // that waits for the loader is finished in LoaderEnded.
        ui::postToMainThread([self] { self->LoaderEnded(); });
    });
    return true;
}

void Kelvo_DlgMain::LoaderEnded() {
    m_loaderRunning = false;
    m_OperationQueue.reset();
    if (!m_exiting) return;
    // An exit asked for while the loader ran is completed here. The sign of m_pendingExit carries
    // a flag: -2 becomes FinishExit(2, true), and 2 becomes FinishExit(2, false).
    const int code = m_pendingExit < 0 ? -m_pendingExit : m_pendingExit;
    FinishExit(code, m_pendingExit < 0);
}

void Kelvo_DlgMain::GetFilePrefix(bool noStamp) {
    // Stays in use only if the layout has neither kind of field; an empty field gives an empty
    // prefix.
    std::string prefix = "IMG";
    // The field is an editable combo box on the model's page (its list holds
    // the names used before), a plain entry field elsewhere.
    QWidget* field = m_UIItems.GetInstance(kPrefixField);
    if (auto* edit = qobject_cast<QLineEdit*>(field)) {
        // "a/b" is stored as "a:b"; the strip titles turn it back for display.
        prefix = Replace(edit->text().toStdString(), '/', ':');
    } else if (auto* combo = qobject_cast<QComboBox*>(field)) {
        prefix = Replace(combo->currentText().toStdString(), '/', ':');
    }
    // Kept without the time stamp for SaveChecks, which hands it to the driver while a message is
    // shown.
    m_strPrefixWODate = prefix;
    m_strPrefix = core::StringAddTimeStamp(prefix, noStamp);
}

std::string Kelvo_DlgMain::GetFilename(int index) const {
    char number[32];
    // With m_nBeginPage at 12, index 0 gives "_0012". The width is a minimum, so 10000 would take
    // five digits; SaveChecks refuses such a run.
    std::snprintf(number, sizeof number, "_%04d", index + m_nBeginPage);
    return m_strPrefix + number;
}

std::string Kelvo_DlgMain::GetImageTitle(int index) {
    // A negative index means the selected page. No selection, or an index past the last page,
    // gives an empty title.
    if (index < 0) {
        settingsui::Kelvo_CustomListView* strip = Strip();
        index = strip ? strip->selectedItem() : -1;
        if (index < 0) return {};
    }
    if (index >= static_cast<int>(m_vecImage.size())) return {};
    // Pages of a multi-page PDF have no file of their own, so they are titled by their number
    // counted from 1 instead of by a file name.
    if (GetFormat() == core::kFormatMultiPDF) {
        QString text = QString::fromStdString(Read(uicid(), 9143));
        text.replace(QLatin1String("%d"), QString::number(index + 1));
        return text.toStdString();
    }
    return GetFilename(index);
}

// The order matters: the prefix and the folder decide which existing numbers are found, these set
// m_nBeginPage, and the titles are built from the prefix and that number.
void Kelvo_DlgMain::UpdateSaveDialog() {
    const int u = uicid();
    const bool dated = GetValue(u, 0x50020) != ids::value::kOff;
    // A date folder means no stamp in the names.
    GetFilePrefix(dated);
    settingsui::CUIItemCore* folderRow = m_UIItems.Find(kFolderPopup);
    const std::string key = folderRow ? Read(u, folderRow->Value()) : std::string();
    // A key that doesn't expand to a directory is used as the folder itself.
    const std::string folder = core::AddDateFolder(core::ExpandDirectory(key).value_or(key), dated);
    // If the highest number found is 7, the first page becomes 8.
    m_nBeginPage = core::FindMaxFileNumber(folder, m_strPrefix, dated) + 1;
    for (size_t k = 0; k < m_ImageObjectList.size(); ++k)
        m_ImageObjectList[k]->setTitle(Replace(GetImageTitle(static_cast<int>(k)), ':', '/'));
    if (auto* strip = Strip()) strip->viewport()->update();
}

void Kelvo_DlgMain::ThumbnailRotate(int ctrlId) {
    settingsui::Kelvo_CustomListView* strip = Strip();
    if (!strip) return;
    const int selected = strip->selectedItem();
    if (selected < 0 || selected >= static_cast<int>(m_ImageObjectList.size())) return;
    auto& item = m_ImageObjectList[static_cast<size_t>(selected)];
    // The selection is a position in the strip, while the rotation belongs to the page, so the way
    // goes through the item's ID.
    const int page = item->ID();
    if (page < 0 || page >= static_cast<int>(m_vecImage.size())) return;
    uint16_t& code = m_vecImage[static_cast<size_t>(page)].info.rotation;
    // An unknown code is left alone, since the arithmetic below only holds for these four.
    if (code < 4750 || code > 4753) return;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // In a right-to-left layout the two buttons swap their direction.
    const bool backwards = (ctrlId == ids::control::kRotateLeft) != rtl;
    // Adding 3 modulo 4 is one step back without going negative: 4750 backwards becomes 4753, and
    // 4753 forwards becomes 4750.
    code = static_cast<uint16_t>(4750 + (code - 4750 + (backwards ? 3 : 1)) % 4);
    item->setRotate(code - 4750);
    strip->viewport()->update();
}

bool Kelvo_DlgMain::MoveItems(const std::vector<int>& indexes, int target) {
    // Titles are remembered by position before the move and dealt out again afterwards.
    std::vector<std::string> titles;
    for (auto& item : m_ImageObjectList) titles.push_back(item->title());
    const int last = indexes.empty() ? -1 : indexes.back();
    const int n = static_cast<int>(m_ImageObjectList.size());
    if (target >= 0 && last >= 0 && last < n) {
        auto item = m_ImageObjectList[static_cast<size_t>(last)];
        m_ImageObjectList.erase(m_ImageObjectList.begin() + last);
        // The target counts positions from before the removal, so it drops by one when the item
        // came from further left. Of five items, moving 1 to 4 inserts at 3, and moving 3 to 1
        // inserts at 1. A target of 5 is the end and inserts at 4.
        const int at = std::clamp(last < target ? target - 1 : target, 0, n - 1);
        m_ImageObjectList.insert(m_ImageObjectList.begin() + at, item);
    }
    // Titles belong to positions: the numbering stays in order.
    for (size_t k = 0; k < m_ImageObjectList.size() && k < titles.size(); ++k)
        m_ImageObjectList[k]->setTitle(titles[k]);
    if (auto* strip = Strip()) strip->viewport()->update();
    return true;
}

void Kelvo_DlgMain::CreateOutputFiles(int format) {
    if (Strip()) {
        // Brings the pages into the order of the strip. The IDs refer to the present order of
        // m_vecImage, so the new list is built beside it.
        std::vector<core::ImageObject> ordered;
        for (auto& item : m_ImageObjectList) {
            const int id = item->ID();
            if (id >= 0 && id < static_cast<int>(m_vecImage.size()))
                ordered.push_back(m_vecImage[static_cast<size_t>(id)]);
        }
        // Taken over only if it is complete, so a mismatch between items and pages can't drop a
        // page.
        if (ordered.size() == m_vecImage.size()) m_vecImage = std::move(ordered);
    }
    m_vecOutputFiles.clear();
    m_vecOutputFiles.reserve(10);
    // A multi-page PDF is one file for all pages; without pages there is no output at all.
    const size_t count = format == core::kFormatMultiPDF ? std::min<size_t>(1, m_vecImage.size()) : m_vecImage.size();
    for (size_t i = 0; i < count; ++i) {
        core::ImageObject out;
        out.path = core::GetOutputPath(GetFilename(static_cast<int>(i)), format, uicid());
        out.info = core::ImageInfo{0, 0, 0, 0, 0, 4750};
        m_vecOutputFiles.push_back(std::move(out));
    }
}

void Kelvo_DlgMain::RemoveFile() {
    for (const core::ImageObject& page : m_vecImage) {
        std::error_code ec;
        // The error_code overload reports failures without throwing, so one file that can't be
        // removed doesn't keep the rest.
        std::filesystem::remove(page.path, ec);  // failures are ignored
    }
}

// Cancel deletes the scanned pages: the question says so and how many; its
// second button keeps the dialog open.
int Kelvo_DlgMain::AskDiscardPages() {
    auto messages = settingsui::services().messages;
    if (!messages) return core::kAnswerOK;
    const int u = uicid();
    const size_t count = m_vecImage.size();
    // The singular text is used for exactly one page.
    QString text = QString::fromStdString(Read(u, count == 1 ? core::sid::kDiscardPage : core::sid::kDiscardPages));
    text.replace(QLatin1String("%d"), QString::number(count));
    return messages->Ask(this, text.toStdString(), {Read(u, core::sid::kDeletePages), Read(u, core::sid::kKeepPages)},
                         u);
}

// True lets the dialog close with this code, and false keeps it open. Every refusal comes before
// any output is created here, so the user can correct the settings and try again.
bool Kelvo_DlgMain::SaveChecks(int code) {
    UpdateUI();
    const int format = GetFormat();
    // The largest values over all pages, so a single oversized page is enough to stop a PDF.
    int32_t depth = 0, side = 0;
    for (const core::ImageObject& page : m_vecImage) {
        depth = std::max(depth, page.info.dataDepth);
        side = std::max({side, page.info.width, page.info.height});
    }
    // Without pages nothing would be lost, so no question is asked. Otherwise only answer 1 lets
    // the dialog close.
    if (code == core::kAnswerCancel) return m_vecImage.empty() || AskDiscardPages() == 1;
    if (code != core::kAnswerOK) return true;
    const int u = uicid();
    settingsui::CUIItemCore* folderRow = m_UIItems.Find(kFolderPopup);
    const std::string key = folderRow ? Read(u, folderRow->Value()) : std::string();
    // Unlike in UpdateSaveDialog, the raw key is no substitute: one that doesn't expand is checked
    // as an empty path.
    const std::string folder = core::ExpandDirectory(key).value_or(std::string());
    if (!core::IsDirectory(folder)) {
        Message(619009);
        return false;
    }
    if (!core::IsEnableAccess(folder, false)) {
        Message(652289);
        return false;
    }
    // Low disk space is only a warning: answer 2 goes back to the dialog, any other saves anyway.
    if (!core::CheckDiskspace(Read(u, 0xA0009), 1024.0) && Message(649473) == 2) return false;
    // Keeps the last number at 9999 or below. Ten pages from 9990 add up to 10000 and pass; from
    // 9991 the sum is 10001 and is refused, as the last page would be number 10000.
    if (static_cast<int64_t>(m_vecImage.size()) + m_nBeginPage >= 10001) {
        auto driver = dialogServices()->driver;
        // The driver has the prefix only around the message; it is withdrawn straight after.
        if (driver) driver->SetFilePrefix(m_strPrefixWODate);
        Message(619265);
        if (driver) driver->SetFilePrefix(std::nullopt);
        return false;
    }
    const bool pdf = format == 4325 || format == core::kFormatMultiPDF;
    // Signed: pages whose size is unknown (-1) pass.
    if (pdf && side > static_cast<int32_t>(m_nPDFPixelLimits)) {
        Message(618241);
        return false;
    }
    const bool lossy = format == 4320 || format == 4321 || pdf;
    if (lossy && (depth == 16 || depth == 48) && Message(618497) == 2) return false;
    return true;
}

}  // namespace dialogs
