#pragma once
// The data screen's display options for folders it hides by default (zero
// bytes, the locked structure, folders that cannot move) and the rules of
// the small views that switch them: the count on the options button, the
// pills of the options that are on, the chips' colours, and the wrapping
// row the pills are laid out in. The options themselves belong to the data
// screen, which keeps them in the user defaults; these views only change them.
#include "ui/data-browser/NamedColor.hpp"
#include "ui/kit/AppAppearance.hpp"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppDataVisibilityOptions {
    static constexpr const char* zeroByteKey = "showZeroByteDataDirectories";
    static constexpr const char* lockedStructureKey = "showLockedAppDataDirectoryStructure";
    static constexpr const char* nonMigratableKey = "showNonMigratableAppDataDirectories";
    static constexpr const char* nonMigratableToolKey = "showNonMigratableToolDirectories";

    bool showZeroByteDirectories = false;
    bool showLockedStructure = false;
    bool showNonMigratableDirectories = false;
    bool operator==(const AppDataVisibilityOptions&) const = default;

    int activeCount() const { return showZeroByteDirectories + showLockedStructure + showNonMigratableDirectories; }
    bool hasActiveOptions() const { return activeCount() > 0; }

    enum class Option { zeroByte, lockedStructure, nonMigratable };
    bool isOn(Option option) const;
    AppDataVisibilityOptions with(Option option, bool on) const;

    struct Pill {
        Option option;
        std::string icon;
        std::string title;         // translated
        std::string dismissLabel;  // translated: "关闭「…」"
    };
    // One pill per option that is on: zero bytes, locked structure, non-migratable.
    std::vector<Pill> activePills() const;

    struct Row {
        Option option;
        std::string title, subtitle, accessibilityLabel;  // translated
    };
    static std::vector<Row> popoverRows();
};

namespace directory_visibility {

struct ChipColors {
    NamedColor background;
    NamedColor border;
    bool operator==(const ChipColors&) const = default;
};
ChipColors chipColors(bool isOn, bool isHovered, Appearance appearance);

// The badge's horizontal offset over the button's top trailing corner.
inline double badgeOffsetX(bool rightToLeft) { return rightToLeft ? -5 : 5; }

// Rows that wrap like words: the size for a width limit (none: unlimited).
QSize wrapSize(const std::vector<QSize>& ideal, std::optional<int> limit, int horizontalSpacing, int verticalSpacing);
// The top-left corner of each subview inside the bounds.
std::vector<QPoint> wrapPlacement(const std::vector<QSize>& ideal, const QRect& bounds, int horizontalSpacing,
                                  int verticalSpacing);

}  // namespace directory_visibility
}  // namespace moorwick
