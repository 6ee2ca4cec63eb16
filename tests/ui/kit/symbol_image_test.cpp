// The symbols the data, task, settings, welcome and What's New views name
// are drawn as shapes of their own, not as the dot that stands for a name
// the program does not know.
#include "tests/ui/UiTest.hpp"
#include "ui/kit/SymbolImage.hpp"

#include <QImage>

using namespace moorwick;

namespace {

class SymbolImageTest : public test::UiTest {};

QImage drawn(const std::string& name, int size = 28) {
    return SymbolImage::pixmap(name, QColor(20, 20, 20), size).toImage();
}

// The share of the square that the symbol inks.
double inkedShare(const QImage& image) {
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 60) ++inked;
    return double(inked) / (image.width() * image.height());
}

TEST_F(SymbolImageTest, SymbolsOfTheViewsAreDrawnAsTheirOwnShapes) {
    const QImage unknown = drawn("no.such.symbol");
    const char* names[] = {
        "seal.fill",                           // moved data of an application in the data list
        "checkmark.seal",                      // everything excluded from search
        "line.3.horizontal.decrease.circle",   // the filter buttons of the data tabs
        "line.3.horizontal.decrease",          // the filter popover
        "bell.slash",                          // keeping an old copy ends the reminders
        "list.bullet.rectangle",               // the diagnostic package's contents
        "cylinder.split.1x2",                  // the welcome card about data
        "hand.raised.circle.fill",             // the writer guard demonstration
        "safari",                              // the mock Dock
        "terminal",                            // the mock Dock and the tool folder catalog
        "tray",                                // empty columns of the search exclusion sheet
        "square",                              // an unticked task in the task list
        "checkmark.square.fill",               // a ticked task
        "archivebox",                          // a task archived as incomplete
        "checklist",                           // the task center card of the notification demonstration
        "arrow.up.arrow.down",                 // the sort menus of the data tab's rows and lists
        "cable.connector",                     // the volume move's "connect this storage first"
        "chart.pie",                           // the image sheet's line on the space an image takes
        "progress.indicator",                  // the search exclusion sheet at work
    };
    std::vector<QImage> images;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(SymbolImage::isKnown(name));
        const QImage image = drawn(name);
        EXPECT_NE(image, unknown) << "drawn as the unknown-name dot";
        EXPECT_GT(inkedShare(image), 0.06) << "more than a dot";
        images.push_back(image);
    }
    // The order symbol points both ways, not only up like a plain arrow.
    EXPECT_NE(drawn("arrow.up.arrow.down"), drawn("arrow.up"));
    // Each is a shape of its own, not one generic picture for all of them.
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = i + 1; j < images.size(); ++j) EXPECT_NE(images[i], images[j]) << names[i] << " / " << names[j];
}

TEST_F(SymbolImageTest, FilledVariantsDifferFromOutlines) {
    // A filled seal is solid; a filled tray is drawn apart from its outline;
    // a filled disc carries its hand cut out of it, so that the palm at its
    // centre shows what lies behind.
    EXPECT_GT(inkedShare(drawn("seal.fill")), inkedShare(drawn("seal")) + 0.2);
    EXPECT_NE(drawn("tray.fill"), drawn("tray"));
    const QImage outline = drawn("hand.raised.circle"), filled = drawn("hand.raised.circle.fill");
    const QPoint palm(outline.width() / 2, outline.height() * 2 / 3);
    EXPECT_GT(qAlpha(outline.pixel(palm)), 200);
    EXPECT_LT(qAlpha(filled.pixel(palm)), 60);
    EXPECT_GT(qAlpha(filled.pixel(outline.width() / 2, outline.height() / 8 + 2)), 200) << "the disc itself";
}

}  // namespace
