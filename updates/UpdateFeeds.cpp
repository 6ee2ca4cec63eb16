/*
 * Decodes the JSON and Atom documents of the update check into plain structs, and writes some of
 * them back as JSON. parseFeedJSON turns bytes into the value that a fromJSON takes, while
 * parseGitHubAtomRelease scans its bytes directly and yields the same ReleaseInfo type as the JSON
 * route. Calls share no state. A rejected document leaves by exception, so a caller does not
 * receive a half-filled struct.
 */
#include "updates/UpdateFeeds.hpp"

#include "apps/model/JSONCoding.hpp"
#include "updates/UpdateVersioning.hpp"

#include <QString>
#include <QXmlStreamReader>

namespace moorwick {

namespace {

// Puts the key into the message, as in "raw_url" is not a text, so a log shows which member was
// wrong. The result is a reference and not a copy.
const nlohmann::json& requireString(const nlohmann::json& object, const char* key) {
    const auto& value = json_coding::require(object, key);
    if (!value.is_string()) throw JSONDecodingError(std::string("\"") + key + "\" is not a text");
    return value;
}

}  // namespace

// The error code is the number of the enum case, so invalidResponse is 0 and invalidStatusCode is
// 1; reordering the enum changes the codes. The text keeps its placeholders, with the arguments
// held beside it.
UpdateCheckerError::UpdateCheckerError(Case c, std::string text, std::vector<std::string> arguments)
    : Error(domain, static_cast<int>(c), std::move(text), std::move(arguments)), case_(c) {}

UpdateCheckerError UpdateCheckerError::invalidResponse(const std::string& source) {
    return UpdateCheckerError(Case::invalidResponse, "%@ 更新源返回了无效响应", {source});
}

UpdateCheckerError UpdateCheckerError::invalidStatusCode(const std::string& source, int64_t statusCode) {
    // Arguments follow the order of the placeholders: the source for the first, the status for the
    // second. Both travel as strings, so 404 is passed as "404".
    return UpdateCheckerError(Case::invalidStatusCode, "%@ 更新源返回了 HTTP %lld", {source, std::to_string(statusCode)});
}

ReleaseInfo ReleaseInfo::fromJSON(const nlohmann::json& object) {
    json_coding::requireObject(object, "release");
    ReleaseInfo release;
    release.tagName = json_coding::string(object, "tag_name");
    release.htmlUrl = json_coding::string(object, "html_url");
    release.body = json_coding::string(object, "body");
    // Without a list, assets stays unset, which is not the same as an empty list: an empty array
    // gives a list of size zero, and toJSON writes that back as an empty array.
    if (const auto* assets = json_coding::optional(object, "assets")) {
        if (!assets->is_array()) throw JSONDecodingError("\"assets\" is not a list");
        std::vector<GitHubUpdateAsset> list;
        for (const auto& asset : *assets) list.push_back(GitHubUpdateAsset::fromJSON(asset));
        release.assets = std::move(list);
    }
    return release;
}

// An ordered_json keeps the order of insertion, so the order of these assignments is the order of
// the members in the output.
nlohmann::ordered_json ReleaseInfo::toJSON() const {
    nlohmann::ordered_json object;
    object["tag_name"] = tagName;
    object["html_url"] = htmlUrl;
    object["body"] = body;
    if (assets) {
        object["assets"] = nlohmann::ordered_json::array();
        for (const auto& asset : *assets) object["assets"].push_back(asset.toJSON());
    }
    return object;
}

OfficialReleaseInfo OfficialReleaseInfo::fromJSON(const nlohmann::json& object) {
    json_coding::requireObject(object, "feed");
    OfficialReleaseInfo feed;
    feed.version = json_coding::string(object, "version");
    feed.tag = json_coding::string(object, "tag");
    feed.build = json_coding::integer(object, "build");
    feed.publishedAt = json_coding::string(object, "publishedAt");
    feed.minimumSupportedVersion = json_coding::string(object, "minimumSupportedVersion");
    const auto& notes = json_coding::requireObject(json_coding::require(object, "releaseNotes"), "releaseNotes");
    // One note that is not a string rejects the whole feed. The target is a std::map, so the notes
    // are later walked in key order and not in the order of the document.
    for (const auto& [language, text] : notes.items()) {
        if (!text.is_string()) throw JSONDecodingError("release notes are not texts");
        feed.releaseNotes[language] = text.get<std::string>();
    }
    const auto& links = json_coding::requireObject(json_coding::require(object, "links"), "links");
    feed.links.github = json_coding::string(links, "github");
    feed.links.primaryDownload = json_coding::string(links, "primaryDownload");
    feed.links.mirrorDownload = json_coding::string(links, "mirrorDownload");
    feed.sha256 = json_coding::string(object, "sha256");
    return feed;
}

nlohmann::ordered_json OfficialReleaseInfo::toJSON() const {
    nlohmann::ordered_json object;
    object["version"] = version;
    object["tag"] = tag;
    object["build"] = build;
    object["publishedAt"] = publishedAt;
    object["minimumSupportedVersion"] = minimumSupportedVersion;
    // Creating the object first makes a feed without notes write an empty object; the loop alone
    // would leave the member out.
    object["releaseNotes"] = nlohmann::ordered_json::object();
    for (const auto& [language, text] : releaseNotes) object["releaseNotes"][language] = text;
    // A list made only of pairs that start with a string becomes a JSON object, not an array of
    // arrays.
    object["links"] = {{"github", links.github}, {"primaryDownload", links.primaryDownload},
                       {"mirrorDownload", links.mirrorDownload}};
    object["sha256"] = sha256;
    return object;
}

DomesticPackageResponse DomesticPackageResponse::fromJSON(const nlohmann::json& object) {
    json_coding::requireObject(object, "answer");
    DomesticPackageResponse response;
    response.code = json_coding::integer(object, "code");
    // The code is read before this and kept even without data, so an answer that carries only a
    // code still decodes. When data is present, its four members are read before the file is
    // stored.
    if (const auto* data = json_coding::optional(object, "data")) {
        json_coding::requireObject(*data, "data");
        File file;
        file.name = json_coding::string(*data, "name");
        file.size = json_coding::integer(*data, "size");
        file.isDir = json_coding::boolean(*data, "is_dir");
        file.rawURL = requireString(*data, "raw_url").get<std::string>();
        response.data = std::move(file);
    }
    return response;
}

// The name is appended as it stands, so "a.zip" gives the path "/Moorwick/a.zip". dump escapes
// quotes and backslashes in it, and throws if the text is not valid UTF-8.
std::string domesticPackageRequestBody(const std::string& fileName) {
    nlohmann::ordered_json body;
    body["path"] = "/Moorwick/" + fileName;
    body["password"] = "";
    return body.dump();
}

// Turns the library's exception into JSONDecodingError, the type the decoders above throw too.
// Empty input and extra text after the document also count as not JSON.
nlohmann::json parseFeedJSON(const std::string& bytes) {
    try {
        return nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodingError(std::string("not JSON: ") + e.what());
    }
}

// A small state machine over XML tokens: currentEntry is set while inside an entry, currentElement
// while the text of its title or content is collected, and firstEntry once an entry has closed.
ReleaseInfo parseGitHubAtomRelease(const std::string& bytes) {
    // fromRawData does not copy, so bytes must outlive the reader, as it does within this call.
    QXmlStreamReader reader(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
    reader.setNamespaceProcessing(false);
    std::optional<GitHubAtomEntry> firstEntry, currentEntry;
    std::optional<QString> currentElement;
    QString currentText;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::StartElement: {
                // Later entries are skipped, yet reading goes on to the end, so a syntax error
                // after the first entry still rejects the feed.
                if (firstEntry) break;
                const QStringView name = reader.qualifiedName();
                if (name == u"entry") {
                    currentEntry = GitHubAtomEntry{};
                } else if (name == u"title" || name == u"content") {
                    // A title outside an entry is that of the feed itself and is not collected.
                    if (!currentEntry) break;
                    currentElement = name.toString();
                    currentText.clear();
                } else if (name == u"link" && currentEntry) {
                    std::optional<QString> rel, href;
                    for (const auto& attribute : reader.attributes()) {
                        if (attribute.qualifiedName() == u"rel") rel = attribute.value().toString();
                        if (attribute.qualifiedName() == u"href") href = attribute.value().toString();
                    }
                    // Both attributes are needed, in either order. If several links qualify, the
                    // last one wins.
                    if (rel == QStringLiteral("alternate") && href) currentEntry->link = href->toStdString();
                }
                break;
            }
            case QXmlStreamReader::Characters:
                // Text can arrive in several pieces, so it is appended. The reader has already
                // resolved XML escapes, which turns escaped HTML into real tags for the Markdown
                // step.
                if (currentElement && !reader.isCDATA()) currentText += reader.text();
                break;
            case QXmlStreamReader::EndElement: {
                if (firstEntry) break;
                const QStringView name = reader.qualifiedName();
                // Only the end tag of the element being collected ends the collection; the text of
                // elements nested in it is added to the same string.
                if (currentElement && name == *currentElement) {
                    const std::string text = currentText.trimmed().toStdString();
                    if (currentEntry) (*currentElement == u"title" ? currentEntry->title : currentEntry->content) = text;
                    currentElement.reset();
                    currentText.clear();
                } else if (name == u"entry" && currentEntry) {
                    firstEntry = std::move(currentEntry);
                    currentEntry.reset();
                }
                break;
            }
            default: break;
        }
    }
    if (reader.hasError() || !firstEntry) throw UpdateCheckerError::invalidResponse("GitHub Atom");
    // The title of the entry takes the place of the tag name. Assets are left unset, since none
    // are read from the feed.
    return ReleaseInfo{firstEntry->title, firstEntry->link, UpdateVersioning::markdownFromGitHubHTML(firstEntry->content),
                       std::nullopt};
}

}  // namespace moorwick
