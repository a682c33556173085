// The one substituter of resource format strings: %d, %s and %@ take the
// arguments in order ("%2$s" names one), a placeholder without an argument
// becomes "", "%%" is "%", and any other "%" sequence stays as written. It
// never reads more arguments than it was given.
#pragma once

#include <string>
#include <vector>

namespace settingsui {

std::string FormatText(const std::string& format, const std::vector<std::string>& args);

// The project version without its last component, and the release year.
std::string ReleaseVersionText();
int ReleaseYear();

}  // namespace settingsui
