#pragma once
// The What's New content of this release, compiled in: a revision the launch
// decision compares with what the user acknowledged, the version it
// describes and its pages, each with a demonstration or a picture from the
// bundle and an optional control; and how a picture's file is found for the
// interface language.
#include "ui/kit/AppAppearance.hpp"

#include <QImage>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct WhatsNewPage {
    enum class DemoKind {
        appIconShowcase,
        volumeMountDropdown,
        processOccupationGuard,
        migrationNotification,
        diagnosticRedaction,
        toolDirsCatalog
    };
    enum class Control { none, appIconPicker, migrationNotificationToggle };

    struct Stage {
        enum class Kind { liveDemo, bundledImage, bundledVideo };
        Kind kind = Kind::liveDemo;
        DemoKind demo = DemoKind::appIconShowcase;  // liveDemo only
        // bundledImage and bundledVideo: the resource's name without language
        // suffix and extension, the folder searched first, the symbol shown
        // when nothing is found and its tint.
        std::string baseName, subdirectory, fallbackSymbol;
        DynamicColor color;

        static Stage liveDemo(DemoKind kind) { return {Kind::liveDemo, kind, {}, {}, {}, {}}; }
        static Stage bundledImage(std::string baseName, std::string subdirectory, std::string symbol, DynamicColor color);
        static Stage bundledVideo(std::string baseName, std::string subdirectory, std::string symbol, DynamicColor color);
        bool operator==(const Stage& other) const;
    };

    std::string id;      // stable, lower case with hyphens; the identity of the page view
    std::string title;   // translated when the release was read
    std::string detail;  // translated when the release was read
    Stage stage;
    Control control = Control::none;
    bool operator==(const WhatsNewPage& other) const = default;
};

struct WhatsNewRelease {
    int64_t revision = 0;
    std::string version;
    std::vector<WhatsNewPage> pages;
};

namespace WhatsNewCatalog {
// The release of this build, its texts in the interface language of the moment.
WhatsNewRelease current();
}  // namespace WhatsNewCatalog

namespace WhatsNewImageLoader {
const std::vector<std::string>& supportedImageExtensions();
const std::vector<std::string>& supportedVideoExtensions();
// The names to try, most specific first: "hero_zh-Hans", "hero_zh", "hero".
std::vector<std::string> candidateResourceNames(const std::string& baseName, const std::string& language);
// The first existing file among the candidates, each name with every
// extension, in the subfolder first and then at the top of `resourcesPath`.
std::optional<std::string> resourcePath(const std::string& baseName, const std::string& subdirectory,
                                        const std::string& language, const std::string& resourcesPath,
                                        const std::vector<std::string>& extensions);
// The first file found, loaded; nothing when none is found or it is not an
// image (later candidates are not tried then).
std::optional<QImage> image(const std::string& baseName, const std::string& subdirectory, const std::string& language,
                            const std::string& resourcesPath);
}  // namespace WhatsNewImageLoader

}  // namespace moorwick
