// The flow layout: controls run left to right over three columns; line
// breaks, indents, advances and boxes steer the running position. Qt's
// coordinates are y-down, so no flip is needed.
#include <QApplication>
#include <QLabel>
#include <QSlider>
#include <algorithm>

#include "orb_ids.h"
#include "services.h"
#include "settingsui/metrics.h"
#include "settingsui/size_table.h"
#include "settingsui/ui_items.h"

namespace settingsui {

namespace {

bool rtl() { return QApplication::layoutDirection() == Qt::RightToLeft; }
bool isImageRow(int t) { return t == 3407 || t == 3438 || t == 3439; }
bool takesImageRoom(int t) { return t == 3417 || t == 3419 || t == 3420 || t == 3432; }

// These types stop the searches for a neighbour on the same row: a break, a box start or end, and
// 3411, which also begins a new row.
bool endsRow(int t) { return t == 3400 || t == 3408 || t == 3409 || t == 3411 || t == 3451; }
bool isOneLineLabel(int t) { return t == 3403 || t == 3405 || t == 3449 || t == 3450; }
bool isField(int t) { return t >= 3424 && t <= 3430; }

// Room kept clear after the text of a wrapping label that another control
// follows on its row: its lines would otherwise run on into the next column.
constexpr int kTextGap = 8;

int systemLineHeight() {
    // pointSizeF() is -1 for a font set in pixels, hence the fallback. Points become pixels at 96
    // per inch: 9 pt gives 12.
    QFont f = QApplication::font();
    double pt = f.pointSizeF() > 0 ? f.pointSizeF() : 13.0;
    return int(pt * 96 / 72.0);
}

}  // namespace

// Scales the columns in proportion. The gaps count in the sum but stay fixed themselves: with a
// gap of 10, {220, 270, 120} sums to 630, and a total of 1260 gives {440, 540, 240}. The empty
// check also keeps size() - 1 from wrapping round.
void CUIItems::AdjustColumnWidth(std::vector<int>& widths, int total, YsqSize gap) {
    if (widths.empty()) return;
    long sum = 0;
    for (int w : widths) sum += w;
    sum += long(gap.nWidth) * long(widths.size() - 1);
    if (sum == total || sum == 0) return;
    for (int& w : widths) w = int(long(w) * total / sum);
}

// Moves the running position past one control. The measuring pass, the box dry run and the placing
// pass all use it, so a changed rule here changes them together. In the default case a 100x20
// control at x 10 with gaps of 10 moves x to 120, makes the row at least 30 deep and uses up one
// column.
void CUIItems::NextControlPos(YsqLayout& l, const CUIItemCore& item, YsqSize s, YsqSize gap) {
    const int gw = gap.nWidth, gh = gap.nHeight;
    const int ow = std::abs(m_LayoutOffset.nWidth);
    switch (item.CtrlType()) {
        case 3400:
            l.x = l.left + gw + ow;
            l.y += l.rowHeight;
            l.count = l.rowHeight = l.lineHeight = 0;
            break;
        case 3401:
            // An indent moves x without using a column; Sizer::size() takes the same amount off
            // the next control, so its right edge stays where it was.
            l.x += item.Value() * gw;
            break;
        case 3402:
        case 3418:
            l.x += s.nWidth;
            l.rowHeight = std::max(l.rowHeight, s.nHeight + gh);
            ++l.count;
            break;
        case 3407:
        case 3438:
        case 3439:
            // A picture leaves x and count alone. Its height becomes the line height on which
            // later labels of the row are centred, and the next control makes room for it through
            // xShift in Sizer::size().
            l.rowHeight = std::max(l.rowHeight, s.nHeight + gh);
            l.lineHeight = std::max(l.lineHeight, s.nHeight);
            break;
        case 3408:
        case 3451:
            // Saves the y below the box for its 3409, then restarts inside it, since the contents
            // are placed relative to the box. A box at y 100, 70 high with a gap of 5, saves 175,
            // and its end continues at 180.
            l.stack.push_back(l.y + s.nHeight + gh);
            l.x = l.left + gw;
            l.y = (item.CtrlType() == 3408 ? 8 : 3) * gh;
            l.count = l.rowHeight = 0;
            break;
        case 3409:
            l.x = l.left + gw;
            // An end without an open box leaves y as it is.
            if (!l.stack.empty()) {
                l.y = l.stack.back() + gh;
                l.stack.pop_back();
            }
            l.count = l.rowHeight = 0;
            l.lineHeight = 26;
            break;
        case 3411:
            l.x = l.left + gw;
            l.y += l.rowHeight;
            l.count = l.rowHeight = 0;
            l.lineHeight = 26;
            break;
        case 3414:
            l.x += s.nWidth + gw;
            ++l.count;
            break;
        case 3431:
            break;
        default:
            l.x += s.nWidth + gw;
            l.rowHeight = std::max(l.rowHeight, s.nHeight + gh);
            ++l.count;
            break;
    }
}

size_t CUIItems::NextVisible(size_t i) const {
    for (size_t k = i + 1; k < m_vecCtrlItems.size(); ++k)
        if (m_vecCtrlItems[k].IsVisible()) return k;
    return m_vecCtrlItems.size();
}

namespace {

// Sizing rules shared by measuring and placing, so that both reach the same sizes. widths is a
// reference and follows column changes at once; layoutWidth is a copy that LayoutUIItem() must
// renew when its own value changes.
struct Sizer {
    CUIItems& list;
    std::vector<CUIItemCore>& rows;
    std::vector<int>& widths;
    YsqSize gap;
    int layoutWidth;

    // The size of row i at the running position (the size rules before placing).
    YsqSize size(size_t i, const YsqLayout& l, int openBoxes, int* xShift) const {
        const CUIItemCore& r = rows[i];
        const int gw = gap.nWidth;
        const int t = r.CtrlType();
        // A fourth or later control on a row is measured against the first column.
        size_t col = l.count >= 3 || widths.empty() ? 0 : size_t(l.count);
        if (col >= widths.size()) col = 0;
        int colW = widths.empty() ? 0 : widths[col];
        // The outer columns pay for the box edges: at depth 2 with a gap of 10, the first and the
        // last column each lose 40.
        if (col == 0 || col + 1 == widths.size()) colW -= 2 * gw * openBoxes;
        YsqSize s = (t == 3408 || t == 3451) ? YsqSize{} : r.GetCtrlSize(colW, l.lineHeight);
        if (t == 3423 && rtl()) s.nWidth = 2 * 24 + 2 * gw;
        if ((t == 3440 || t == 3443 || t == 3444) && r.TextHeight() > 0)
            s.nHeight = std::max(s.nHeight, r.TextHeight());
        // A control that fills the first column and has a break as its next visible item is alone
        // on its row, so it takes the whole layout width, less six gaps for each open box.
        if (col == 0 && s.nWidth == colW) {
            size_t n = i + 1;
            while (n < rows.size() && !rows[n].IsVisible()) ++n;
            if (n < rows.size() && rows[n].CtrlType() == 3400) s.nWidth = layoutWidth - 6 * gw * openBoxes;
        }
        // Adds the height of one tile when n tiles share the width with 12 between them: 492 wide
        // and n = 4 gives (492 - 48 + 12) / 4 = 114. The test on Items()[2] keeps n above zero for
        // the division.
        if (t == 3433 && r.Items().size() >= 3 && r.Items()[2] > 0) {
            int n = r.Items()[2];
            s.nHeight += (s.nWidth - 12 * n + 12) / n;
        }
        // Pictures directly before and after both narrow the control, but only one before it also
        // shifts it right. Measuring passes a null xShift because it needs no position.
        if (takesImageRoom(t)) {
            if (i > 0 && rows[i - 1].IsVisible() && isImageRow(rows[i - 1].CtrlType()) &&
                !rows[i - 1].Items().empty()) {
                s.nWidth -= rows[i - 1].Items()[0];
                if (xShift) *xShift += rows[i - 1].Items()[0];
            }
            if (i + 1 < rows.size() && rows[i + 1].IsVisible() && isImageRow(rows[i + 1].CtrlType()) &&
                !rows[i + 1].Items().empty())
                s.nWidth -= rows[i + 1].Items()[0];
        }
        if (i > 0 && rows[i - 1].CtrlType() == 3401 && rows[i - 1].IsVisible() && t != 3416 && t != 3445)
            s.nWidth -= rows[i - 1].Value() * gw;
        s.nWidth = std::max(0, s.nWidth);
        return s;
    }

    // The matching end (3409) of the box at i, or rows.size().
    size_t boxEnd(size_t i) const {
        // Counts nested starts, so an inner 3409 does not close the outer box.
        int depth = 0;
        for (size_t k = i; k < rows.size(); ++k) {
            int t = rows[k].CtrlType();
            if (t == 3408 || t == 3451) ++depth;
            if (t == 3409 && --depth == 0) return k;
        }
        return rows.size();
    }

    // Measures the box at i by a dry run of its contents: (width, height).
    YsqSize measureBox(size_t i, int openBoxes) const {
        // Runs the contents through size() and NextControlPos() on a fresh layout; an inner box is
        // measured by recursion, then skipped to its end and given a row of its own.
        const int gw = gap.nWidth, gh = gap.nHeight;
        YsqLayout l;
        l.x = gw;
        l.y = (rows[i].CtrlType() == 3408 ? 8 : 3) * gh;
        int widest = 0;
        size_t end = boxEnd(i);
        for (size_t k = i + 1; k < end && k < rows.size(); ++k) {
            const CUIItemCore& r = rows[k];
            if (!r.IsVisible()) {
                // Jumps to the end of a hidden box, so its contents add nothing even where they
                // are marked visible themselves.
                if (r.CtrlType() == 3408 || r.CtrlType() == 3451) k = boxEnd(k);
                continue;
            }
            YsqSize s;
            if (r.CtrlType() == 3408 || r.CtrlType() == 3451) {
                s = measureBox(k, openBoxes + 1);
                widest = std::max(widest, l.x + s.nWidth);
                l.rowHeight = std::max(l.rowHeight, s.nHeight + gh);
                l.y += l.rowHeight;
                l.x = gw;
                l.count = l.rowHeight = 0;
                k = boxEnd(k);
                continue;
            }
            s = size(k, l, openBoxes + 1, nullptr);
            s.nWidth = std::max(s.nWidth, r.TextWidth());
            list.NextControlPos(l, r, s, gap);
            if (r.CtrlType() != 3400) widest = std::max(widest, l.x);
        }
        // The last row has no break behind it, so its height is added here. A 3408 box with a
        // vertical gap of 5 and one control 20 high gives 40 + 25 + 5 = 70.
        int height = l.y + (l.count > 0 ? l.rowHeight : 0) + gh;
        int width = std::max(0, widest + gw);
        // The box is at least as wide as its own text plus four gaps.
        width = std::max(width, rows[i].TextWidth() + 4 * gw);
        return {width, height};
    }
};

}  // namespace

// A control that would reach past the layout width on a row it does not start
// continues on the next row (outside boxes): a long row of check boxes stays
// inside its page instead of widening it, and with it every column.
bool CUIItems::WrapsRow(int type, int x, int count, int width, int openBoxes, YsqSize size, YsqSize gap) const {
    // These types steer the position, draw beside another control or size themselves apart from
    // the row, so they stay where they are.
    switch (type) {
        case 3400:
        case 3401:
        case 3402:
        case 3407:
        case 3408:
        case 3409:
        case 3411:
        case 3414:
        case 3415:
        case 3418:
        case 3431:
        case 3438:
        case 3439:
        case 3451:
            return false;
        default:
            break;
    }
    // With a gap of 10, no offset and a width of 600 the edge is 610: at x 500 a control 110 wide
    // stays and one 120 wide wraps. count > 0 keeps a control wider than the page from wrapping at
    // the start of a row, where a break would gain nothing.
    const int edge = gap.nWidth + std::abs(m_LayoutOffset.nWidth) + width;
    return width > 0 && openBoxes == 0 && count > 0 && x + size.nWidth > edge;
}

// The measuring pass: walks the items much as LayoutUIItem() does, but places nothing. It returns
// the total size and also changes its input: widths may be replaced by a 3415 item and grow to fit
// texts, and m_dUIScaling is set anew.
YsqSize CUIItems::CalcTotal(std::vector<int>& widths, YsqSize gap) {
    const int gw = gap.nWidth, gh = gap.nHeight;
    const int ow = std::abs(m_LayoutOffset.nWidth), oh = std::abs(m_LayoutOffset.nHeight);
    const int pw = m_sizeParent.nWidth;
    m_dUIScaling = 1.0;
    std::vector<double> scale(widths.size(), 1.0);
    YsqLayout l;
    l.x = gw + ow;
    l.y = oh + 2 * gh;
    long widest = std::max(0, pw);
    int widestBox = 0;
    int thumbs = 0;
    bool inAdvance = false;
    Sizer sizer{*this, m_vecCtrlItems, widths, gap, std::max(pw, 0)};
    int openBoxes = 0;
    for (size_t i = 0; i < m_vecCtrlItems.size(); ++i) {
        CUIItemCore& r = m_vecCtrlItems[i];
        const int t = r.CtrlType();
        if (!r.IsVisible()) {
            if (t == 3408 || t == 3451) i = sizer.boxEnd(i);
            continue;
        }
        if (t == 3415) {
            auto& o = r.Items();
            long sum = 0;
            for (int v : o) sum += v;
            // A negative sum stands for the parent's width and leaves the columns alone.
            if (sum < 0) {
                widest = std::max<long>(widest, m_pParent ? m_pParent->width() : 0);
                continue;
            }
            if (pw > 0 && sum > 0) {
                widths.clear();
                // The values are shares of the parent width without the gaps: {1, 1, 2} at 420
                // with a gap of 10 gives 100, 100 and 200. The growth factors restart with the new
                // columns.
                for (int v : o) widths.push_back(int(long(v) * (pw - gw * (long(o.size()) - 1)) / sum));
                scale.assign(widths.size(), 1.0);
            }
            widest = std::max<long>(widest, sum + long(gw) * (long(o.size()) - 1));
            continue;
        }
        if (t == 3402) inAdvance = true;
        YsqSize s;
        if (t == 3408 || t == 3451) {
            s = sizer.measureBox(i, openBoxes);
            widestBox = std::max(widestBox, s.nWidth);
            widestBox = std::max(widestBox, r.TextWidth());
        } else {
            s = sizer.size(i, l, openBoxes, nullptr);
            // Controls behind an advance are aligned to the row's end, so they neither wrap nor
            // widen their column.
            if (!inAdvance &&
                WrapsRow(t, l.x, l.count, pw, openBoxes, {std::max(s.nWidth, r.TextWidth()), s.nHeight}, gap)) {
                widest = std::max<long>(widest, l.x - 2 * gw - ow);
                // A made-up break resets the position by the same rule as a real one. The size is
                // then taken again, because the control now stands in the first column.
                NextControlPos(l, CUIItemCore(m_nUICID, 0, 0, 3400), {}, gap);
                s = sizer.size(i, l, openBoxes, nullptr);
            }
            size_t col = l.count >= 3 ? 0 : size_t(l.count);
            // A control right behind a 3421 that fills the second column is stretched over the
            // rest of the row.
            if (col == 1 && i > 0 && m_vecCtrlItems[i - 1].CtrlType() == 3421 && !widths.empty() &&
                s.nWidth == widths[1])
                s.nWidth = int(widest) - l.x - 6 * gw * openBoxes;
            if (t == 3433 && r.Items().size() >= 3) thumbs = r.Items()[2];
            if (!inAdvance && s.nWidth < r.TextWidth() && s.nWidth > 0) {
                // A text 330 wide in a 220 column gives 1.5. With a parent width this grows that
                // column at the end of the pass; without one it raises the scaling of the whole
                // page.
                double ratio = double(r.TextWidth()) / s.nWidth;
                if (pw > 0 && col < scale.size())
                    scale[col] = std::max(scale[col], ratio);
                else
                    m_dUIScaling = std::max(m_dUIScaling, ratio);
            }
            s.nWidth = std::max(s.nWidth, r.TextWidth());
        }
        if (t == 3400) {
            widest = std::max<long>(widest, l.x - 2 * gw - ow);
            inAdvance = false;
        }
        if (i + 1 == m_vecCtrlItems.size()) widest = std::max<long>(widest, long((l.x - 2 * gw - ow) / m_dUIScaling));
        NextControlPos(l, r, s, gap);
        if (t == 3408 || t == 3451) {
            // The box's contents were measured with it; continue behind its end.
            size_t end = sizer.boxEnd(i);
            // Feeding the matching end to NextControlPos() takes the saved y off the stack and
            // continues below the box. Setting i to it keeps the contents from being counted
            // twice.
            if (end < m_vecCtrlItems.size()) {
                NextControlPos(l, m_vecCtrlItems[end], {}, gap);
                i = end;
            }
        }
    }
    long W = std::max({widest, long(pw), long(widestBox)});
    if (pw >= 1) {
        long sum = 0;
        for (size_t k = 0; k < widths.size(); ++k) {
            widths[k] = int(widths[k] * scale[k]);
            sum += widths[k];
        }
        sum += long(gw) * (long(widths.size()) - 1);
        // Columns grown beyond the available width raise the scaling instead: a sum of 900 in 600
        // gives 1.5.
        if (sum > W && W > 0) m_dUIScaling = double(sum) / double(W);
    }
    long H = std::max<long>(l.y + (l.count > 0 ? l.rowHeight : 0), m_sizeParent.nHeight);
    // Room for one tile, with 10 between tiles: W = 630 and thumbs = 4 gives (630 - 40 + 10) / 4 =
    // 150.
    if (thumbs > 0) H += (W - 10 * thumbs + 10) / thumbs;
    return {int(W), int(H)};
}

// Prepares the list, measures it with CalcTotal(), places the items in list order and then grows
// boxes and page around what was placed. Items are inserted or erased only in the first step;
// later steps keep indices into the list and a reference to it, so the list must not change length
// there.
void CUIItems::LayoutUIItem() {
    const YsqSize gap{kCtrlSizeTable[0].width, kCtrlSizeTable[0].height};
    const int gw = gap.nWidth, gh = gap.nHeight;
    const int ow = std::abs(m_LayoutOffset.nWidth), oh = std::abs(m_LayoutOffset.nHeight);
    const int pw = m_sizeParent.nWidth;
    const int page = svc::GetValue(m_nUICID, 0x10002);
    std::vector<int> widths = page == ids::page::kSaveDialog ? std::vector<int>{210, 180, 70}
                              : pw < 1                       ? std::vector<int>{160, 180, 120}
                                                             : std::vector<int>{220, 270, 120};

    if (page == ids::page::kMain) {
        // Function buttons stand two to a row: breaks of earlier passes go, new ones come.
        std::erase_if(m_vecCtrlItems,
                      [](const CUIItemCore& r) { return r.CtrlType() == 3400 && r.CtrlID() == 0 && r.Value() == -1; });
        // The breaks inserted below carry id 0 and value -1, the marks the erase above looks for,
        // so repeated layouts do not pile them up.
        const bool merge = isSupportImageMerge();
        int run = 0;
        for (size_t i = 0; i < m_vecCtrlItems.size(); ++i) {
            CUIItemCore& r = m_vecCtrlItems[i];
            const int t = r.CtrlType();
            if (t == 3416) {
                if (r.CtrlID() == ids::page::kStitch || r.CtrlID() == 3797) r.SetVisible(merge ? kVisible : kHidden);
                if (!r.IsVisible()) continue;
                if (run == 2) {
                    CUIItemCore br(m_nUICID, 0, 0, 3400, -1);
                    // The insertion leaves r dangling, so nothing may use it afterwards. The break
                    // now stands at i and the button at i + 1, where the loop goes next and counts
                    // it as the first of its pair.
                    m_vecCtrlItems.insert(m_vecCtrlItems.begin() + long(i), br);
                    run = 0;
                    continue;  // the button is looked at again behind its break
                }
                ++run;
            } else if (t == 3443 || t == 3444) {
                r.SetUpdateString();
                r.UpdateStringMT();
                run = 0;
            } else if (!(t == 3400 && r.CtrlID() == 0)) {
                // A break with id 0 leaves the count alone; another kind of control starts the
                // pairs afresh.
                run = 0;
            }
        }
    }

    // A wrapping label with a neighbour on its row ends its lines short of
    // it (on the leading side of the neighbour in right-to-left layouts).
    for (size_t i = 0; i < m_vecCtrlItems.size(); ++i) {
        const CUIItemCore& r = m_vecCtrlItems[i];
        auto* label = qobject_cast<QLabel*>(r.CtrlInstance());
        if (!label || !r.IsVisible() || (r.CtrlType() != 3404 && r.CtrlType() != 3440)) continue;
        // Done before CalcTotal(), so measuring and placing meet the same margins. Without a
        // neighbour the margin goes back to 0, which undoes that of an earlier pass.
        const size_t next = NextVisible(i);
        const bool neighbour = next < m_vecCtrlItems.size() && !endsRow(m_vecCtrlItems[next].CtrlType());
        const int gapAfter = neighbour ? kTextGap : 0;
        label->setContentsMargins(rtl() ? gapAfter : 0, 0, rtl() ? 0 : gapAfter, 0);
    }

    YsqSize total = CalcTotal(widths, gap);
    // The page may come out wider than its parent when the contents need it; the columns are then
    // scaled to that width.
    int layoutWidth = std::max(pw, total.nWidth);
    AdjustColumnWidth(widths, layoutWidth, gap);

    YsqLayout l;
    l.x = gw + ow;
    l.y = oh + 2 * gh;
    // The first entry is the page itself and stays on the stack; right-to-left mirroring reads the
    // innermost one.
    std::vector<YsqSize> boxes{{layoutWidth, total.nHeight}};
    int measured = layoutWidth;
    int changes = 0;
    int openBoxes = 0;
    bool advanced = false;
    // A field set lower on its row to meet the middle of its label.
    size_t loweredField = m_vecCtrlItems.size();
    int fieldDrop = 0;
    Sizer sizer{*this, m_vecCtrlItems, widths, gap, layoutWidth};
    auto hideRange = [&](size_t from, size_t to) {
        for (size_t k = from; k <= to && k < m_vecCtrlItems.size(); ++k)
            changes += m_vecCtrlItems[k].SetItemPositionMT({0, 0}, {0, 0}, 0);
    };
    for (size_t i = 0; i < m_vecCtrlItems.size(); ++i) {
        CUIItemCore& r = m_vecCtrlItems[i];
        const int t = r.CtrlType();
        if (!r.IsVisible()) {
            // A hidden box takes its contents with it: they are set to zero size as well, then the
            // loop goes on behind the end.
            if (t == 3408 || t == 3451) {
                size_t end = sizer.boxEnd(i);
                hideRange(i, end);
                i = end;
                continue;
            }
            changes += r.SetItemPositionMT({0, 0}, {0, 0}, 0);
            continue;
        }
        if (t == 3415) {
            auto& o = r.Items();
            long sum = 0;
            for (int v : o) sum += v;
            if (sum < 0) {
                layoutWidth = m_pParent ? m_pParent->width() : layoutWidth;
            } else if (!o.empty()) {
                // Unlike in CalcTotal(), the raw values are scaled directly to the layout width.
                widths.assign(o.begin(), o.end());
                AdjustColumnWidth(widths, layoutWidth, gap);
                long gaps = long(gw) * (long(o.size()) - 1);
                if (sum > layoutWidth) layoutWidth = int(sum + gaps);
            }
            sizer.layoutWidth = layoutWidth;
            continue;
        }
        int xShift = 0;
        YsqSize s;
        // What follows an advance on its row keeps to it (the advance aligns
        // it to the row's end).
        if (t == 3402) advanced = true;
        if (t == 3400) advanced = false;
        if (t == 3408 || t == 3451) {
            s = sizer.measureBox(i, openBoxes);
        } else if (t == 3402) {
            // An advance takes what its row leaves over.
            YsqLayout dry;
            dry.x = 0;
            // What follows is measured in the column it will be placed in:
            // the advance itself takes one.
            dry.count = l.count + 1;
            for (size_t k = i + 1; k < m_vecCtrlItems.size() && m_vecCtrlItems[k].CtrlType() != 3400; ++k) {
                const CUIItemCore& n = m_vecCtrlItems[k];
                if (!n.IsVisible()) continue;
                YsqSize ns = sizer.size(k, dry, openBoxes, nullptr);
                // NextControlPos() adds a gap after a 3450, so one is taken off here and the label
                // counts with exactly its text width.
                ns.nWidth = n.CtrlType() == 3450 ? n.TextWidth() - gw : std::max(ns.nWidth, n.TextWidth());
                if (n.CtrlType() == 3418) dry.x += gw;
                NextControlPos(dry, n, ns, gap);
            }
            // With gaps of 10, no offset, a width of 600, x at 230 and one control of 100 to
            // follow, dry.x is 110 and the advance gets 290. That control then starts at 520 and
            // ends at 620.
            s = {std::max(0, 3 * gw + layoutWidth + ow - dry.x - l.x), 0};
        } else {
            s = sizer.size(i, l, openBoxes, &xShift);
            if (!advanced && pw > 0 &&
                WrapsRow(t, l.x, l.count, layoutWidth, openBoxes, {std::max(s.nWidth, r.TextWidth()), s.nHeight},
                         gap)) {
                measured = std::max(measured, l.x - 3 * gw - ow);
                NextControlPos(l, CUIItemCore(m_nUICID, 0, 0, 3400), {}, gap);
                // size() adds to xShift, so the first call's share must go before the second.
                xShift = 0;
                s = sizer.size(i, l, openBoxes, &xShift);
            }
        }
        if (t != 3402) s.nWidth = std::max(s.nWidth, r.TextWidth());
        if (r.CtrlID() == 3803) s.nWidth = r.TextWidth();

        YsqPoint p{l.x + xShift, l.y};
        if (t == 3408 || t == 3451) p.nX = 4;
        const int lh = l.lineHeight;
        // Only for rows without a line height; where a picture or a header has set one, the label
        // is centred on that further down.
        if (lh <= 0 && isOneLineLabel(t)) {
            // A label before a field on its row and the field share one middle
            // (the label at the field's height; a field lower than the label's
            // text moves down to its middle): both centre their line, so the
            // texts share one baseline.
            bool fieldAhead = false;
            for (size_t k = NextVisible(i); k < m_vecCtrlItems.size() && !endsRow(m_vecCtrlItems[k].CtrlType());
                 k = NextVisible(k)) {
                if (m_vecCtrlItems[k].CtrlType() == 3432) {
                    // A slider draws its groove above its middle (its ticks are
                    // below): the label's line is centred on the groove.
                    const auto* slider = qobject_cast<const QSlider*>(m_vecCtrlItems[k].CtrlInstance());
                    const QWidget* label = r.CtrlInstance();
                    if (slider && label) {
                        const YsqSize size = m_vecCtrlItems[k].GetCtrlSize(0, 0);
                        const QRect groove = sliderGroove(slider, QSize(std::max(1, size.nWidth), size.nHeight));
                        const int hint = label->minimumSizeHint().height();
                        // Twice the groove's middle, as the label's height centres its text.
                        const int twice = groove.top() + groove.bottom() + 1;
                        s.nHeight = std::max(hint, twice);
                        // A label taller than that lowers the slider to its middle.
                        if (hint > twice) {
                            loweredField = k;
                            fieldDrop = (hint - twice) / 2;
                        }
                    }
                    fieldAhead = true;
                    break;
                }
                if (!isField(m_vecCtrlItems[k].CtrlType())) continue;
                fieldAhead = true;
                const int field = m_vecCtrlItems[k].GetCtrlSize(0, 0).nHeight;
                const QWidget* label = r.CtrlInstance();
                // A field 25 high beside a label needing 31 gives a label height of 31 and a drop
                // of 3. With a label needing 17, the label becomes 25 high and the field stays.
                s.nHeight = std::max(field, label ? label->minimumSizeHint().height() : 0);
                loweredField = k;
                fieldDrop = (s.nHeight - field) / 2;
                // Trailing labels are set 3 lower when placed; the field's row is their place.
                if (t == 3405 || t == 3450) p.nY -= 3;
                break;
            }
            // A label after a field (a hint) is centred on it as placed.
            for (size_t k = i; !fieldAhead && k-- > 0 && !endsRow(m_vecCtrlItems[k].CtrlType());) {
                const QWidget* field = m_vecCtrlItems[k].CtrlInstance();
                if (!m_vecCtrlItems[k].IsVisible() || !isField(m_vecCtrlItems[k].CtrlType()) || !field) continue;
                const QWidget* label = r.CtrlInstance();
                // A label taller than the field keeps its own place and height.
                if (label && label->minimumSizeHint().height() <= field->height()) {
                    p.nY = field->y() - ((t == 3405 || t == 3450) ? 3 : 0);
                    s.nHeight = field->height();
                }
                break;
            }
        }
        // The drop found at the label is applied when the loop reaches the field, and then cleared
        // so that it counts once.
        if (i == loweredField) {
            p.nY += fieldDrop;
            loweredField = m_vecCtrlItems.size();
        }
        if (lh > 0) {
            // One-line labels are centred by their own height, wrapping ones by a single text
            // line, so a long text starts level with the middle and runs on downwards.
            if (t == 3403 || t == 3449) p.nY += (lh - s.nHeight) / 2;
            if (t == 3404 || t == 3440) p.nY += (lh - systemLineHeight()) / 2;
            if (t == 3443 || t == 3444) p.nY += (lh - s.nHeight) / 2 + (50 - s.nHeight) / 2;
        }
        size_t col = l.count >= 3 ? 0 : size_t(l.count);
        int colW = col < widths.size() ? widths[col] : 0;
        // In a 120 column a picture 40 wide moves by 40 when centred (3438) and by 80 when set to
        // the end (3439).
        if (t == 3438) p.nX += std::max(0, (colW - s.nWidth) / 2);
        if (t == 3439) p.nX += std::max(0, colW - s.nWidth);
        if (isImageRow(t) && i > 0 && takesImageRoom(m_vecCtrlItems[i - 1].CtrlType())) p.nX -= gw;
        if (t == 3431) p.nX -= gw + 2;
        if (rtl()) {
            // Mirrored inside the current box; the outer one keeps the margins.
            int boxWidth = boxes.back().nWidth;
            // On the page, a control at x 10, 100 wide, in 600 with a gap of 10 and no offset goes
            // to 510. It ends at 610 of 620, which keeps the same margin of 10 on the other side.
            p.nX = boxes.size() == 1 ? boxWidth - p.nX - s.nWidth + 2 * (gw + ow) : boxWidth - p.nX - s.nWidth;
        }
        if (t == 3400) measured = std::max(measured, l.x - 3 * gw - ow);

        if (int(i) == m_nNeedlessRedraw) m_sizeNeedlessRedraw = {0, l.y - gh};
        changes += r.SetItemPositionMT(p, s, lh);
        // A control set lower on its row (centred on a picture) makes the row
        // deep enough for its shifted bottom.
        YsqSize taken = s;
        if (t != 3408 && t != 3451) taken.nHeight += std::max(0, p.nY - l.y);
        NextControlPos(l, r, taken, gap);
        if (t == 3408 || t == 3451) {
            // Pushed after the box itself was placed, so the box is mirrored in its parent and its
            // contents in the box.
            boxes.push_back({s.nWidth, s.nHeight});
            ++openBoxes;
        } else if (t == 3409 && boxes.size() > 1) {
            boxes.pop_back();
            --openBoxes;
        }
    }
    for (auto& r : m_vecCtrlItems) r.ResetUpdateLayout();
    m_size = {measured + 2 * (gw + ow), oh + l.y + (l.count > 0 ? l.rowHeight : 0)};
    // Qt clips children to their parent: a box grows to hold what was placed
    // in it (inner boxes first), and the laid-out size covers every control.
    for (auto it = m_vecCtrlItems.rbegin(); it != m_vecCtrlItems.rend(); ++it) {
        QWidget* box = it->CtrlInstance();
        if (!box || box->isHidden() || (it->CtrlType() != 3408 && it->CtrlType() != 3451)) continue;
        QRect inner = box->childrenRect();
        if (inner.isEmpty()) continue;
        // QRect::right() is one less than left plus width, hence the + 1: a last pixel at 299 with
        // a gap of 10 needs 310. The box can only grow here.
        QSize need(std::max(box->width(), inner.right() + 1 + gw), std::max(box->height(), inner.bottom() + 1 + gh));
        if (need != box->size()) {
            box->resize(need);
            ++changes;
        }
    }
    for (auto& r : m_vecCtrlItems) {
        QWidget* w = r.CtrlInstance();
        // Controls inside boxes have coordinates relative to their box and are covered by its
        // geometry, so only direct children of the page count.
        if (!w || w->isHidden() || w->parentWidget() != m_pParent) continue;
        m_size.nWidth = std::max(m_size.nWidth, w->geometry().right() + 1 + gw + ow);
        m_size.nHeight = std::max(m_size.nHeight, w->geometry().bottom() + 1 + gh);
    }
    if (changes > 0) m_bIsUpdateFlag = true;
}

}  // namespace settingsui
