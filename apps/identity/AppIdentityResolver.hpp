#pragma once
// Which real application stands behind an application path (a plain bundle,
// a portal of any kind, a link, an iOS application in its Mac wrapper), with
// its bundle identifier and versions. The walk never leaves the real
// application's folder, detects cycles, is bounded in depth and refuses the
// identifiers of this program's own stub portals. Failures are values with a
// reason so that every caller decides what a missing identity means.
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace moorwick {

enum class AppIdentitySource { macOSBundle, rootBundle, wrappedBundle, wrapperChild };
const char* rawValue(AppIdentitySource source);

struct ResolvedAppIdentity {
    // The real bundle after following portals and resolving links; the root
    // the whole walk stays within.
    std::string realAppPath;
    // The bundle whose property list supplied the identity, links resolved.
    std::string identityBundlePath;
    std::string bundleIdentifier;  // trimmed, never empty
    std::optional<std::string> shortVersion;
    std::optional<std::string> buildVersion;
    AppIdentitySource source = AppIdentitySource::macOSBundle;

    bool operator==(const ResolvedAppIdentity&) const = default;
};

struct AppIdentityIssue {
    // Declared order; the raw values appear in log details.
    enum class Reason {
        realAppUnavailable,
        unreadableInfoPlist,
        invalidInfoPlist,
        invalidIdentifier,
        missingInfoPlist,
        wrappedBundleUnavailable,
        ambiguousWrapper,
        outsideWrapper,
        wrapperCycle,
        wrapperDepthExceeded,
    };

    std::string url;  // where the walk failed
    Reason reason = Reason::realAppUnavailable;

    static const char* rawValue(Reason reason);
    static std::optional<Reason> reasonFromRaw(const std::string& raw);
    bool operator==(const AppIdentityIssue&) const = default;
};

class AppIdentityResolver {
public:
    using Result = std::variant<ResolvedAppIdentity, AppIdentityIssue>;

    struct Metadata {
        std::string bundleIdentifier;
        std::optional<std::string> shortVersion;
        std::optional<std::string> buildVersion;
    };

    // The entry point for every caller; never throws.
    static Result resolve(const std::string& url);

    // The recursive walk; throws AppIdentityIssue. The scans and the
    // relocation service call it directly on a real application already found
    // (url and root equal, no source, depth 0, an empty visited set).
    static ResolvedAppIdentity readBundle(const std::string& url, const std::string& realAppPath,
                                          std::optional<AppIdentitySource> source, int depth,
                                          std::set<std::string>& visited);

    // The fully resolved target of a wrapper entry; throws AppIdentityIssue.
    static std::string wrapperTarget(const std::string& url);
    // Throws AppIdentityIssue.
    static Metadata readMetadata(const std::string& plistPath);
    // True for a link (even dangling) or a readable entry, false for a
    // missing one; throws AppIdentityIssue when it cannot be examined.
    static bool entryExists(const std::string& url);

    static const ResolvedAppIdentity* identity(const Result& r) { return std::get_if<ResolvedAppIdentity>(&r); }
    static const AppIdentityIssue* issue(const Result& r) { return std::get_if<AppIdentityIssue>(&r); }
};

// The destination text of the symbolic link at `path`; nullopt when it is no
// link or cannot be read.
std::optional<std::string> destinationOfSymbolicLinkIfPresent(const std::string& path);

}  // namespace moorwick
