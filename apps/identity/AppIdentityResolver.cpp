/*
 * Finds the bundle whose property list identifies an application. The path is first turned into
 * the real application's folder, which becomes the root that the walk may not leave. At each level
 * a property list of the bundle itself wins, then a WrappedBundle entry, then the single
 * application inside a Wrapper folder, and the last two continue the walk one level deeper.
 * Failures inside the walk are thrown as issues, and the entry point catches them and returns them
 * as values. One set of visited folders is shared by all levels of a walk, so it must start empty.
 */
#include "apps/identity/AppIdentityResolver.hpp"

#include "core/fs/SmallFileRead.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick {
namespace {

using Reason = AppIdentityIssue::Reason;

// The first bundle has depth 0 and only a greater depth fails, so a bundle at depth 8 is still
// read and one at depth 9 is refused.
constexpr int maximumDepth = 8;

// The thrown issue does not derive from std::exception, so handlers for that type let it pass and
// resolve needs its own handler for it.
[[noreturn]] void fail(const std::string& url, Reason reason) { throw AppIdentityIssue{url, reason}; }

// A lookup that failed because the object (or a folder on its way) is not there.
bool isMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// Both sides of each containment check, and the entries of the visited set, must have this form;
// otherwise two spellings of one folder would count as different places.
std::string resolvedStandardized(const std::string& path) {
    return volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(path));
}

bool isDirectoryFollowingLinks(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Ignores ASCII case and also matches an identifier that is nothing but the suffix. The size is
// compared first because the subtraction would wrap for a shorter identifier.
bool endsWithStubSuffix(const std::string& identifier) {
    const std::string lower = ascii_case::lowercased(identifier);
    const std::string suffix = ".moorwick.stub";
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The value must be an integer or a real, since the real value is used unchecked. The integer 42
// gives "42", the real 1.5 gives "1.5" and the real 2.0 gives "2", because %g drops trailing
// zeros.
std::string numberText(const plist::Value& value) {
    if (auto i = value.integerValue(); i && value.isInteger()) return std::to_string(*i);
    double d = *value.realValue();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", d);
    return buffer;
}

}  // namespace

const char* rawValue(AppIdentitySource source) {
    switch (source) {
        case AppIdentitySource::macOSBundle: return "macOSBundle";
        case AppIdentitySource::rootBundle: return "rootBundle";
        case AppIdentitySource::wrappedBundle: return "wrappedBundle";
        case AppIdentitySource::wrapperChild: return "wrapperChild";
    }
    return "macOSBundle";
}

const char* AppIdentityIssue::rawValue(Reason reason) {
    switch (reason) {
        case Reason::realAppUnavailable: return "realAppUnavailable";
        case Reason::unreadableInfoPlist: return "unreadableInfoPlist";
        case Reason::invalidInfoPlist: return "invalidInfoPlist";
        case Reason::invalidIdentifier: return "invalidIdentifier";
        case Reason::missingInfoPlist: return "missingInfoPlist";
        case Reason::wrappedBundleUnavailable: return "wrappedBundleUnavailable";
        case Reason::ambiguousWrapper: return "ambiguousWrapper";
        case Reason::outsideWrapper: return "outsideWrapper";
        case Reason::wrapperCycle: return "wrapperCycle";
        case Reason::wrapperDepthExceeded: return "wrapperDepthExceeded";
    }
    return "realAppUnavailable";
}

// Tries the reasons by number, so they must stay contiguous from 0 with wrapperDepthExceeded last;
// a reason added after it would not be found. Unknown text gives nullopt.
std::optional<AppIdentityIssue::Reason> AppIdentityIssue::reasonFromRaw(const std::string& raw) {
    for (int i = 0; i <= static_cast<int>(Reason::wrapperDepthExceeded); ++i)
        if (raw == rawValue(static_cast<Reason>(i))) return static_cast<Reason>(i);
    return std::nullopt;
}

std::optional<std::string> destinationOfSymbolicLinkIfPresent(const std::string& path) {
    // readlink cuts a long target without reporting it and adds no terminator. A result that fills
    // the buffer therefore counts as a failure, and the text is built from the returned length.
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(n));
}

AppIdentityResolver::Result AppIdentityResolver::resolve(const std::string& url) {
    std::string real;
    try {
        real = CodeSigningQueries::resolveAppPath(url);
    } catch (const Error& e) {
        // Cancellation is passed on to the caller, so that a stopped job is not mistaken for an
        // application without an identity.
        if (CancellationError::matches(e)) throw;
        return AppIdentityIssue{url, Reason::realAppUnavailable};
    }
    real = resolvedStandardized(real);
    try {
        std::set<std::string> visited;
        return readBundle(real, real, std::nullopt, 0, visited);
    } catch (const AppIdentityIssue& issue) {
        return issue;
    } catch (const std::exception& e) {
        if (CancellationError::matches(e)) throw;
        return AppIdentityIssue{real, Reason::unreadableInfoPlist};
    }
}

// The source stays empty until the first wrapper step sets it, and deeper levels keep it. For
// Foo.app holding only Wrapper/Bar.app/Info.plist, depth 0 finds no property list and goes on to
// Bar.app; depth 1 reads it and reports Foo.app as the real application, Bar.app as the identity
// bundle and wrapperChild as the source, not rootBundle.
ResolvedAppIdentity AppIdentityResolver::readBundle(const std::string& url, const std::string& realAppPath,
                                                    std::optional<AppIdentitySource> source, int depth,
                                                    std::set<std::string>& visited) {
    const std::string root = volume_facts::standardizedPath(realAppPath);
    const std::string resolved = resolvedStandardized(url);
    // The first call passes the root itself, so equal paths have to count as inside. Wrapper
    // children get their containment check here too, one level after they were chosen.
    if (!path_components::isInside(resolved, root)) fail(url, Reason::outsideWrapper);
    if (!visited.insert(resolved).second) fail(url, Reason::wrapperCycle);
    if (depth > maximumDepth) fail(url, Reason::wrapperDepthExceeded);

    static const std::pair<const char*, AppIdentitySource> candidates[] = {
        {"Contents/Info.plist", AppIdentitySource::macOSBundle},
        {"Info.plist", AppIdentitySource::rootBundle},
    };
    for (const auto& [relative, candidateSource] : candidates) {
        const std::string plistPath = path_components::appending(resolved, relative);
        struct stat st{};
        // Examines the entry without following a link, so a dangling link counts as present and
        // the next layout is not tried. Only a missing entry, or a plain file where Contents
        // should be a folder, moves on.
        if (::lstat(plistPath.c_str(), &st) != 0) {
            if (isMissing(errno)) continue;
            fail(plistPath, Reason::unreadableInfoPlist);
        }
        // Inside a wrapper nothing outside the real application is trusted; at
        // the top level the bundle's own property list is read wherever it links.
        if (source && !path_components::isInside(resolvedStandardized(plistPath), root))
            fail(plistPath, Reason::outsideWrapper);
        Metadata m = readMetadata(plistPath);
        return {root, resolved, m.bundleIdentifier, m.shortVersion, m.buildVersion, source ? *source : candidateSource};
    }

    const std::string wrapped = path_components::appending(resolved, "WrappedBundle");
    // Once this entry exists it decides the outcome: a bad target fails the walk and does not fall
    // back to the Wrapper folder.
    if (entryExists(wrapped)) {
        const std::string target = wrapperTarget(wrapped);
        if (!path_components::isInside(target, root)) fail(wrapped, Reason::outsideWrapper);
        if (!isDirectoryFollowingLinks(target)) fail(wrapped, Reason::wrappedBundleUnavailable);
        return readBundle(target, realAppPath, source ? *source : AppIdentitySource::wrappedBundle, depth + 1, visited);
    }

    const std::string wrapper = path_components::appending(resolved, "Wrapper");
    if (!entryExists(wrapper)) fail(resolved, Reason::missingInfoPlist);
    // The Wrapper folder may itself be a link, so its real place is checked before its contents
    // are listed.
    if (!path_components::isInside(resolvedStandardized(wrapper), root)) fail(wrapper, Reason::outsideWrapper);

    auto listed = folder_names::list(wrapper);
    if (!listed) fail(wrapper, Reason::wrappedBundleUnavailable);
    std::vector<std::string> names;
    for (auto& name : *listed)
        if (name[0] != '.') names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    std::vector<std::string> apps;
    for (const auto& name : names) {
        if (ascii_case::lowercased(path_components::pathExtension(name)) != "app") continue;
        const std::string child = wrapper + "/" + name;
        struct stat st{};
        if (::lstat(child.c_str(), &st) != 0) fail(wrapper, Reason::wrappedBundleUnavailable);
        // A plain file named like an application is ignored. A link is kept without looking at its
        // target, so a folder and a dangling link together already make the wrapper ambiguous.
        if ((S_ISLNK(st.st_mode) && destinationOfSymbolicLinkIfPresent(child)) || S_ISDIR(st.st_mode))
            apps.push_back(child);
    }
    if (apps.empty()) fail(wrapper, Reason::missingInfoPlist);
    if (apps.size() > 1) fail(wrapper, Reason::ambiguousWrapper);
    const std::string target = wrapperTarget(apps.front());
    return readBundle(target, realAppPath, source ? *source : AppIdentitySource::wrapperChild, depth + 1, visited);
}

std::string AppIdentityResolver::wrapperTarget(const std::string& url) {
    char buffer[PATH_MAX];
    // realpath needs the whole path to exist, so a dangling link ends as an unavailable bundle and
    // a loop of links as a cycle.
    if (::realpath(url.c_str(), buffer)) return volume_facts::standardizedPath(buffer);
    fail(url, errno == ELOOP ? Reason::wrapperCycle : Reason::wrappedBundleUnavailable);
}

AppIdentityResolver::Metadata AppIdentityResolver::readMetadata(const std::string& plistPath) {
    auto bytes = small_file::read(plistPath);
    if (!bytes) fail(plistPath, Reason::unreadableInfoPlist);
    plist::Value info;
    try {
        info = plist::Value::parse(*bytes);
    } catch (const Error&) {
        fail(plistPath, Reason::invalidInfoPlist);
    }
    if (!info.isDictionary()) fail(plistPath, Reason::invalidInfoPlist);
    const plist::Value* identifier = info.find("CFBundleIdentifier");
    if (!identifier || !identifier->isString()) fail(plistPath, Reason::invalidIdentifier);
    Metadata m;
    m.bundleIdentifier = whitespace::trimmed(*identifier->stringValue());
    // Runs on the trimmed text, so an identifier of spaces only is refused and trailing blanks
    // cannot hide the stub suffix.
    if (m.bundleIdentifier.empty() || endsWithStubSuffix(m.bundleIdentifier)) fail(plistPath, Reason::invalidIdentifier);
    // The versions are optional: a missing one or one of another type stays unset and does not
    // fail the bundle. Numbers are accepted for the build version only.
    if (const plist::Value* build = info.find("CFBundleVersion")) {
        if (build->isString()) m.buildVersion = *build->stringValue();
        else if (build->isInteger() || build->isReal()) m.buildVersion = numberText(*build);
    }
    if (const plist::Value* shortVersion = info.find("CFBundleShortVersionString"); shortVersion && shortVersion->isString())
        m.shortVersion = *shortVersion->stringValue();
    return m;
}

bool AppIdentityResolver::entryExists(const std::string& url) {
    struct stat st{};
    if (::lstat(url.c_str(), &st) == 0) return true;
    if (isMissing(errno)) return false;
    // An entry that cannot be examined, for example for lack of permission, must not pass as
    // missing, or the walk would go on to another layout.
    fail(url, Reason::unreadableInfoPlist);
}

}  // namespace moorwick
