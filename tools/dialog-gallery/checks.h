// The checks the gallery makes of each shown window. Each returns the
// problems found, one line each.
#pragma once

#include <QImage>
#include <string>
#include <vector>

class QWidget;

namespace settingsui {
class CUIItems;
}

namespace gallery {

// One colour over the whole picture.
bool IsBlank(const QImage& picture);

// Enabled interactive controls that Tab does not reach (not in the window's
// focus chain, or not taking focus by Tab).
std::vector<std::string> TabMisses(QWidget* window);

// Control 1, shown, is not the window's default button.
std::vector<std::string> DefaultButtonProblems(QWidget* window);

// Rows whose caption has a string id with an empty text, and rows that name
// a picture that does not exist.
std::vector<std::string> RowProblems(settingsui::CUIItems& rows);

// Rows of the window's icon tables that show no icon (the keyword for no
// hand-off aside).
std::vector<std::string> IconlessRows(QWidget* window);

// A window whose shown controls are all buttons: it tells a person nothing.
std::vector<std::string> OnlyButtons(QWidget* window);

// Texts cut inside their control: a pop-up's chosen entry wider than its
// field, a button's caption wider than the button.
std::vector<std::string> CutTexts(QWidget* window);

// The window is larger than width x height logical pixels.
std::vector<std::string> TooLarge(QWidget* window, int width, int height);

}  // namespace gallery
