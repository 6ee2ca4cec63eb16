#include "platform/portable/TextKey.hpp"
#include "updates/AppUpdateAssets.hpp"

#include "apps/model/JSONCoding.hpp"
#include "core/jobs/Probe.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/defaults/UserDefaults.hpp"

#include <algorithm>
#include <mutex>
#include <cctype>

namespace moorwick {

namespace UpdateSources {
namespace {
std::mutex endpointsLock;
std::optional<Endpoints>& endpointsPutInForce() {
    static std::optional<Endpoints> endpoints;
    return endpoints;
}

std::optional<std::string> rootOf(const plist::Value& setting, const char* key) {
    auto text = setting.string(key);
    if (!text) return std::nullopt;
    while (!text->empty() && text->back() == '/') text->pop_back();
    const auto url = UpdateURL::parse(*text);
    if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty() || url->hasUser ||
        url->hasPassword)
        return std::nullopt;
    return text;
}
}  // namespace

Endpoints fromSetting(const std::optional<plist::Value>& setting) {
    Endpoints endpoints;
    if (!setting || !setting->isDictionary()) return endpoints;
    for (auto [key, root] : {std::pair{"GitHubAPIRoot", &endpoints.githubAPIRoot},
                             std::pair{"GitHubWebRoot", &endpoints.githubWebRoot},
                             std::pair{"DocumentationRoot", &endpoints.documentationRoot},
                             std::pair{"MirrorRoot", &endpoints.mirrorRoot}})
        if (auto named = rootOf(*setting, key)) *root = std::move(*named);
    if (auto pem = setting->string("TrustedCertificates"); pem && pem->find("-----BEGIN CERTIFICATE-----") != std::string::npos)
        endpoints.trustedCertificates = std::move(*pem);
    return endpoints;
}

Endpoints current() {
    {
        std::lock_guard guard(endpointsLock);
        if (endpointsPutInForce()) return *endpointsPutInForce();
    }
    // An unreadable settings file leaves the product's own sources.
    return fromSetting(probeOr([] { return UserDefaults::standard().object(settingsKey); }, std::optional<plist::Value>()));
}

void use(std::optional<Endpoints> endpoints) {
    std::lock_guard guard(endpointsLock);
    endpointsPutInForce() = std::move(endpoints);
}

std::string githubWebHost() {
    const auto url = UpdateURL::parse(current().githubWebRoot);
    return url ? url->host : std::string();
}
const std::string& repositoryOwner() {
    static const std::string owner = "quorlen";
    return owner;
}
}  // namespace UpdateSources

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0) return {};
    return lower(name.substr(dot + 1));
}

bool packageName(const std::string& name) {
    const std::string l = lower(name);
    const std::string ext = extension(name);
    return l.rfind("moorwick", 0) == 0 && (ext == "zip" || ext == "dmg");
}

bool packageSize(int64_t size) { return size >= 1 && size <= maximumUpdatePackageSize; }

}  // namespace

std::optional<UpdateURL> UpdateURL::parse(const std::string& text) {
    const size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    UpdateURL url;
    url.scheme = text.substr(0, colon);
    for (char c : url.scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    const size_t authorityStart = colon + 3;
    const size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    std::string authority = text.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos
                                                                                           : authorityEnd - authorityStart);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const size_t sep = userInfo.find(':');
        url.hasUser = true;
        url.user = userInfo.substr(0, sep);
        if (sep != std::string::npos) {
            url.hasPassword = true;
            url.password = userInfo.substr(sep + 1);
        }
    }
    // The host without a port (brackets of an IPv6 literal kept).
    const size_t portColon = authority.rfind(':');
    url.host = (portColon != std::string::npos && authority.find(']', portColon) == std::string::npos)
                   ? authority.substr(0, portColon)
                   : authority;
    if (authorityEnd != std::string::npos && text[authorityEnd] == '/') {
        const size_t pathEnd = text.find_first_of("?#", authorityEnd);
        url.path = text.substr(authorityEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - authorityEnd);
    }
    return url;
}

GitHubUpdateAsset GitHubUpdateAsset::fromJSON(const nlohmann::json& object) {
    json_coding::requireObject(object, "asset");
    GitHubUpdateAsset asset;
    asset.name = json_coding::string(object, "name");
    asset.size = json_coding::integer(object, "size");
    asset.browserDownloadURL = json_coding::string(object, "browser_download_url");
    asset.digest = json_coding::optionalString(object, "digest");
    return asset;
}

nlohmann::ordered_json GitHubUpdateAsset::toJSON() const {
    nlohmann::ordered_json object;
    object["name"] = name;
    object["size"] = size;
    if (digest) object["digest"] = *digest;
    object["browser_download_url"] = browserDownloadURL;
    return object;
}

std::optional<std::string> GitHubUpdateAsset::sha256() const {
    if (!digest || digest->rfind("sha256:", 0) != 0) return std::nullopt;
    const std::string value = lower(digest->substr(7));
    if (value.size() != 64 || !std::all_of(value.begin(), value.end(), isHex)) return std::nullopt;
    return value;
}

bool GitHubUpdateAsset::isSupported() const {
    const auto url = UpdateURL::parse(browserDownloadURL);
    if (!url || url->scheme != "https" || url->host != UpdateSources::githubWebHost()) return false;
    if (url->hasUser || url->hasPassword) return false;
    // Only the program's own repository: a release may link anything.
    const std::string downloads = "/" + UpdateSources::repositoryOwner() + "/Moorwick/releases/download/";
    if (url->path.rfind(downloads, 0) != 0) return false;
    const std::string l = lower(name);
    if (l.rfind("moorwick", 0) != 0 || l.find("symbol") != std::string::npos) return false;
    return packageName(name) && packageSize(size) && sha256().has_value();
}

std::optional<GitHubUpdateAsset> GitHubUpdateAsset::select(const std::vector<GitHubUpdateAsset>& assets,
                                                           const std::string& architecture) {
    std::vector<const GitHubUpdateAsset*> fitting;
    for (const auto& asset : assets) {
        if (!asset.isSupported()) continue;
        const std::string l = lower(asset.name);
        auto has = [&](const char* marker) { return l.find(marker) != std::string::npos; };
        const bool apple = has("arm64") || has("aarch64") || has("apple-silicon");
        const bool intel = has("x86_64") || has("x64") || has("intel");
        if (apple && !intel && architecture != "arm64") continue;
        if (intel && !apple && architecture == "arm64") continue;
        fitting.push_back(&asset);
    }
    for (const char* ext : {"zip", "dmg"}) {
        std::vector<const GitHubUpdateAsset*> matching;
        for (const auto* asset : fitting)
            if (extension(asset->name) == ext) matching.push_back(asset);
        if (matching.size() == 1) return *matching.front();
        if (matching.size() > 1) return std::nullopt;  // ambiguous: nothing is guessed
    }
    return std::nullopt;
}

bool AppUpdatePackageAsset::isSupported() const {
    const auto url = UpdateURL::parse(downloadURL);
    if (!url || url->scheme != "https" || url->host.empty() || url->hasUser || url->hasPassword) return false;
    if (lower(name).rfind("moorwick", 0) != 0 || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
        return false;
    return packageName(name) && packageSize(size) && sha256.size() == 64 &&
           std::all_of(sha256.begin(), sha256.end(), isHex);
}

const char* AppUpdateError::sourceText(Case c) {
    switch (c) {
        case Case::package: return textKey("此版本没有可自动安装的更新包，请前往 GitHub 发布页下载。");
        case Case::domesticPackage: return textKey("国内更新包暂不可用，请重试或前往国内下载站手动下载。");
        case Case::missingChecksum: return textKey("此版本尚未提供国内更新包校验值，请前往国内下载站手动下载。");
        case Case::checksum: return textKey("更新包校验失败，请重新下载。");
        case Case::application: return textKey("更新包中的应用不兼容或已损坏，请前往发布页下载。");
        case Case::location: return textKey("当前位置无法自动替换应用，请前往发布页手动更新。");
        case Case::changed: return textKey("应用已发生变化，请重新检查更新。");
        case Case::tooLarge: return textKey("更新包解压后超出自动更新允许的大小，请前往发布页下载。");
        case Case::quitBlocked: break;
    }
    return textKey("未能退出应用，请关闭其他窗口后重试。");
}

AppUpdateError::AppUpdateError(Case c) : Error(domain, static_cast<int>(c), sourceText(c)), case_(c) {}

URLLoadingError::URLLoadingError(int code, std::string sourceText) : Error(domain, code, std::move(sourceText)) {}

std::string AppUpdateError::message(const std::exception& error) {
    const auto* e = dynamic_cast<const Error*>(&error);
    if (!e) return error.what();
    if (e->domain() != URLLoadingError::domain) return localizedDescription(*e);
    switch (e->code()) {
        case URLLoadingError::timedOut: return localized("更新请求超时，请重试或选择国内下载。");
        case URLLoadingError::secureConnectionFailed:
        case URLLoadingError::serverCertificateHasBadDate:
        case URLLoadingError::serverCertificateUntrusted:
        case URLLoadingError::serverCertificateHasUnknownRoot:
        case URLLoadingError::serverCertificateNotYetValid: return localized("安全连接验证失败，请检查网络或代理。");
        case URLLoadingError::notConnectedToInternet: return localized("网络未连接，请连接网络后重试。");
        case URLLoadingError::cannotFindHost:
        case URLLoadingError::dnsLookupFailed:
        case URLLoadingError::cannotConnectToHost:
        case URLLoadingError::networkConnectionLost: return localized("无法连接更新服务器，请重试或选择国内下载。");
        default: return localizedDescription(*e);
    }
}

}  // namespace moorwick
