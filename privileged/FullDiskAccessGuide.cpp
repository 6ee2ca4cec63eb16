/*
 * Opens a permission's settings pane and keeps a floating panel attached to the settings window.
 * openSettings tries the pane's addresses and, on the first that opens, show presents the panel
 * and starts a follower thread, which samples the desktop through followSettings until the window
 * is gone or another application comes to the front. Each follower carries a generation number,
 * and raising the shared counter tells it to end. mutex_ guards the panel and the counters and is
 * not recursive, so hide and stopFollowing must be called without it. Where sleepMutex_ and mutex_
 * are held together, sleepMutex_ is taken first.
 */
#include "privileged/FullDiskAccessGuide.hpp"

#include "agents/ContainerMountAgentInstaller.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/workspace/Workspace.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace moorwick {
namespace {

constexpr auto sampleInterval = std::chrono::milliseconds(120);
constexpr double minimumWindowWidth = 480, minimumWindowHeight = 320;
// Samples without the Settings window before the guide gives up: about half
// a second once it was seen, about five seconds while waiting for it.
constexpr int missesAfterSeen = 4, missesBeforeSeen = 40;

}  // namespace

// Rounds the edges, not the size: x 10.9 with width 20 spans 10.9 to 30.9 and becomes 10 to 31,
// width 21. Rounding the width alone would give 20 and cut off the right edge.
FullDiskAccessGuide::Rect FullDiskAccessGuide::Rect::integral() const {
    const double left = std::floor(x), bottom = std::floor(y);
    return {left, bottom, std::ceil(maxX()) - left, std::ceil(maxY()) - bottom};
}

double FullDiskAccessGuide::Rect::intersectionArea(const Rect& other) const {
    const double w = std::min(maxX(), other.maxX()) - std::max(x, other.x);
    const double h = std::min(maxY(), other.maxY()) - std::max(y, other.y);
    // Both sides must be positive: for rectangles apart in both directions, two negative values
    // would multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
}

FullDiskAccessGuide::Desktop FullDiskAccessGuide::Desktop::system() {
    Desktop d;
    d.openURL = &workspace::openURL;
    // Linux has no System Settings application: it never runs, has no windows.
    d.settingsProcessID = [] { return std::optional<int32_t>(); };
    d.frontmostBundleIdentifier = [] { return std::optional<std::string>(); };
    d.onScreenWindows = [] { return std::optional<std::vector<Window>>(); };
    d.screens = [] { return std::vector<Screen>{}; };
    d.activateSettings = [] {};
    d.isInApplicationsFolder = &LaunchAgentTools::runsFromApplicationsFolder;
    // Outside a bundle the path of the executable itself is used.
    d.applicationPath = [] { return currentBundlePath().value_or(currentExecutablePath()); };
    d.presentInstallationGuidance = [] {};
    d.dismissSheets = [] {};
    return d;
}

// Never destroyed, so a follower still running at exit keeps a valid object.
FullDiskAccessGuide& FullDiskAccessGuide::shared() {
    static FullDiskAccessGuide* guide = new FullDiskAccessGuide();
    return *guide;
}

FullDiskAccessGuide::FullDiskAccessGuide(Desktop desktop, PanelFactory makePanel)
    : desktop_(std::move(desktop)), makePanel_(std::move(makePanel)) {}

// A std::thread member that is still joinable when destroyed would end the program.
FullDiskAccessGuide::~FullDiskAccessGuide() { stopFollowing(); }

// Matters only until the first panel is made, since show keeps and reuses that one.
void FullDiskAccessGuide::setPanelFactory(PanelFactory makePanel) {
    std::lock_guard lock(mutex_);
    makePanel_ = std::move(makePanel);
}

void FullDiskAccessGuide::openSettings(Action action, const std::function<void()>& dismiss) {
    if (!desktop_.isInApplicationsFolder()) {
        // The grant would belong to a copy the user is not meant to keep.
        desktop_.presentInstallationGuidance();
        return;
    }
    // Without a dismiss callback, open sheets are left alone as well.
    if (dismiss) {
        dismiss();
        try {
            desktop_.dismissSheets();
        } catch (const Error& error) {
            LogDetails details{{"error_code", "PERMISSION-SETTINGS-DISMISS-FAILED"}};
            for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(std::move(d));
            AppLogger::shared().logContext("打开权限设置前关闭弹窗失败", details, LogLevel::error);
            return;
        }
    }
    // The first address that opens wins. If the action has none, or none opens, the method returns
    // without showing a panel.
    for (const auto& url : LaunchReadinessChecker::Item::settingsURLs(action)) {
        if (desktop_.openURL(url)) {
            show(desktop_.applicationPath(), action);
            return;
        }
    }
}

void FullDiskAccessGuide::show(const std::string& applicationPath, Action permission) {
    // Also ends the previous follower; assigning a new thread to a joinable follower_ would
    // terminate the program. It comes before the lock because hide takes mutex_ itself.
    hide();
    std::lock_guard lock(mutex_);
    if (!panel_ && makePanel_) panel_ = makePanel_();
    if (!panel_) return;
    // mutex_ is held here, so the panel must not report an accepted drop before present returns:
    // the callback's hide would block on the same mutex.
    panel_->present(applicationPath, permission, [this](bool accepted) {
        if (!accepted) return;
        hide();
        desktop_.activateSettings();
    });
    following_ = true;
    const uint64_t generation = ++followGeneration_;
    follower_ = std::thread([this, generation] {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (followGeneration_ != generation) return;
            }
            followSettings();
            std::unique_lock lock(sleepMutex_);
            // True means the generation has moved on and the thread ends; false after the interval
            // leads to the next sample.
            if (wake_.wait_for(lock, sampleInterval, [&] {
                    std::lock_guard inner(mutex_);
                    return followGeneration_ != generation;
                }))
                return;
        }
    });
}

// May be called when nothing runs. The thread is moved out under the lock but joined without it,
// because the follower needs mutex_ to see the new generation and finish.
void FullDiskAccessGuide::stopFollowing() {
    std::thread follower;
    {
        std::lock_guard lock(mutex_);
        ++followGeneration_;
        follower = std::move(follower_);
    }
    {
        // Taken after the generation has changed, so the notification cannot fall between the
        // follower's test and its sleep.
        std::lock_guard lock(sleepMutex_);
        wake_.notify_all();
    }
    if (!follower.joinable()) return;
    // A sample that decides to hide runs on the follower itself.
    if (follower.get_id() == std::this_thread::get_id()) follower.detach();
    else follower.join();
}

void FullDiskAccessGuide::hide() {
    stopFollowing();
    std::lock_guard lock(mutex_);
    hasSeenSettings_ = false;
    missingSamples_ = 0;
    if (panel_) panel_->orderOut();
    // Only now: whoever sees the guide stop following must find the panel gone.
    following_ = false;
}

bool FullDiskAccessGuide::isFollowing() const {
    std::lock_guard lock(mutex_);
    return following_;
}

// Without a panel this does nothing. Otherwise it either moves the panel to the window's present
// place, counts a miss, or decides to leave.
void FullDiskAccessGuide::followSettings() {
    bool leave = false;
    {
        std::lock_guard lock(mutex_);
        if (!panel_) return;
        // Asked only once the window has been seen, since until then another application may still
        // be in front. An unknown frontmost application does not count as leaving.
        if (hasSeenSettings_) {
            auto frontmost = desktop_.frontmostBundleIdentifier();
            // The user has left System Settings.
            leave = frontmost && *frontmost != settingsBundleIdentifier;
        }
        if (!leave) {
            const auto screens = desktop_.screens();
            std::optional<Rect> frame;
            if (auto pid = desktop_.settingsProcessID())
                if (auto windows = desktop_.onScreenWindows()) frame = settingsWindowFrame(*pid, *windows, screens);
            if (!frame || screens.empty()) {
                ++missingSamples_;
                leave = missingSamples_ >= (hasSeenSettings_ ? missesAfterSeen : missesBeforeSeen);
            } else {
                // Picks the screen that shows most of the window. On a tie the earlier screen
                // stays, and with no overlap the first one is used.
                const Screen* best = &screens.front();
                double bestArea = best->frame.intersectionArea(*frame);
                for (const auto& screen : screens) {
                    double area = screen.frame.intersectionArea(*frame);
                    if (area > bestArea) {
                        best = &screen;
                        bestArea = area;
                    }
                }
                hasSeenSettings_ = true;
                // Only misses in a row count, so a single gap does not end the guide.
                missingSamples_ = 0;
                const Rect target = attachedFrame(*frame, best->visibleFrame);
                // The frame is set before the panel is ordered front, so it does not appear at its
                // old place first.
                if (!(panel_->frame() == target)) panel_->setFrame(target);
                if (!panel_->isVisible()) panel_->orderFront();
            }
        }
    }
    // Outside the block above, because hide locks mutex_ again.
    if (leave) hide();
}

std::optional<FullDiskAccessGuide::Rect> FullDiskAccessGuide::settingsWindowFrame(int32_t settingsProcessID,
                                                                                  const std::vector<Window>& windows,
                                                                                  const std::vector<Screen>& screens) {
    std::optional<Rect> largest;
    for (const auto& window : windows) {
        if (window.ownerProcessID != settingsProcessID || window.layer != 0 || !window.bounds) continue;
        const Rect& b = *window.bounds;
        if (b.width < minimumWindowWidth || b.height < minimumWindowHeight) continue;
        if (!largest || b.width * b.height > largest->width * largest->height) largest = b;
    }
    if (!largest) return std::nullopt;
    // Flips the vertical axis at the top of the first screen: with a top of 1000, a window 100
    // from the top and 600 high ends at 700, so its bottom-left y is 300.
    const double top = screens.empty() ? 0 : screens.front().frame.maxY();
    return Rect{largest->x, top - largest->maxY(), largest->width, largest->height}.integral();
}

// For a 1440 × 900 visible area at the origin and a 700 × 500 window at (200, 300), the width is
// 700, x is 200 and y is 300 - 116 - 10 = 174.
FullDiskAccessGuide::Rect FullDiskAccessGuide::attachedFrame(const Rect& s, const Rect& v) {
    const double width = std::min(std::max(v.width - 24, 320.0), s.width);
    // Lines up with the window's left edge, but moves left when the panel would run out of the
    // screen: a window at x 1000 gives 1440 - 700 - 12 = 728.
    const double x = std::min(std::max(v.maxX() - width - 12, v.x + 12), std::max(s.x, v.x + 12));
    double y;
    // Below is preferred, then above, and inside the lower edge as the last resort. In a 900-point
    // area, a 500-point window at y 50 leaves no room below (-76), so the panel goes to 560; at
    // 840 points high neither fits, and y is 50 + 12 = 62.
    if (const double below = s.y - panelHeight - 10; below >= v.y + 12) y = below;
    else if (const double above = s.maxY() + 10; above + panelHeight <= v.maxY() - 12) y = above;
    else y = std::max(s.y, v.y) + 12;
    return Rect{x, y, width, panelHeight}.integral();
}

}  // namespace moorwick
