// What the window derives from its state without a widget: the application
// behind a row of either list, and what the local list's header says it
// scans.
#include "ui/main-window/MainWindowState.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace moorwick;

namespace {

// Fills just the fields these tests read. The name is what follows the last slash, so
// "/Applications/Notes.app" gives "Notes.app". An empty path gives an empty name: rfind returns
// npos, and npos + 1 wraps round to 0.
AppItem app(const std::string& path, const std::string& version) {
    AppItem item;
    item.path = path;
    item.name = path.substr(path.rfind('/') + 1);
    item.version = version;
    return item;
}

// Notes.app stands in both the scanned list and the preview with different versions, so the
// version of the item found tells which of the two the lookup took.
TEST(MainWindowState, ARowsApplicationIsTheScannedOneBeforeThePreviewsAndNeverTheOtherLists) {
    MainWindowState state;
    state.localApps = {app("/Applications/Notes.app", "scanned")};
    state.localScanState.preview = {app("/Applications/Notes.app", "preview"), app("/Applications/Paint.app", "preview")};
    state.externalApps = {app("/Volumes/Ext/Library/Ink.app", "scanned")};
    struct Case {
        bool local;
        std::string id;
        std::optional<std::string> version;  // none: no application
    };
    const Case cases[] = {
        {true, "/Applications/Notes.app", "scanned"},
        {true, "/Applications/Paint.app", "preview"},  // only the scan under way has it yet
        {true, "/Volumes/Ext/Library/Ink.app", std::nullopt},
        {false, "/Volumes/Ext/Library/Ink.app", "scanned"},
        {false, "/Applications/Notes.app", std::nullopt},
        {false, "/Applications/Paint.app", std::nullopt},
        {true, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The id comes from a throwaway item with the same path and an empty version; the lookup
        // can succeed only if the id does not depend on the version.
        const AppItem* found = state.listedApp(c.local, app(c.id, "").id());
        if (!c.version) {
            EXPECT_EQ(found, nullptr) << c.id << (c.local ? " (local)" : " (external)");
            continue;
        }
        // An assertion rather than an expectation, because the next line dereferences the pointer.
        ASSERT_NE(found, nullptr) << c.id << (c.local ? " (local)" : " (external)");
        EXPECT_EQ(found->version, c.version) << c.id;
    }
}

// The suffix gives the number of extra folders, here 2, and not their paths; with no extra folder
// there is no suffix at all.
TEST(MainWindowState, TheLocalSubtitleNamesTheApplicationsFolderAndCountsTheExtraOnes) {
    MainWindowState state;
    EXPECT_EQ(state.localAppsSubtitle("/Applications"), "/Applications");
    state.customLocalScanPaths = {"/Users/tester/Tools", "/opt/Apps"};
    EXPECT_EQ(state.localAppsSubtitle("/Applications"), "/Applications + 2 个目录");
    EXPECT_EQ(state.localAppsSubtitle("/Volumes/Work/Applications"), "/Volumes/Work/Applications + 2 个目录");
}

}  // namespace
