// The permission guide: where its panel goes beside the Settings window,
// which window it follows, and when it gives up or leaves.
#include "core/log/AppLogger.hpp"
#include "privileged/FullDiskAccessGuide.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace moorwick;
using namespace moorwick::test;
using Guide = FullDiskAccessGuide;
using Rect = Guide::Rect;

namespace {

// Stands in for the real panel and is touched from two sides: the guide moves and shows it while a
// test polls it. The rectangle has several fields, so a mutex keeps a reader from seeing it half
// written; visibility is a single atomic flag.
class FakePanel : public Guide::Panel {
public:
    std::atomic<int> presented{0};
    std::function<void(bool)> onDragEnded;
    void present(const std::string&, Guide::Action, std::function<void(bool)> dragEnded) override {
        ++presented;
        // Kept so that a test can play the end of a drag itself, accepted or not.
        onDragEnded = std::move(dragEnded);
    }
    Rect frame() const override {
        std::lock_guard lock(mutex);
        return frame_;
    }
    void setFrame(const Rect& f) override {
        std::lock_guard lock(mutex);
        frame_ = f;
    }
    bool isVisible() const override { return visible; }
    void orderFront() override { visible = true; }
    void orderOut() override { visible = false; }
    std::atomic<bool> visible{false};

private:
    mutable std::mutex mutex;
    Rect frame_;
};

// A desktop whose System Settings the test moves about.
struct FakeDesktop {
    // Guards opened, window and frontmost, which the guide reads through the closures below while
    // a test is changing them.
    std::mutex mutex;
    std::vector<std::string> opened;
    bool opens = true;
    // Measured from the top of the screen downwards, unlike the frames the panel gets; empty means
    // Settings has no window on screen.
    std::optional<Rect> window;
    std::string frontmost = Guide::settingsBundleIdentifier;
    int activations = 0;
    bool inApplications = true;
    int guidance = 0;

    // The closures hold this object's address, so it must outlive every guide built from them. The
    // tests declare it first, which destroys it last.
    Guide::Desktop desktop() {
        Guide::Desktop d;
        d.openURL = [this](const std::string& url) {
            std::lock_guard lock(mutex);
            opened.push_back(url);
            return opens;
        };
        d.settingsProcessID = [] { return std::optional<int32_t>(42); };
        d.frontmostBundleIdentifier = [this] {
            std::lock_guard lock(mutex);
            return std::optional<std::string>(frontmost);
        };
        d.onScreenWindows = [this] {
            std::lock_guard lock(mutex);
            std::vector<Guide::Window> windows;
            if (window) windows.push_back({42, 0, window});
            return std::optional(windows);
        };
        d.screens = [] { return std::vector<Guide::Screen>{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}}; };
        d.activateSettings = [this] { ++activations; };
        d.isInApplicationsFolder = [this] { return inApplications; };
        d.applicationPath = [] { return std::string("/Applications/Moorwick.app"); };
        d.presentInstallationGuidance = [this] { ++guidance; };
        d.dismissSheets = [] {};
        return d;
    }
};

}  // namespace

// With a height of 116 and a gap of 10, a window at y 300 puts the panel at 300 - 10 - 116 = 174.
// At y 100 that would be -26, so it goes above: 100 + 600 + 10 = 710. At y 20 with height 800 the
// top would reach 946, past 875, so it sits inside at 20 + 12 = 32. Near the right edge x becomes
// 1440 - 800 - 12 = 628.
TEST(FullDiskAccessGuide, ThePanelSitsBelowAboveOrInsideTheWindow) {
    const Rect visible{0, 0, 1440, 875};
    struct Case {
        Rect settings;
        Rect expected;
    } cases[] = {
        {{100, 300, 800, 600}, {100, 174, 800, 116}},
        {{100, 100, 800, 600}, {100, 710, 800, 116}},
        {{100, 20, 800, 800}, {100, 32, 800, 116}},
        {{1300, 300, 800, 600}, {628, 174, 800, 116}},
        {{100, 300, 300, 600}, {100, 174, 300, 116}},
    };
    for (const auto& c : cases) EXPECT_EQ(Guide::attachedFrame(c.settings, visible), c.expected) << c.settings.x << "," << c.settings.y;
    // The 320 is not a floor for every panel: the 300-point window above keeps its own width. It
    // applies when the screen, not the window, is what limits the width.
    EXPECT_EQ(Guide::attachedFrame({0, 300, 800, 600}, {0, 0, 300, 875}).width, 320) << "a narrow screen: 320 points";
}

TEST(FullDiskAccessGuide, TheLargestUsableSettingsWindowIsFollowed) {
    std::vector<Guide::Screen> screens{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
    // The 900 by 700 window wins over the 500 by 400 one. The others would tempt a choice by area
    // alone, but are too narrow at 479, have a non-zero second field, belong to process 7, or have
    // no bounds.
    std::vector<Guide::Window> windows{{42, 0, Rect{10, 10, 500, 400}},   {42, 0, Rect{20, 50, 900, 700}},
                                       {42, 0, Rect{0, 0, 479, 2000}},     {42, 3, Rect{0, 0, 2000, 2000}},
                                       {7, 0, Rect{0, 0, 1400, 880}},      {42, 0, std::nullopt}};
    // The list counts y from the top, the result from the bottom: the lower edge is at 50 + 700 =
    // 750, which is 150 above the bottom of a 900-point screen.
    EXPECT_EQ(Guide::settingsWindowFrame(42, windows, screens), (Rect{20, 900 - 750, 900, 700}));
    EXPECT_FALSE(Guide::settingsWindowFrame(42, {{42, 0, Rect{0, 0, 600, 300}}}, screens));
}

TEST(FullDiskAccessGuide, FollowsTheWindowUntilTheUserLeavesSettings) {
    FakeDesktop fake;
    auto panel = new FakePanel;
    // Ownership passes to the guide while the test keeps a bare pointer, so the factory may run
    // only once: a second call would create a second owner of the same panel. The later
    // openSettings therefore relies on the guide keeping its panel.
    Guide guide(fake.desktop(), [panel] { return std::unique_ptr<Guide::Panel>(panel); });
    fake.window = Rect{100, 0, 800, 600};
    guide.openSettings(Guide::Action::appManagement);
    EXPECT_EQ(fake.opened.size(), 1u) << "the first address opened";
    ASSERT_TRUE(eventually([&] { return panel->visible.load(); })) << "shown once the Settings window is found";
    EXPECT_EQ(panel->frame(), Guide::attachedFrame({100, 300, 800, 600}, {0, 0, 1440, 875}));
    {
        std::lock_guard lock(fake.mutex);
        fake.window = Rect{300, 0, 800, 600};
    }
    ASSERT_TRUE(eventually([&] { return panel->frame().x == 300; })) << "the panel follows the window";
    {
        std::lock_guard lock(fake.mutex);
        fake.frontmost = "com.quorlen.Moorwick";
    }
    ASSERT_TRUE(eventually([&] { return !guide.isFollowing(); }));
    // Checked without waiting, so the panel has to be hidden by the time the guide reports that it
    // no longer follows.
    EXPECT_FALSE(panel->visible);

    // A drop of the icon ends the guide and brings System Settings forward.
    {
        std::lock_guard lock(fake.mutex);
        // Restored before the guide is reopened, since another application in front is what ended
        // it above.
        fake.frontmost = Guide::settingsBundleIdentifier;
    }
    guide.openSettings(Guide::Action::fullDiskAccess);
    ASSERT_TRUE(eventually([&] { return panel->visible.load(); }));
    panel->onDragEnded(false);
    EXPECT_TRUE(guide.isFollowing()) << "a drag that was not accepted changes nothing";
    panel->onDragEnded(true);
    EXPECT_FALSE(guide.isFollowing());
    EXPECT_EQ(fake.activations, 1);
}

TEST(FullDiskAccessGuide, NothingIsShownWithoutTheSettingsOrTheApplicationsFolder) {
    FakeDesktop fake;
    Guide guide(fake.desktop(), [] { return std::make_unique<FakePanel>(); });
    fake.opens = false;
    guide.openSettings(Guide::Action::appManagement);
    EXPECT_EQ(fake.opened.size(), 2u) << "every address is tried";
    EXPECT_FALSE(guide.isFollowing());

    fake.inApplications = false;
    bool dismissed = false;
    guide.openSettings(Guide::Action::appManagement, [&] { dismissed = true; });
    // The folder check comes before the sheets are dismissed and before any address is opened.
    EXPECT_EQ(fake.guidance, 1);
    EXPECT_FALSE(dismissed) << "the installation guidance takes the place of the flow";

    fake.inApplications = true;
    fake.opens = true;
    // Only dismissSheets is replaced in this copy; its other closures still record into the same
    // fake.
    auto failing = fake.desktop();
    failing.dismissSheets = [] { throw Error("Test", 1, "无法关闭弹窗"); };
    Guide refusing(failing, [] { return std::make_unique<FakePanel>(); });
    fake.opened.clear();
    refusing.openSettings(Guide::Action::appManagement, [] {});
    EXPECT_TRUE(fake.opened.empty()) << "Settings is not opened when the sheets stay";
    // Log lines are queued, so they must be flushed before the file is read.
    AppLogger::shared().drain();
    EXPECT_NE(readFile(AppLogger::shared().logFilePath()).find("PERMISSION-SETTINGS-DISMISS-FAILED"), std::string::npos);

    // The window never appears: the guide gives up by itself.
    fake.window.reset();
    Guide waiting(fake.desktop(), [] { return std::make_unique<FakePanel>(); });
    waiting.openSettings(Guide::Action::fullDiskAccess);
    // Following starts before any window has been found, which is what lets it time out
    // afterwards.
    EXPECT_TRUE(waiting.isFollowing());
    EXPECT_TRUE(eventually([&] { return !waiting.isFollowing(); }));

    // Linux has no System Settings: the system's desktop never shows the panel.
    EXPECT_FALSE(Guide::Desktop::system().openURL(LaunchReadinessChecker::Item::settingsURLs(Guide::Action::fullDiskAccess).front()));
}
