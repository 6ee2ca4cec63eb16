/*
 * Finds out whether a newer release exists and works out which package to download for it. A check
 * fetches one source's release through fetchData, normalizes its version and compares it with the
 * running one; the outcome carries an update, an error, or neither when nothing newer exists.
 * Later, domesticUpdate or githubUpdate takes the announced update and returns a copy with its
 * package filled in, or throws. Cancellation is tested before errors are logged or translated, so
 * that it reaches the caller as itself and never as a failed check.
 */
#include "updates/UpdateChecker.hpp"

#include "core/jobs/Probe.hpp"
#include "apps/model/JSONCoding.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PercentEncoding.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "updates/UpdateLogging.hpp"

#include <cstdlib>

namespace moorwick {

namespace {

constexpr const char* userAgent = "Moorwick-UpdateChecker";

// Accepts lowercase digits only, so callers must lowercase the text first, as domesticUpdate does.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isCancellation(const std::exception& e) { return CancellationError::matches(e); }

// Reads the bundle's Info.plist again on each call. Gives nothing when no bundle path is known, or
// when the property list or its version entry can't be read.
std::optional<std::string> mainBundleShortVersion() {
    const auto bundle = currentBundlePath();
    if (!bundle) return std::nullopt;
    const auto info = plist::Value::tryReadFile(*bundle + "/Contents/Info.plist");
    if (!info) return std::nullopt;
    return info->string("CFBundleShortVersionString");
}

}  // namespace

// The environment can only switch the source off: exactly "1" does so, while "0" or "true" falls
// through to the user default. An unset default counts as enabled.
bool UpdateChecker::githubUpdatesDisabledByDefault() {
    if (const char* value = std::getenv("MOORWICK_DISABLE_GITHUB_UPDATE_SOURCE"); value && std::string(value) == "1")
        return true;
    return probeOr([&] { return UserDefaults::standard().boolean("DisableGitHubUpdateSource").value_or(false); }, false);
}

// Fixed when the program is compiled, not asked of the machine: an x86_64 build running translated
// on an arm64 Mac still answers "x86_64" and is offered packages for that processor.
std::string UpdateChecker::runningArchitecture() {
#if defined(__aarch64__)
    return "arm64";
#else
    return "x86_64";
#endif
}

// Endpoints and architecture are settled here once, whereas the version and the GitHub switch are
// stored as functions and asked again on each check.
UpdateChecker::Configuration UpdateChecker::Configuration::standard() {
    Configuration c;
    c.session = UpdateSession::shared();
    c.endpoints = UpdateSources::current();
    c.currentVersionProvider = mainBundleShortVersion;
    c.languages = UpdateVersioning::LanguageSource::live();
    c.githubUpdatesDisabledProvider = githubUpdatesDisabledByDefault;
    c.architecture = runningArchitecture();
    return c;
}

// The owner comes from UpdateSources even when the caller supplies its own configuration; changing
// the endpoints alone does not change whose repository is asked.
UpdateChecker::UpdateChecker(Configuration configuration)
    : configuration_(std::move(configuration)), repoOwner_(UpdateSources::repositoryOwner()) {}

UpdateChecker& UpdateChecker::shared() {
    static UpdateChecker checker(Configuration::standard());
    return checker;
}

UpdateRequest UpdateChecker::request(const std::string& url, double timeout) const {
    UpdateRequest r;
    r.url = url;
    r.timeout = timeout;
    r.headers = {{"User-Agent", userAgent}};
    return r;
}

// Returns the body of a status 200 answer only; another success status, such as 204, is thrown as
// an error too. The source name goes into the error to tell which source failed.
std::string UpdateChecker::fetchData(const UpdateRequest& request, const std::string& sourceName) const {
    const UpdateResponse response = configuration_.session.data(request);
    if (!response.isHTTP) throw UpdateCheckerError::invalidResponse(sourceName);
    if (response.status != 200) throw UpdateCheckerError::invalidStatusCode(sourceName, response.status);
    return response.body;
}

// Without a tag it asks for the latest release, otherwise for that exact tag, percent-encoded
// because it becomes part of the URL path.
ReleaseInfo UpdateChecker::fetchGitHubAPIRelease(const std::optional<std::string>& tag, double timeout) const {
    std::string url = configuration_.endpoints.githubAPIRoot + "/repos/" + repoOwner_ + "/" + repoName_ + "/releases/";
    url += tag ? "tags/" + percent_encoding::encoded(*tag) : std::string("latest");
    return ReleaseInfo::fromJSON(parseFeedJSON(fetchData(request(url, timeout), "GitHub")));
}

ReleaseInfo UpdateChecker::fetchGitHubAtomRelease() const {
    const std::string url = configuration_.endpoints.githubWebRoot + "/" + repoOwner_ + "/" + repoName_ + "/releases.atom";
    return parseGitHubAtomRelease(fetchData(request(url, 3), "GitHub Atom"));
}

// The API is tried first and the Atom feed second, each with a time-out of 3. Any API failure
// except cancellation leads to the feed, be it a refused status or unreadable JSON. An Atom
// failure reaches the caller, and the API's own error is then found only in the log.
ReleaseInfo UpdateChecker::fetchGitHubRelease() const {
    try {
        return fetchGitHubAPIRelease(std::nullopt, 3);
    } catch (const std::exception& e) {
        // Without this, a cancelled check would go on to start a second request.
        if (isCancellation(e)) throw;
        AppLogger::shared().logContext("GitHub API 更新源不可用，尝试 Atom 更新源", {{"error", updateErrorDescription(e)}},
                                       LogLevel::warn);
    }
    return fetchGitHubAtomRelease();
}

OfficialReleaseInfo UpdateChecker::fetchOfficialRelease() const {
    UpdateRequest r = request(officialFeedURL(), 3);
    r.reloadIgnoringCache = true;
    return OfficialReleaseInfo::fromJSON(parseFeedJSON(fetchData(r, "Official")));
}

// Prefers the link given by the feed if it parses, and otherwise builds one from the tag, or from
// the version when the tag is empty. Nothing is returned if that text is no version.
std::optional<std::string> UpdateChecker::officialGitHubURL(const OfficialReleaseInfo& release) const {
    if (!release.links.github.empty() && UpdateURL::parse(release.links.github)) return release.links.github;
    const std::string text = whitespace::trimmed(release.tag.empty() ? release.version : release.tag);
    const auto normalized = UpdateVersioning::normalizedVersion(text);
    if (!normalized) return std::nullopt;
    // Keeps the published style of tag but always writes a small "v": "V1.4.0" normalizes to
    // "1.4.0" and ends the link as "v1.4.0", while "1.4.0" stays bare.
    const std::string tag = (ascii_case::lowercased(text).rfind('v', 0) == 0 ? "v" : "") + *normalized;
    return configuration_.endpoints.githubWebRoot + "/" + repoOwner_ + "/" + repoName_ + "/releases/tag/" + tag;
}

// Failures are logged here and handed back as an exception pointer, so the caller need not log
// them again. An empty outcome means that the release is not newer.
UpdateChecker::SourceFetchOutcome UpdateChecker::fetchGitHubUpdate(const std::string& currentVersion) const {
    auto failed = [](std::exception_ptr error) {
        AppLogger::shared().logContext("GitHub 更新源检查失败", updateErrorDetails(error), LogLevel::error);
        return SourceFetchOutcome{std::nullopt, error};
    };
    ReleaseInfo release;
    try {
        release = fetchGitHubRelease();
    } catch (const std::exception& e) {
        // Cancellation is passed back without a log entry, since it is no fault of the source;
        // checkForUpdatesResult throws it again.
        if (isCancellation(e)) return {std::nullopt, std::current_exception()};
        return failed(std::current_exception());
    }
    const auto tag = UpdateVersioning::normalizedVersion(release.tagName);
    if (!tag) return failed(std::make_exception_ptr(UpdateCheckerError::invalidResponse("GitHub")));
    // Only a published version that sorts after the running one counts: with 1.4.0 running, 1.4.0
    // and 1.3.9 both end here, and 1.4.1 goes on.
    if (UpdateVersioning::compareVersions(*tag, currentVersion) != UpdateVersioning::Ordering::descending) return {};
    AppUpdateInfo update;
    update.version = *tag;
    update.source = AppUpdateInfo::Source::github;
    update.releaseNotesMarkdown = release.body;
    // An unusable page address is left out rather than failing the check; githubUpdate then uses
    // the version itself as the tag.
    if (UpdateURL::parse(release.htmlUrl)) update.githubURL = release.htmlUrl;
    update.chinaDownloadURL = chinaDownloadURL();
    // A release without a package for this processor is still announced. githubUpdate selects
    // again from a fresh answer and is the one to refuse if nothing fits.
    update.githubAsset = GitHubUpdateAsset::select(release.assets.value_or(std::vector<GitHubUpdateAsset>{}),
                                                   configuration_.architecture);
    return {update, nullptr};
}

// Follows the same outcome rules as fetchGitHubUpdate, but sets no asset: the feed supplies at
// most a checksum, and domesticUpdate asks the mirror for the package.
UpdateChecker::SourceFetchOutcome UpdateChecker::fetchOfficialUpdate(const std::string& currentVersion) const {
    auto failed = [](std::exception_ptr error) {
        AppLogger::shared().logContext("官网更新源检查失败", updateErrorDetails(error), LogLevel::error);
        return SourceFetchOutcome{std::nullopt, error};
    };
    OfficialReleaseInfo feed;
    try {
        feed = fetchOfficialRelease();
    } catch (const std::exception& e) {
        if (isCancellation(e)) return {std::nullopt, std::current_exception()};
        return failed(std::current_exception());
    }
    // Here the version field wins over the tag, the reverse of officialGitHubURL, which needs the
    // tag as it was published.
    const auto version = UpdateVersioning::normalizedVersion(feed.version.empty() ? feed.tag : feed.version);
    if (!version) return failed(std::make_exception_ptr(UpdateCheckerError::invalidResponse("Official")));
    if (UpdateVersioning::compareVersions(*version, currentVersion) != UpdateVersioning::Ordering::descending) return {};
    AppUpdateInfo update;
    update.version = *version;
    update.source = AppUpdateInfo::Source::official;
    update.releaseNotesMarkdown = UpdateVersioning::localizedReleaseNotes(feed.releaseNotes, configuration_.languages);
    update.githubURL = officialGitHubURL(feed);
    update.chinaDownloadURL = chinaDownloadURL();
    // Stored as received; its length and digits are checked in domesticUpdate. An empty checksum
    // stays absent.
    if (!feed.sha256.empty()) update.sha256 = feed.sha256;
    return {update, nullptr};
}

namespace {

// The failures of a request that never reached a server's answer.
bool isUnreachable(const URLLoadingError& error) {
    switch (error.code()) {
        case URLLoadingError::timedOut:
        case URLLoadingError::cannotFindHost:
        case URLLoadingError::cannotConnectToHost:
        case URLLoadingError::networkConnectionLost:
        case URLLoadingError::dnsLookupFailed:
        case URLLoadingError::notConnectedToInternet: return true;
        default: return false;
    }
}

}  // namespace

// A default result has the kind `failed`, so each bare `return {}` below reports a failed check,
// not an up-to-date program.
UpdateCheckResult UpdateChecker::checkForUpdatesResult(UpdateChannel channel) const {
    try {
        const auto current = UpdateVersioning::normalizedVersion(
            configuration_.currentVersionProvider ? configuration_.currentVersionProvider().value_or("") : "");
        if (!current) return {};
        SourceFetchOutcome outcome;
        if (channel == UpdateChannel::official) {
            outcome = fetchOfficialUpdate(*current);
        } else {
            // A switched-off source answers `failed` without any request being made.
            if (configuration_.githubUpdatesDisabledProvider && configuration_.githubUpdatesDisabledProvider()) return {};
            outcome = fetchGitHubUpdate(*current);
        }
        if (outcome.update) return {UpdateCheckResult::Kind::available, outcome.update};
        if (outcome.error) {
            // The source logged its failure; a cancelled check is none.
            UpdateCheckResult failed;
            // A stored exception can be examined only by throwing it again. The URLLoadingError
            // handler must stand before the general one, which would otherwise catch it and lose
            // `unreachable`. For GitHub this judges the Atom attempt: if the API times out and
            // Atom then answers 404, the result is not marked unreachable.
            try {
                std::rethrow_exception(outcome.error);
            } catch (const URLLoadingError& e) {
                if (isCancellation(e)) throw;
                failed.unreachable = isUnreachable(e);
            } catch (const std::exception& e) {
                if (isCancellation(e)) throw;
            } catch (...) {
            }
            return failed;
        }
        return {UpdateCheckResult::Kind::upToDate, std::nullopt};
    } catch (const std::exception& e) {
        // Also receives the cancellations rethrown by the inner handlers above and passes them on
        // to the caller.
        if (isCancellation(e)) throw;
        // Whatever else went wrong, the answer is a failed check.
        AppLogger::shared().logContext("检查更新失败", {{"error", updateErrorDescription(e)}}, LogLevel::warn);
        return {};
    }
}

// Resolves the package on the mirror. The checksum must already be in the update, as the official
// feed provides it; an update from fetchGitHubUpdate has none and is refused with missingChecksum.
AppUpdateInfo UpdateChecker::domesticUpdate(const AppUpdateInfo& update) const {
    const auto version = UpdateVersioning::normalizedVersion(update.version);
    // The version becomes part of the file name, so it must already be in normalized form: "1.4.0"
    // asks for "Moorwick1.4.0.dmg".
    if (!version || *version != update.version) throw AppUpdateError(AppUpdateError::Case::domesticPackage);
    const std::string checksum = ascii_case::lowercased(update.sha256.value_or(""));
    if (!update.sha256 || checksum.size() != 64 || !std::all_of(checksum.begin(), checksum.end(), isHexDigit))
        throw AppUpdateError(AppUpdateError::Case::missingChecksum);
    const std::string fileName = "Moorwick" + *version + ".dmg";

    DomesticPackageResponse answer;
    try {
        UpdateRequest r = request(configuration_.endpoints.mirrorRoot + "/api/fs/get", 30);
        r.method = "POST";
        r.reloadIgnoringCache = true;
        r.headers.insert(r.headers.begin(), {"Content-Type", "application/json"});
        r.body = domesticPackageRequestBody(fileName);
        answer = DomesticPackageResponse::fromJSON(parseFeedJSON(fetchData(r, "OpenList")));
    } catch (const URLLoadingError&) {
        // Network errors keep their type so that the caller can tell them from a bad answer; the
        // other failures, cancellation aside, become domesticPackage below.
        throw;
    } catch (const std::exception& e) {
        if (isCancellation(e)) throw;
        AppLogger::shared().logContext("国内更新包查询失败", updateErrorDetails(e), LogLevel::error);
        throw AppUpdateError(AppUpdateError::Case::domesticPackage);
    }
    // The answer carries a code of its own besides the HTTP status that fetchData has checked. The
    // entry must also be a file with exactly the requested name.
    if (answer.code != 200 || !answer.data || answer.data->name != fileName || answer.data->isDir ||
        !UpdateURL::parse(answer.data->rawURL))
        throw AppUpdateError(AppUpdateError::Case::domesticPackage);
    // Size and address come from the mirror, but the digest is the one announced with the update,
    // so the mirror cannot choose what its file is measured against.
    AppUpdatePackageAsset asset{answer.data->name, answer.data->size, answer.data->rawURL, checksum};
    if (!asset.isSupported()) throw AppUpdateError(AppUpdateError::Case::domesticPackage);
    AppUpdateInfo result = update;
    result.source = AppUpdateInfo::Source::official;
    result.sha256 = checksum;
    result.githubAsset.reset();
    result.domesticAsset = asset;
    return result;
}

// Asks for the release anew by tag, without the Atom fallback, and lets errors of the request and
// its parsing pass through unchanged.
AppUpdateInfo UpdateChecker::githubUpdate(const AppUpdateInfo& update) const {
    if (configuration_.githubUpdatesDisabledProvider && configuration_.githubUpdatesDisabledProvider())
        throw AppUpdateError(AppUpdateError::Case::package);
    std::string tag = update.version;
    if (update.githubURL) {
        if (const auto url = UpdateURL::parse(*update.githubURL)) {
            // The last path segment is the tag as published: ".../releases/tag/v1.4.0/" loses its
            // final slash and yields "v1.4.0", where the bare version "1.4.0" might name no tag. A
            // path of just "/" leaves the version in place.
            std::string path = url->path;
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            const size_t slash = path.rfind('/');
            const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
            if (!last.empty()) tag = last;
        }
    }
    const ReleaseInfo release = fetchGitHubAPIRelease(tag, 30);
    const auto releaseVersion = UpdateVersioning::normalizedVersion(release.tagName);
    // The link may lead to some other release, so the version found must equal the announced one
    // before its package is accepted.
    if (!releaseVersion || *releaseVersion != UpdateVersioning::normalizedVersion(update.version))
        throw AppUpdateError(AppUpdateError::Case::package);
    const auto asset = GitHubUpdateAsset::select(release.assets.value_or(std::vector<GitHubUpdateAsset>{}),
                                                 configuration_.architecture);
    if (!asset) throw AppUpdateError(AppUpdateError::Case::package);
    AppUpdateInfo result = update;
    result.source = AppUpdateInfo::Source::github;
    result.sha256 = asset->sha256();
    result.githubAsset = asset;
    // Cleared so that the result names a single package, matching its source and checksum;
    // domesticUpdate does the same with the GitHub asset.
    result.domesticAsset.reset();
    return result;
}

}  // namespace moorwick
