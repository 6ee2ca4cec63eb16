#pragma once
// How an application updates itself, and the mechanism detected in its bundle
// from which the route is settled. Both are stored inside every cached list
// row, in the keyed form of enumerations with associated values: one key, the
// case name, whose value is an object of the case's values.
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace moorwick {

struct ResolvedAppIdentity;
struct UpdateRecommendationContext;
enum class UpdateAvailability;

class AppUpdateRoute {
public:
    // Declared order.
    enum class Kind { moorwick, sparkle, shipIt, nativeShipIt, independent, moveOut, unknown, appStore };

    AppUpdateRoute() = default;
    static AppUpdateRoute moorwick() { return AppUpdateRoute(Kind::moorwick); }
    static AppUpdateRoute sparkle() { return AppUpdateRoute(Kind::sparkle); }
    static AppUpdateRoute shipIt() { return AppUpdateRoute(Kind::shipIt); }
    static AppUpdateRoute nativeShipIt() { return AppUpdateRoute(Kind::nativeShipIt); }
    static AppUpdateRoute independent() { return AppUpdateRoute(Kind::independent); }
    static AppUpdateRoute moveOut() { return AppUpdateRoute(Kind::moveOut); }
    static AppUpdateRoute unknown() { return AppUpdateRoute(Kind::unknown); }
    // The App Store updates the application in `directory`, the folder that holds it.
    static AppUpdateRoute appStore(std::string directory);

    Kind kind() const { return kind_; }
    // The folder of an App Store route; empty for every other case.
    const std::string& directory() const { return directory_; }
    const char* caseName() const;

    bool operator==(const AppUpdateRoute&) const = default;

    // The advice for the row badges under the guardian's state and the App
    // Store's external folder; `beforeStoreMigration` is the row's
    // willMigrateToStoreDirectory.
    UpdateAvailability availability(const UpdateRecommendationContext& context, bool beforeStoreMigration) const;

    class Mechanism;
    // Looks at the real application on disk; never fails.
    static Mechanism detectMechanism(const ResolvedAppIdentity& identity);

    nlohmann::json encoded() const;
    // Throws JSONDecodingError.
    static AppUpdateRoute decode(const nlohmann::json& value);

private:
    explicit AppUpdateRoute(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::unknown;
    std::string directory_;
};

// `known` settles the route; `tauriSameVolume` is a Tauri updater that works
// through a temporary folder on the application's volume, whose route is
// settled per row (it depends on where the row's bundle lies).
class AppUpdateRoute::Mechanism {
public:
    enum class Kind { known, tauriSameVolume };

    Mechanism() = default;
    static Mechanism known(AppUpdateRoute route) { return Mechanism(Kind::known, std::move(route)); }
    static Mechanism tauriSameVolume() { return Mechanism(Kind::tauriSameVolume, AppUpdateRoute()); }

    Kind kind() const { return kind_; }
    // The settled route of a `known` mechanism (unknown for tauriSameVolume).
    const AppUpdateRoute& route() const { return route_; }

    bool operator==(const Mechanism&) const = default;

    nlohmann::json encoded() const;
    static Mechanism decode(const nlohmann::json& value);

private:
    Mechanism(Kind kind, AppUpdateRoute route) : kind_(kind), route_(std::move(route)) {}
    Kind kind_ = Kind::known;
    AppUpdateRoute route_;
};

}  // namespace moorwick
