// Pictures set on a worker while the strip paints, and a strip that goes
// while a worker still sets pictures (also under AddressSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "list_widgets_support.h"
#include "settingsui/thumbnail_strip.h"
#include "uitest/qt_app.h"

namespace {

using settingsui::Kelvo_CustomListView;

// Lets a loader thread keep replacing the pictures of four items while the test's own thread grabs
// the strip over 40 frames. The first pass keeps the strip to the end; the second destroys it at
// frame 20, before that frame's grab, with the loader still running. The test holds the source
// itself, so the items outlive the strip.
TEST(ListsLifetimeTest, PicturesSetOnAWorkerWhileTheStripPaints) {
    uitest::app();
    for (bool destroyEarly : {false, true}) {
        SCOPED_TRACE(destroyEarly);
        auto source = std::make_shared<settingsui_tests::RecordingSource>(4);
        auto strip = std::make_unique<Kelvo_CustomListView>();
        strip->setDataSource(source);
        strip->setHasString(true);
        strip->resize(800, 184);
        strip->show();
        strip->UpdateItem();
        std::atomic<bool> stop{false};
        std::thread loader([&] {
            int i = 0;
            while (!stop) {
                const QColor c = (i & 1) ? Qt::darkGreen : Qt::darkBlue;
                // Indexed without a lock, so the vector must not grow or shrink while the loader
                // runs.
                source->items[static_cast<size_t>(i % 4)]->setImage(
                    settingsui_tests::cornerPicture(60 + i % 7, 40 + i % 5, c));
                ++i;
            }
        });
        for (int frame = 0; frame < 40; ++frame) {
            if (destroyEarly && frame == 20) strip.reset();
            if (strip) (void)strip->viewport()->grab();
            uitest::pump();
        }
        stop = true;
        // Must come before the pass ends, because the lambda uses its locals by reference.
        loader.join();
        uitest::pump();
        if (strip) {
            const QImage shot = strip->viewport()->grab().toImage();
            EXPECT_FALSE(shot.isNull());
        }
    }
}

}  // namespace
