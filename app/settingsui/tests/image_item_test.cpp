// The strip's image item: the four turned copies and the rotation choice.
#include <gtest/gtest.h>

#include "list_widgets_support.h"
#include "settingsui/image_object.h"

namespace {

using settingsui::Kelvo_DftImageObject;

TEST(ImageItemTest, TurnedCopiesShowTheWholePicture) {
    Kelvo_DftImageObject item;
    item.setImage(settingsui_tests::cornerPicture(200, 100));
    // Corners of each entry, clockwise from the top left, by their colour.
    struct Case {
        int k;
        QSize size;
        QColor topLeft, topRight, bottomRight, bottomLeft;
    };
    const Case cases[] = {
        {0, {200, 100}, Qt::red, Qt::green, Qt::white, Qt::blue},
        {1, {100, 200}, Qt::blue, Qt::red, Qt::green, Qt::white},
        {2, {200, 100}, Qt::white, Qt::blue, Qt::red, Qt::green},
        {3, {100, 200}, Qt::green, Qt::white, Qt::blue, Qt::red},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        item.setRotate(c.k);
        const QImage img = item.imageRepresentation();
        ASSERT_EQ(img.size(), c.size);
        const int r = img.width() - 1, b = img.height() - 1;
        EXPECT_EQ(img.pixelColor(0, 0), c.topLeft);
        EXPECT_EQ(img.pixelColor(r, 0), c.topRight);
        EXPECT_EQ(img.pixelColor(r, b), c.bottomRight);
        EXPECT_EQ(img.pixelColor(0, b), c.bottomLeft);
    }
}

TEST(ImageItemTest, RotationsOutsideTheFourAndMissingPicturesGiveNone) {
    Kelvo_DftImageObject item;
    EXPECT_TRUE(item.imageRepresentation().isNull());
    item.setImage(settingsui_tests::cornerPicture(20, 10));
    for (int rotation : {4, -1}) {
        item.setRotate(rotation);
        EXPECT_TRUE(item.imageRepresentation().isNull()) << rotation;
    }
    item.setRotate(0);
    EXPECT_FALSE(item.imageRepresentation().isNull());
    // A changed picture or rotation is a new version for the strip's cache.
    const auto v = item.version();
    item.setRotate(2);
    EXPECT_NE(item.version(), v);
}

}  // namespace
