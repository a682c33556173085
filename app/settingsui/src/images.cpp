/*
 * Turns image names into SVG files of one folder and renders them to pixmaps. Folder and cache
 * share one mutex; the cache key joins path, size and pixel ratio, and a folder change empties the
 * cache.
 */
#include "settingsui/images.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QSvgRenderer>

#include "foundation/paths.h"

namespace settingsui {

namespace {

QMutex& mutex() {
    static QMutex m;
    return m;
}
QString& folderSlot() {
    static QString f;
    return f;
}
QHash<QString, QPixmap>& cache() {
    static QHash<QString, QPixmap> c;
    return c;
}

// Locks mutex() through ImageFolder(), so callers must not hold it yet. A name ending in .png also
// resolves to the .svg file.
QString pathOf(const QString& name) {
    if (name.isEmpty()) return {};
    QString base = name;
    for (const char* ext : {".svg", ".png"})
        if (base.endsWith(QLatin1String(ext))) base.chop(4);
    if (base.contains('/') || base.startsWith('.')) return {};
    QDir dir(ImageFolder());
    QString svg = dir.filePath(base + ".svg");
    if (QFileInfo::exists(svg)) return svg;
    return {};
}

}  // namespace

void SetImageFolder(const QString& folder) {
    QMutexLocker lock(&mutex());
    folderSlot() = folder;
    cache().clear();
}

QString ImageFolder() {
    {
        QMutexLocker lock(&mutex());
        if (!folderSlot().isEmpty()) return folderSlot();
    }
    return QString::fromStdString((foundation::Paths::resourcesFolder() / "images").string());
}

bool ImageExists(const QString& name) { return !pathOf(name).isEmpty(); }

QSize ImageSize(const QString& name) {
    QString path = pathOf(name);
    if (path.isEmpty()) return {};
    QSvgRenderer r(path);
    return r.isValid() ? r.defaultSize() : QSize();
}

QPixmap ImagePixmap(const QString& name, QSize size, qreal dpr) {
    QString path = pathOf(name);
    if (path.isEmpty()) return {};
    if (size.isEmpty()) size = ImageSize(name);
    if (size.isEmpty()) return {};
    if (dpr <= 0) dpr = 1;
    QString key = QStringLiteral("%1|%2x%3|%4").arg(path).arg(size.width()).arg(size.height()).arg(dpr);
    QMutexLocker lock(&mutex());
    auto it = cache().find(key);
    if (it != cache().end()) return *it;
    // A 16x16 image at ratio 2 gets 32x32 device pixels. The ratio is set after rendering, so the
    // painter still works in device pixels and fills the whole pixmap.
    QPixmap pm(size * dpr);
    pm.fill(Qt::transparent);
    {
        // This scope ends the painter before the pixmap is changed and shared with the cache.
        QSvgRenderer r(path);
        QPainter p(&pm);
        r.render(&p);
    }
    pm.setDevicePixelRatio(dpr);
    cache().insert(key, pm);
    return pm;
}

}  // namespace settingsui
