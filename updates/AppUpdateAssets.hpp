#pragma once
// What an update package is: a release asset as the release host lists it,
// a package with its expected SHA-256, whether each is acceptable at all and
// which asset of a release fits this machine; and the self-update's errors
// with the text each failure shows.
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// Where the program's releases live (settings of the product). The
// addresses are roots without a trailing slash. The user default
// "UpdateSources" (a dictionary) may name other roots and the certificates a
// private host's https answers chain to (PEM text, trusted besides the
// system's); a different set can also be put in force for the whole process.
namespace UpdateSources {
inline constexpr const char* settingsKey = "UpdateSources";
struct Endpoints {
    std::string githubAPIRoot = "https://api.github.com";
    std::string githubWebRoot = "https://github.com";
    std::string documentationRoot = "https://moorwick.quorlen.com";
    std::string mirrorRoot = "https://dl.quorlen.com";
    std::optional<std::string> trustedCertificates;
};
// The set put in force, else the product's own with what the setting names
// instead, read at each call (the program's checker takes the roots once,
// when it is first used; its session the certificates at each request).
Endpoints current();
// None: the setting counts again.
void use(std::optional<Endpoints> endpoints);
// The product's own roots with those the setting's dictionary names (keys
// "GitHubAPIRoot", "GitHubWebRoot", "DocumentationRoot", "MirrorRoot": an
// absolute http or https address without user or password; and
// "TrustedCertificates"). A value of another type or form is passed over.
Endpoints fromSetting(const std::optional<plist::Value>& setting);
// The host of `current().githubWebRoot`.
std::string githubWebHost();
const std::string& repositoryOwner();
}  // namespace UpdateSources

// The parts of an address the package checks look at.
struct UpdateURL {
    std::string scheme, user, password, host, path;
    bool hasUser = false, hasPassword = false;
    // None when the text is not an absolute address with "://".
    static std::optional<UpdateURL> parse(const std::string& text);
};

struct GitHubUpdateAsset {
    std::string name;
    int64_t size = 0;
    std::string browserDownloadURL;
    std::optional<std::string> digest;

    bool operator==(const GitHubUpdateAsset&) const = default;
    // Throws JSONDecodingError on a missing key or a value of the wrong type.
    static GitHubUpdateAsset fromJSON(const nlohmann::json& object);
    nlohmann::ordered_json toJSON() const;

    // The lower-cased hexadecimal value of a "sha256:" digest of 64 digits.
    std::optional<std::string> sha256() const;
    bool isSupported() const;
    // The one supported asset that fits the architecture ("arm64" or any other
    // name, which counts as Intel); a zip before a disk image; none when ambiguous.
    static std::optional<GitHubUpdateAsset> select(const std::vector<GitHubUpdateAsset>& assets,
                                                   const std::string& architecture);
};

struct AppUpdatePackageAsset {
    std::string name;
    int64_t size = 0;
    std::string downloadURL;
    std::string sha256;

    bool operator==(const AppUpdatePackageAsset&) const = default;
    bool isSupported() const;
};

inline constexpr int64_t maximumUpdatePackageSize = 536870912;  // 512 MiB

class AppUpdateError : public Error {
public:
    enum class Case {
        package,
        domesticPackage,
        missingChecksum,
        checksum,
        application,
        location,
        changed,
        quitBlocked,
        // Unpacked, the package would take more than any release does.
        tooLarge,
    };
    static constexpr const char* domain = "Moorwick.AppUpdateError";
    explicit AppUpdateError(Case c);
    Case failureCase() const { return case_; }
    static const char* sourceText(Case c);

    // The text a failure of the self-update shows: network failures by their
    // kind, everything else by its own description.
    static std::string message(const std::exception& error);

private:
    Case case_;
};

// A failure of loading an address (the platform's URL loading domain and codes).
class URLLoadingError : public Error {
public:
    static constexpr const char* domain = "NSURLErrorDomain";
    enum Code {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        unsupportedURL = -1002,
        timedOut = -1001,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        tooManyRedirects = -1007,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
        serverCertificateHasBadDate = -1201,
        serverCertificateUntrusted = -1202,
        serverCertificateHasUnknownRoot = -1203,
        serverCertificateNotYetValid = -1204,
        cannotWriteToFile = -3003,
    };
    // `sourceText` is the Chinese text of the failure itself.
    URLLoadingError(int code, std::string sourceText);
};

}  // namespace moorwick
