#pragma once
// The documents the update check reads: a release as the release host's
// interface returns it, the host's Atom feed of releases, the product's own
// feed "latest.json", and the download mirror's answer about one file; and
// the one document it sends, the mirror request.
#include "platform/portable/Error.hpp"
#include "updates/AppUpdateAssets.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// The checker's own failures; the source is "GitHub", "GitHub Atom", "Official" or "OpenList".
class UpdateCheckerError : public Error {
public:
    enum class Case { invalidResponse, invalidStatusCode };
    static constexpr const char* domain = "Moorwick.UpdateCheckerError";
    static UpdateCheckerError invalidResponse(const std::string& source);
    static UpdateCheckerError invalidStatusCode(const std::string& source, int64_t statusCode);
    Case failureCase() const { return case_; }

private:
    UpdateCheckerError(Case c, std::string text, std::vector<std::string> arguments);
    Case case_;
};

struct ReleaseInfo {
    std::string tagName;
    std::string htmlUrl;
    std::string body;
    std::optional<std::vector<GitHubUpdateAsset>> assets;

    bool operator==(const ReleaseInfo&) const = default;
    // Throws JSONDecodingError.
    static ReleaseInfo fromJSON(const nlohmann::json& object);
    nlohmann::ordered_json toJSON() const;
};

struct OfficialReleaseLinks {
    std::string github;
    std::string primaryDownload;
    std::string mirrorDownload;
    bool operator==(const OfficialReleaseLinks&) const = default;
};

struct OfficialReleaseInfo {
    std::string version;
    std::string tag;
    int64_t build = 0;
    std::string publishedAt;
    std::string minimumSupportedVersion;
    std::map<std::string, std::string> releaseNotes;
    OfficialReleaseLinks links;
    std::string sha256;

    bool operator==(const OfficialReleaseInfo&) const = default;
    static OfficialReleaseInfo fromJSON(const nlohmann::json& object);
    nlohmann::ordered_json toJSON() const;
};

struct DomesticPackageResponse {
    struct File {
        std::string name;
        int64_t size = 0;
        bool isDir = false;
        std::string rawURL;
        bool operator==(const File&) const = default;
    };
    int64_t code = 0;
    std::optional<File> data;
    static DomesticPackageResponse fromJSON(const nlohmann::json& object);
};

// The body of the mirror's file-information request for one file name.
std::string domesticPackageRequestBody(const std::string& fileName);

struct GitHubAtomEntry {
    std::string title, link, content;
};
// The first complete entry of the feed as a release (notes turned into
// Markdown, no assets); throws UpdateCheckerError::invalidResponse("GitHub
// Atom") for a document that is not well-formed or has no complete entry.
ReleaseInfo parseGitHubAtomRelease(const std::string& bytes);

// Parses a JSON document; throws JSONDecodingError when it is not JSON.
nlohmann::json parseFeedJSON(const std::string& bytes);

}  // namespace moorwick
