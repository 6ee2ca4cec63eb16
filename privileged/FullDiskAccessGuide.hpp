#pragma once
// Leading the user to the System Settings pane of a permission: the pane is
// opened, and a small floating panel with the program's icon (which the user
// drags into the list) is glued to the edge of the Settings window and
// follows it until the user is done or leaves System Settings. The guide only
// runs when the program lies in an Applications folder.
//
// What the guide asks of the desktop (opening addresses, the running System
// Settings, its windows, the screens) and the panel itself are replaceable:
// the interface installs the panel, tests install both. A desktop without
// System Settings answers nothing, and the guide never shows its panel.
#include "privileged/LaunchReadinessChecker.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace moorwick {

class FullDiskAccessGuide {
public:
    using Action = LaunchReadinessChecker::Item::Action;

    // Points, origin at the bottom left unless a member says otherwise.
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        double maxX() const { return x + width; }
        double maxY() const { return y + height; }
        bool operator==(const Rect&) const = default;
        // The smallest rectangle of whole points that holds this one.
        Rect integral() const;
        double intersectionArea(const Rect& other) const;
    };
    struct Window {
        int32_t ownerProcessID = 0;
        int layer = 0;
        std::optional<Rect> bounds;  // the window server's top-left origin
    };
    struct Screen {
        Rect frame;
        Rect visibleFrame;
    };

    struct Desktop {
        std::function<bool(const std::string& url)> openURL;
        // The running System Settings application's process id, if it runs.
        std::function<std::optional<int32_t>()> settingsProcessID;
        std::function<std::optional<std::string>()> frontmostBundleIdentifier;
        std::function<std::optional<std::vector<Window>>()> onScreenWindows;
        std::function<std::vector<Screen>()> screens;
        std::function<void()> activateSettings;
        // Whether the running program lies in an Applications folder.
        std::function<bool()> isInApplicationsFolder;
        std::function<std::string()> applicationPath;
        std::function<void()> presentInstallationGuidance;
        // Ends every sheet of the program's windows; throws when it cannot.
        std::function<void()> dismissSheets;
        static Desktop system();
    };

    class Panel {
    public:
        virtual ~Panel() = default;
        // Shows the guide view for the application and permission; the
        // callback receives whether a drag of the icon ended in a drop.
        virtual void present(const std::string& applicationPath, Action permission,
                             std::function<void(bool accepted)> onDragEnded) = 0;
        virtual Rect frame() const = 0;
        virtual void setFrame(const Rect& frame) = 0;
        virtual bool isVisible() const = 0;
        virtual void orderFront() = 0;
        virtual void orderOut() = 0;
    };
    using PanelFactory = std::function<std::unique_ptr<Panel>()>;

    static constexpr double panelHeight = 116;
    static constexpr const char* settingsBundleIdentifier = "com.apple.systempreferences";

    static FullDiskAccessGuide& shared();
    explicit FullDiskAccessGuide(Desktop desktop = Desktop::system(), PanelFactory makePanel = {});
    ~FullDiskAccessGuide();

    // The interface gives the guide its panel.
    void setPanelFactory(PanelFactory makePanel);

    void openSettings(Action action, const std::function<void()>& dismiss = {});
    void hide();
    // One sample of the Settings window (every 120 ms while following).
    void followSettings();
    bool isFollowing() const;

    // The Settings window: the largest of its layer-0 windows of at least
    // 480 × 320 points, in screen coordinates with the origin at the bottom left.
    static std::optional<Rect> settingsWindowFrame(int32_t settingsProcessID, const std::vector<Window>& windows,
                                                   const std::vector<Screen>& screens);
    // The panel's frame below, above or inside the lower edge of the Settings window.
    static Rect attachedFrame(const Rect& settings, const Rect& visibleFrame);

private:
    void show(const std::string& applicationPath, Action permission);
    void stopFollowing();

    Desktop desktop_;
    mutable std::mutex mutex_;
    PanelFactory makePanel_;
    std::unique_ptr<Panel> panel_;
    bool hasSeenSettings_ = false;
    int missingSamples_ = 0;
    std::thread follower_;
    uint64_t followGeneration_ = 0;
    bool following_ = false;
    std::mutex sleepMutex_;
    std::condition_variable wake_;
};

}  // namespace moorwick
