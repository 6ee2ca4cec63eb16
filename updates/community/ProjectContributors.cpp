/*
 * Fetches the repository's contributors over HTTP, reads and writes their JSON cache, and supplies
 * the built-in entries. The caller joins these steps: fetching does not save, and neither a failed
 * fetch nor an unusable cache switches to another source here. The service keeps no state but its
 * options. The two file helpers at the top also serve the sponsor list, so both caches share one
 * size limit and one way of writing.
 */
#include "updates/community/ProjectContributors.hpp"

#include "apps/model/JSONCoding.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"
#include "updates/AppUpdateAssets.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace moorwick {

namespace community_lists {

std::optional<std::string> readSmallFile(const std::string& path) {
    try {
        store_file::ReadOptions options;
        options.maxBytes = 4 * 1024 * 1024;
        return store_file::read(path, options);
    } catch (const Error&) {
        // An unreadable cache counts as none: the list shown falls back.
        return std::nullopt;
    }
}

void writeAtomically(const std::string& path, const std::string& text) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    std::string partial;
    // mkdir makes one level at a time, so each prefix that ends at a slash is made in turn, then
    // the whole folder. Starting at 1 passes over the root slash: for "/a/b/c.json" the folder is
    // "/a/b", and the calls are for "/a" and "/a/b".
    for (size_t at = 1; at <= folder.size(); ++at)
        if (at == folder.size() || folder[at] == '/') {
            partial = folder.substr(0, at);
            // A level that already exists is the usual case, so EEXIST passes; another error ends
            // the call before the file itself is written.
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                throw Error(error_domain::posix, errno, "无法创建文件夹：%@", {partial});
        }
    DurableFileIO::write(text, path, 0644);
}

}  // namespace community_lists

namespace {

Contributor contributorFromCache(const nlohmann::json& object) {
    json_coding::requireObject(object, "contributor");
    return {json_coding::string(object, "name"), json_coding::string(object, "github"), json_coding::string(object, "url"),
            json_coding::optionalString(object, "avatarURL")};
}

}  // namespace

ContributorsService::Options ContributorsService::defaults() {
    Options o;
    o.endpoint = UpdateSources::current().githubAPIRoot + "/repos/" + UpdateSources::repositoryOwner() +
                 "/Moorwick/contributors?per_page=100";
    o.cachePath = user_paths::applicationSupport() + "/contributors-cache.json";
    return o;
}

ContributorsService::ContributorsService(Options options) : options_(std::move(options)) {}

std::vector<Contributor> ContributorsService::fetchContributors() const {
    UpdateRequest request;
    request.url = options_.endpoint;
    request.timeout = options_.timeout;
    request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "Moorwick"}};
    const UpdateSession& session = options_.session ? *options_.session : UpdateSession::shared();
    const UpdateResponse response = session.data(request);
    if (!response.isHTTP) throw URLLoadingError(URLLoadingError::badServerResponse, "服务器返回了无法识别的响应。");
    // Only 200 to 299 goes on to parsing, so a 304 that arrives here is an error too, with 304 as
    // its code.
    if (response.status < 200 || response.status > 299)
        throw Error(errorDomain, int(response.status), "GitHub API returned status " + std::to_string(response.status));
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(response.body);
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodingError(std::string("The data is not valid JSON: ") + e.what());
    }
    if (!body.is_array()) throw JSONDecodingError("Expected an array of contributors.");
    std::vector<Contributor> list;
    for (const auto& element : body) {
        json_coding::requireObject(element, "contributor");
        // The login serves as both display name and handle, because GitHub's list carries no
        // separate name. A malformed element fails the whole fetch instead of shortening the list.
        const std::string login = json_coding::string(element, "login");
        list.push_back({login, login, json_coding::string(element, "html_url"), json_coding::string(element, "avatar_url")});
    }
    return list;
}

std::optional<std::vector<Contributor>> ContributorsService::cachedContributors() const {
    if (!options_.cachePath) return std::nullopt;
    const auto text = community_lists::readSmallFile(*options_.cachePath);
    if (!text) return std::nullopt;
    // The parser's own exceptions and the shape checks' Error are caught separately below. Either
    // one drops the whole cache, even when just one entry is bad.
    try {
        const auto document = nlohmann::json::parse(*text);
        json_coding::requireObject(document, "contributors cache");
        const auto& array = json_coding::require(document, "contributors");
        if (!array.is_array()) return std::nullopt;
        std::vector<Contributor> list;
        for (const auto& element : array) list.push_back(contributorFromCache(element));
        // An empty array counts as no cache here, although fetchContributors accepts an empty
        // answer.
        if (list.empty()) return std::nullopt;
        return list;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
}

void ContributorsService::saveContributorsToCache(const std::vector<Contributor>& contributors) const {
    // Returning before the write keeps the previous list on disk when the newest one is empty.
    if (!options_.cachePath || contributors.empty()) return;
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& c : contributors) {
        nlohmann::ordered_json object{{"name", c.name}, {"github", c.github}, {"url", c.url}};
        // An unset avatar leaves the key out instead of writing null; contributorFromCache treats
        // the key as optional.
        if (c.avatarURL) object["avatarURL"] = *c.avatarURL;
        array.push_back(std::move(object));
    }
    try {
        community_lists::writeAtomically(*options_.cachePath, nlohmann::ordered_json{{"contributors", array}}.dump());
    } catch (const Error& error) {
        LogDetails details{{"error_code", "ABOUT-CONTRIBUTORS-CACHE-WRITE-FAILED"}};
        for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(d);
        AppLogger::shared().logContext("保存贡献者缓存失败", details, LogLevel::error);
    }
}

const std::vector<Contributor>& ContributorsService::fallbackContributors() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid and the links keep the web root that was current then. C++ runs this initialiser once
    // even when several threads arrive together.
    static const std::vector<Contributor> list = [] {
        std::vector<Contributor> people;
        const std::string webRoot = UpdateSources::current().githubWebRoot;
        for (const char* handle : {"quorlen", "kitewright", "marrowfield", "tamsin-ode", "ilvers"})
            people.push_back({handle, handle, webRoot + "/" + handle, std::nullopt});
        return people;
    }();
    return list;
}

}  // namespace moorwick
