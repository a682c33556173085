// Checks of laid-out widgets that window tests share: no two visible siblings
// overlap (boxes and lines aside) and no caption is clipped. Each returns the
// problems found, one line each, so that a test can print them.
#pragma once

#include <QImage>
#include <QString>
#include <string>
#include <vector>

class QWidget;

namespace settingsui {
class SettingsBridge;
}

namespace settingsui_test {

// What the control engine relies on in a settings bridge's page description
// (the consumer's contract, for the scripted page and for the real bridge):
// a count of 0 to 0xFFFF, known control types, enable and visibility values of
// their two kinds, at most 240 options, and the same answers when read twice.
// Returns the problems found.
std::vector<std::string> PageDescriptionProblems(settingsui::SettingsBridge& bridge, int uicid);

// Visible child widgets of `parent` (recursively, per parent) whose frames
// overlap a sibling's.
std::vector<std::string> Overlaps(const QWidget* parent);

// Visible labels, buttons, check boxes, radios and combo boxes below `parent`
// that are narrower or lower than their text needs in their own font (a
// wrapped label: lower than its text at its width).
std::vector<std::string> ClippedCaptions(const QWidget* parent);

// Visible controls below `parent` that reach beyond their parent widget (Qt
// clips them there), and beyond `parent` itself when `size` is given.
std::vector<std::string> OutsideParent(const QWidget* parent);

// Controls of `window` (outside scroll areas) that come nearer than `margin`
// to its left, right or bottom edge.
std::vector<std::string> MarginProblems(const QWidget* window, int margin);

// Texts that crowd one another: the lines of two labels side by side on a
// row less than `gap` apart, and a label's text less than `gap` / 2 above a
// control under it. Measured on the laid-out text, not on the label's frame.
std::vector<std::string> CrowdedTexts(const QWidget* parent, int gap);

// A one-line label beside a combo box or an entry field on the same row
// whose text is not centred on the nearest such field's (label and field on
// one baseline, within a pixel).
std::vector<std::string> OffBaseline(const QWidget* parent);

// Geometry of every widget below `parent` that has a control id as its
// object name: "id x y w h" in the parent's coordinates, sorted by id.
std::vector<std::string> Frames(const QWidget* parent);

// Renders a widget offscreen to a PNG file (for looking at the result).
bool RenderToPng(QWidget* widget, const QString& path);

}  // namespace settingsui_test
