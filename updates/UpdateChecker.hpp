#pragma once
// Has a newer release been published, and where is its package? The checker
// asks one channel (the release host, or the product's own feed), compares
// the published version with the running one, and for a found update
// resolves the package on the download mirror or on the release host. It
// keeps nothing between calls. Every operation blocks the calling thread
// (never the interface thread) for at most the time-outs of its requests
// and honours the calling task's cancellation.
#include "updates/AppUpdateAssets.hpp"
#include "updates/UpdateFeeds.hpp"
#include "updates/UpdateTransfer.hpp"
#include "updates/UpdateVersioning.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

enum class UpdateChannel { github, official };

struct AppUpdateInfo {
    enum class Source { github, official };
    std::string version;  // normalized, never with a leading "v"
    Source source = Source::official;
    std::string releaseNotesMarkdown;
    std::optional<std::string> githubURL;
    std::string chinaDownloadURL;
    std::optional<std::string> sha256;
    std::optional<GitHubUpdateAsset> githubAsset;
    std::optional<AppUpdatePackageAsset> domesticAsset;

    static const char* storedForm(Source source) { return source == Source::github ? "github" : "official"; }
    std::string id() const { return std::string(storedForm(source)) + ":" + version; }
    bool operator==(const AppUpdateInfo&) const = default;
};

struct UpdateCheckResult {
    enum class Kind { available, upToDate, failed };
    Kind kind = Kind::failed;
    std::optional<AppUpdateInfo> update;  // present for `available`
    // `failed` because no server could be reached (no network, no name
    // lookup, no answer in time), rather than a server's bad answer.
    bool unreachable = false;
    bool operator==(const UpdateCheckResult&) const = default;
};

class UpdateChecker {
public:
    struct Configuration {
        UpdateSession session;
        // Roots of the release sources; the checker's own feed and mirror
        // folder derive from them.
        UpdateSources::Endpoints endpoints;
        std::function<std::optional<std::string>()> currentVersionProvider;
        UpdateVersioning::LanguageSource languages;
        std::function<bool()> githubUpdatesDisabledProvider;
        // The processor the package is chosen for.
        std::string architecture;
        // The defaults of the shared instance, with the sources in force.
        static Configuration standard();
    };

    explicit UpdateChecker(Configuration configuration);
    // The program's checker, made on first use with the sources in force then.
    static UpdateChecker& shared();

    const std::string& repoOwner() const { return repoOwner_; }
    const std::string& repoName() const { return repoName_; }
    std::string officialFeedURL() const { return configuration_.endpoints.documentationRoot + "/latest.json"; }
    std::string chinaDownloadURL() const { return configuration_.endpoints.mirrorRoot + "/Moorwick"; }

    // Every failure is `failed`, its cause in the log; only a cancellation
    // of the running task is thrown.
    UpdateCheckResult checkForUpdatesResult(UpdateChannel channel) const;
    // Throw AppUpdateError, URLLoadingError, CancellationError, and for the
    // release host also UpdateCheckerError and JSONDecodingError.
    AppUpdateInfo domesticUpdate(const AppUpdateInfo& update) const;
    AppUpdateInfo githubUpdate(const AppUpdateInfo& update) const;

    // The steps, for the screens that need one of them.
    ReleaseInfo fetchGitHubRelease() const;
    ReleaseInfo fetchGitHubAPIRelease(const std::optional<std::string>& tag, double timeout) const;
    ReleaseInfo fetchGitHubAtomRelease() const;
    OfficialReleaseInfo fetchOfficialRelease() const;
    std::optional<std::string> officialGitHubURL(const OfficialReleaseInfo& release) const;

    // Whether the environment or the user default switches the release host off.
    static bool githubUpdatesDisabledByDefault();
    // The processor this build runs on, as the release assets name it.
    static std::string runningArchitecture();

private:
    struct SourceFetchOutcome {
        std::optional<AppUpdateInfo> update;
        std::exception_ptr error;
    };
    SourceFetchOutcome fetchGitHubUpdate(const std::string& currentVersion) const;
    SourceFetchOutcome fetchOfficialUpdate(const std::string& currentVersion) const;
    std::string fetchData(const UpdateRequest& request, const std::string& sourceName) const;
    UpdateRequest request(const std::string& url, double timeout) const;

    Configuration configuration_;
    std::string repoOwner_;
    std::string repoName_ = "Moorwick";
};

}  // namespace moorwick
