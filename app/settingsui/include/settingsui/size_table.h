// Default sizes of the control types in device-independent pixels. A negative
// width or height is a share of the space on offer: -n means the offered
// width (or height) divided by n. Entry 0 is also the flow layout's gaps.
// The numbers are tuned for Qt's Fusion-like widget metrics and may be
// reviewed here alone.
#pragma once

#include <array>

namespace settingsui {

struct SizeEntry {
    int width;
    int height;
};

inline constexpr int kScrollerWidth = 15;

inline constexpr std::array<SizeEntry, 28> kCtrlSizeTable{{
    {4, 4},                     // 0: images; the layout's gaps
    {26, 26},                   // 1: 3421 disclosure
    {-1, 22},                   // 2: 3426 read-only box
    {-3, 22},                   // 3: 3427-3430 entry fields
    {-1, 26},                   // 4: 3432 slider
    {-1, kScrollerWidth + 26},  // 5: 3433 thumbnail strip
    {-1, 26},                   // 6: labels
    {-1, 30},                   // 7: 3417 button, 3423 add/remove
    {-1, 26},                   // 8: 3419 check box, 3420 radio
    {-1, 26},                   // 9: 3425 combo box
    {-1, 26},                   // 10: 3424 pop-up
    {60, 58},                   // 11: 3418 arrow button
    {-1, 2},                    // 12: 3406 horizontal line
    {26, 26},                   // 13: 3431 stepper
    {26, 26},                   // 14: (none)
    {180, 50},                  // 15: 3416 button
    {72, 26},                   // 16: 3422
    {-1, 200},                  // 17: 3434 icon table
    {2, -1},                    // 18: 13215 vertical line
    {-1, 14},                   // 19: 3498 progress bar
    {-1, 300},                  // 20: 3499 checkbox list
    {240, 52},                  // 21: 3443 label
    {674, 26},                  // 22: 3444 label
    {180, 50},                  // 23: 3445 button
    {26, 26},                   // 24: 3446 help button
    {40, 30},                   // 25: 3447 button
    {34, 37},                   // 26: 3448 image
    {270, 24},                  // 27: 3424 pop-up 3592 in a dialog window
}};

}  // namespace settingsui
