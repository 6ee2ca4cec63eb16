#pragma once
// The update guardian's state and the App Store's external folder, under
// which each row's update advice is given and its badges are laid out.
#include <optional>
#include <string>

namespace moorwick {

struct UpdateRecommendationContext {
    enum class Guardian { disabled, unavailable, ready };

    Guardian guardian = Guardian::unavailable;
    // The folder on the external drive into which the App Store installs.
    std::optional<std::string> storeDirectory;

    bool operator==(const UpdateRecommendationContext&) const = default;
};

// The advice for a route, each with a fixed explanation (translated when read).
enum class UpdateAvailability {
    keepLocal,
    inApp,
    inAppWithGuardian,
    appStore,
    moveBackToUpdate,
    guardianDisabled,
    guardianUnavailable,
    unconfirmed,
};

// The translated explanation of an availability.
std::string explanation(UpdateAvailability availability);

}  // namespace moorwick
