// Icons of bundles: the icon file a bundle names (a container of PNG
// images, the largest wins), an iOS wrapper's largest "AppIcon" image, a
// drawn icon when there is none, and one cache entry per standardized path.
#include "tests/support/TempDir.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "platform/notifications/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>

#include <cstdlib>

using namespace moorwick;
using namespace moorwick::test;

namespace {

std::string png(int size, QColor color) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Writes a file, making its folders first.
void put(const std::string& path, const std::string& bytes) {
    QDir().mkpath(QString::fromStdString(path.substr(0, path.rfind('/'))));
    writeFile(path, bytes);
}

void bigEndian(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string icns(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body;
    for (const auto& [type, data] : entries) {
        body += type;
        bigEndian(body, static_cast<uint32_t>(data.size() + 8));
        body += data;
    }
    std::string file = "icns";
    bigEndian(file, static_cast<uint32_t>(body.size() + 8));
    return file + body;
}

std::string bundle(const TempDir& dir, const std::string& name, const std::optional<std::string>& iconName) {
    std::string path = dir / (name + ".app");
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
    if (iconName) plist += "<key>CFBundleIconFile</key><string>" + *iconName + "</string>";
    plist += "</dict></plist>";
    put(path + "/Contents/Info.plist", plist);
    return path;
}

}  // namespace

TEST(AppIconLoader, ReadsTheNamedIconFileAndFallsBackToADrawnIcon) {
    moorwick::test::uiApplication();
    TempDir dir;
    // The named file without extension gets ".icns"; the largest image of it wins;
    // an entry that is no image (a damaged one) is skipped.
    auto named = bundle(dir, "Named", std::string("Shiny"));
    put(named + "/Contents/Resources/Shiny.icns",
              icns({{"ic07", png(128, Qt::red)}, {"ic08", png(256, Qt::blue)}, {"ic09", "not an image at all"}}));
    auto icon = AppIconLoader::loadIcon(named);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width(), 256);
    EXPECT_EQ(icon->pixelColor(10, 10), QColor(Qt::blue));

    // A damaged container, a name leaving Resources, or no icon at all: the drawn icon.
    auto damaged = bundle(dir, "Damaged", std::nullopt);
    put(damaged + "/Contents/Resources/AppIcon.icns", "icns\x00\x00\x10\x00garbage");
    auto escaping = bundle(dir, "Escaping", std::string("../../../Named.app/Contents/Resources/Shiny.icns"));
    const QImage drawn = AppIconLoader::genericIcon(false);
    for (const auto& path : {damaged, escaping, bundle(dir, "Plain", std::nullopt)}) {
        auto fallback = AppIconLoader::loadIcon(path);
        ASSERT_TRUE(fallback) << path;
        EXPECT_EQ(*fallback, drawn) << path;
    }
    // A link whose target is gone shows the icon of a missing file.
    std::string dangling = dir / "Gone.app";
    ASSERT_EQ(::symlink("/Volumes/Detached Disk/Gone.app", dangling.c_str()), 0);
    EXPECT_EQ(*AppIconLoader::loadIcon(dangling), AppIconLoader::genericIcon(true));

    // Thumbnails are 144 pixels square whatever the source.
    EXPECT_EQ(AppIconLoader::decodedThumbnail(*icon).size(), QSize(144, 144));
}

TEST(AppIconLoader, AnIOSWrapperShowsItsLargestAppIconImage) {
    moorwick::test::uiApplication();
    TempDir dir;
    auto wrapper = bundle(dir, "Phone Game", std::nullopt);
    std::string inner = wrapper + "/Wrapper/Game.app";
    put(inner + "/AppIcon60x60@2x.png", png(120, Qt::green));
    put(inner + "/AppIcon76x76@2x~ipad.png", png(152, Qt::yellow));
    put(inner + "/AppIcon83.5x83.5@2x~ipad.PNG", png(400, Qt::black));  // not "png": no candidate
    put(wrapper + "/WrappedBundle/Other.app/AppIcon.png", png(500, Qt::red));  // Wrapper comes first
    auto icon = AppIconLoader::loadIcon(wrapper);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width(), 152);
}

TEST(AppIconLoader, OneEntryPerStandardizedPathAndInvalidationReloads) {
    moorwick::test::uiApplication();
    TempDir dir;
    auto path = bundle(dir, "Cached", std::nullopt);
    auto& loader = AppIconLoader::shared();
    EXPECT_FALSE(loader.icon(path)) << "the first ask queues a load";
    loader.drain();
    QApplication::processEvents();
    auto first = loader.icon(path);
    ASSERT_TRUE(first);
    auto same = loader.icon(dir.path() + "/./x/../Cached.app");
    ASSERT_TRUE(same) << "a spelling of the same place is answered from the same entry";
    EXPECT_EQ(first->cacheKey(), same->cacheKey());

    // A new icon file appears; invalidating the entry loads it.
    put(path + "/Contents/Resources/AppIcon.icns", icns({{"ic07", png(128, Qt::magenta)}}));
    EXPECT_EQ(loader.icon(path)->cacheKey(), first->cacheKey()) << "still the cached icon";
    loader.invalidate(path);
    EXPECT_FALSE(loader.icon(path));
    loader.drain();
    QApplication::processEvents();
    auto reloaded = loader.icon(path);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->toImage().pixelColor(72, 72), QColor(Qt::magenta));

    // The portal upkeep rebuilds the bundle's presentation and says so from
    // its own thread: the list shows the new icon without being asked.
    put(path + "/Contents/Resources/AppIcon.icns", icns({{"ic07", png(128, Qt::cyan)}}));
    std::thread([spelled = dir.path() + "/./Cached.app"] {
        NotificationCenter::defaultCenter().post(AppPortalMaintenance::presentationDidChange, spelled);
    }).join();
    QApplication::processEvents();
    EXPECT_FALSE(loader.icon(path)) << "the old icon is dropped and a new load is queued";
    loader.drain();
    QApplication::processEvents();
    auto rebuilt = loader.icon(path);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->toImage().pixelColor(72, 72), QColor(Qt::cyan));
}

// Closed as the process ends, a loader's queue is gone once `close` returns:
// no load runs on, nothing more is answered, and a later ask loads nothing.
TEST(AppIconLoader, AClosedLoaderLoadsNoMore) {
    moorwick::test::uiApplication();
    TempDir dir;
    AppIconLoader loader;
    int answers = 0;
    QObject::connect(&loader, &AppIconLoader::iconReady, [&answers] { ++answers; });
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(loader.icon(bundle(dir, "Queued" + std::to_string(i), std::nullopt)));
    loader.close();
    QApplication::processEvents();
    const int answered = answers;  // the loads done before the close
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QApplication::processEvents();
    EXPECT_EQ(answers, answered) << "a load ran on after the close";
    const std::string later = bundle(dir, "Later", std::nullopt);
    EXPECT_FALSE(loader.icon(later));
    loader.drain();
    QApplication::processEvents();
    EXPECT_FALSE(loader.icon(later)) << "nothing is loaded once closed";
    EXPECT_EQ(answers, answered);
}
