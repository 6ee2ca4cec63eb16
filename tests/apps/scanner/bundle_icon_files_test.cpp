// The files an application's icon is drawn from are read off the interface
// thread by the scanner's side: only regular files within the bound are
// read, a pipe at an icon's path never blocks the reader, and a link whose
// drive is away reads as a missing bundle.
#include "apps/scanner/BundleIconFiles.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

TEST(BundleIconFiles, ReadsOnlyRegularFilesWithinTheBound) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string& icon)> plant;
        bool read;
    };
    const Case cases[] = {
        {"Plain", [](const std::string& icon) { writeFile(icon, "icns-bytes"); }, true},
        {"Pipe", [](const std::string& icon) { ASSERT_EQ(::mkfifo(icon.c_str(), 0644), 0); }, false},
        {"Folder", [](const std::string& icon) { makeDirectories(icon); }, false},
        {"Huge",
         [](const std::string& icon) {
             writeFile(icon, "");
             ASSERT_EQ(::truncate(icon.c_str(), static_cast<off_t>(bundle_icon_files::iconFileLimit) + 1), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        const std::string app = dir / (std::string(c.name) + ".app");
        makeDirectories(app + "/Contents/Resources");
        c.plant(app + "/Contents/Resources/AppIcon.icns");
        const auto found = bundle_icon_files::read(app);
        EXPECT_FALSE(found.missing) << c.name;
        EXPECT_EQ(found.iconFile.has_value(), c.read) << c.name;
        if (c.read) EXPECT_EQ(*found.iconFile, "icns-bytes");
    }

    const std::string away = dir / "Away.app";
    ASSERT_EQ(::symlink("/Volumes/Detached Disk/Away.app", away.c_str()), 0);
    const auto found = bundle_icon_files::read(away);
    EXPECT_TRUE(found.missing);
    EXPECT_FALSE(found.iconFile);
}
