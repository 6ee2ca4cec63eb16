#pragma once
// The badges of one list row: an optional update badge, the ordered status
// badges and an optional signature badge. The list cache stores the laid-out
// form with every row so a list restored from the cache shows its badges
// before the fresh scan has finished. Texts stay untranslated source words.
#include "apps/model/UpdateRecommendationContext.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppItem;

// The platform's named colours the badges are drawn in.
enum class BadgeColor { green, orange, yellow, red, cyan, purple, gray, pink, teal, blue, secondary };

// One badge as the derivation gives it; tappability is the view's business.
struct BadgeConfig {
    std::optional<std::string> prefix;
    std::string text;
    std::string icon;
    bool isTappable = false;

    std::string id() const { return prefix ? *prefix + "|" + text : text; }
    bool operator==(const BadgeConfig&) const = default;
};

struct AppBadgeLayout {
    struct Label {
        std::optional<std::string> prefix;
        std::string text;
        std::string icon;

        BadgeColor color() const;
        bool operator==(const Label&) const = default;
        nlohmann::json encoded() const;
        static Label decode(const nlohmann::json& value);
    };

    std::optional<Label> update;
    std::vector<Label> status;
    std::optional<Label> signature;

    bool operator==(const AppBadgeLayout&) const = default;

    // The layout of a row under a context (pure).
    static AppBadgeLayout make(const AppItem& app, const UpdateRecommendationContext& context);
    // The layout to show for a row that still displays cached data.
    static AppBadgeLayout previewing(const AppItem& app, const UpdateRecommendationContext& context);

    nlohmann::json encoded() const;
    // Throws JSONDecodingError.
    static AppBadgeLayout decode(const nlohmann::json& value);
};

// The derivation behind a layout, kept with tappability for the views.
struct AppBadgePresentation {
    struct Badges {
        std::optional<BadgeConfig> update;
        std::vector<BadgeConfig> status;
    };
    static Badges badges(const AppItem& app, const UpdateRecommendationContext& context);
    static std::optional<BadgeConfig> signature(const AppItem& app);
    // The update advice the update badge shows: the program itself keeps its
    // own mechanism; an unknown or locked bundle is unconfirmed.
    static UpdateAvailability updateAvailability(const AppItem& app, const UpdateRecommendationContext& context);
};

// The text to show for a stored badge word: status keys through the status
// translation, the other badge words through the interface texts, anything
// else unchanged.
std::string localizedStatusBadgeText(const std::string& text);

}  // namespace moorwick
