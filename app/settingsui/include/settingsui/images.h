// Image resources by name: SVG stand-ins under share/orbellina/images, drawn
// at the device pixel ratio and cached.
#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

namespace settingsui {

// True when an image of that name exists (name with or without ".svg"/".png").
bool ImageExists(const QString& name);
// Its natural size in device-independent pixels; empty when missing.
QSize ImageSize(const QString& name);
// Drawn at `size` (its natural size when empty) for the device pixel ratio.
QPixmap ImagePixmap(const QString& name, QSize size, qreal devicePixelRatio);
// The folder the images are read from (tests may point it elsewhere).
void SetImageFolder(const QString& folder);
QString ImageFolder();

}  // namespace settingsui
