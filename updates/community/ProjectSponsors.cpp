/*
 * Loads the sponsor document from the first source that yields one, checks its shape, ranks its
 * entries and decides which links may be opened. Network answer, cache file and bundled copy all
 * pass through the same parser, so they obey the same rules. Loading returns the entries in
 * document order; ranking is a separate step for the caller. Cache files are read and written with
 * the helpers of the contributor list.
 */
#include "updates/community/ProjectSponsors.hpp"

#include "apps/model/JSONCoding.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/system/UserPaths.hpp"
#include "updates/AppUpdateAssets.hpp"
#include "updates/community/ProjectContributors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace moorwick {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string lowerAscii(std::string text) {
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A string value, or the empty string for a missing or null one; any other type is refused.
std::string optionalText(const nlohmann::json& object, const char* key) {
    const auto* value = json_coding::optional(object, key);
    if (!value) return {};
    if (!value->is_string()) throw JSONDecodingError(std::string("Expected a string for key \"") + key + "\".");
    return value->get<std::string>();
}

}  // namespace

std::optional<std::string> Sponsor::profileURL() const {
    const std::string text = trimmed(link);
    if (text.empty()) return std::nullopt;
    const auto colon = text.find("://");
    if (colon == std::string::npos) return std::nullopt;
    const std::string scheme = lowerAscii(text.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // The host runs from after "//" (and any user part) to the port, path, query or fragment.
    std::string rest = text.substr(colon + 3);
    // Without any of these characters the position is npos, and substr then takes the whole rest
    // as the authority.
    const auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority;
    // A bracketed IPv6 address contains colons of its own, so it is cut at the closing bracket and
    // not at the first colon: "[::1]:8080" gives "::1".
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = host.substr(1, close - 1);
    } else if (const auto port = host.find(':'); port != std::string::npos) {
        host = host.substr(0, port);
    }
    if (host.empty()) return std::nullopt;
    // The whole link is checked, not just the host. The cast keeps bytes of 0x80 and above from
    // counting as negative, so UTF-8 text passes while spaces, tabs and line breaks inside the
    // link are refused.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x21 || c == '"' || c == '<' || c == '>' || c == '\\') return std::nullopt;
    return text;
}

SponsorsPayload SponsorsPayload::parse(const std::string& text) {
    nlohmann::json document;
    // The library's exception becomes a JSONDecodingError, so callers such as readDocument need to
    // catch only Error.
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodingError(std::string("The data is not valid JSON: ") + e.what());
    }
    json_coding::requireObject(document, "sponsors document");
    SponsorsPayload payload;
    if (const auto* updated = json_coding::optional(document, "updatedAt")) {
        if (!updated->is_string()) throw JSONDecodingError("Expected a string for key \"updatedAt\".");
        payload.updatedAt = updated->get<std::string>();
    }
    const auto& list = json_coding::require(document, "sponsors");
    if (!list.is_array()) throw JSONDecodingError("Expected an array for key \"sponsors\".");
    for (const auto& element : list) {
        json_coding::requireObject(element, "sponsor");
        Sponsor s;
        s.name = json_coding::string(element, "name");
        s.link = optionalText(element, "link");
        // A sponsor without an amount counts as 0 and so ranks below every positive amount.
        s.amount = json_coding::optionalNumber(element, "amount").value_or(0);
        s.date = optionalText(element, "date");
        payload.sponsors.push_back(std::move(s));
    }
    return payload;
}

// Writes what parse reads back: empty link and date texts are kept as empty strings, while an
// unset updatedAt leaves its key out.
std::string SponsorsPayload::serialized() const {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    if (updatedAt) document["updatedAt"] = *updatedAt;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : sponsors) list.push_back({{"name", s.name}, {"link", s.link}, {"amount", s.amount}, {"date", s.date}});
    document["sponsors"] = std::move(list);
    return document.dump();
}

namespace sponsor_ranking {

// Splits at hyphens and drops empty pieces, so "2024--03-18" still gives {2024, 3, 18}. A time
// after the day makes the last piece "18T10", which is not all digits, and the result is none.
std::optional<std::tuple<int64_t, int64_t, int64_t>> parsedYMD(const std::string& text) {
    const std::string value = trimmed(text);
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : value) {
        if (c == '-') {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    if (pieces.size() != 3) return std::nullopt;
    int64_t numbers[3];
    for (size_t i = 0; i < 3; ++i) {
        std::string digits = pieces[i];
        // from_chars takes no plus sign, so one is removed first; a second one then fails the
        // digit test.
        if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), numbers[i]);
        // Digits alone can still exceed 64 bits; from_chars reports that as an error and the date
        // counts as unreadable.
        if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
    }
    return std::tuple{numbers[0], numbers[1], numbers[2]};
}

}  // namespace sponsor_ranking

std::vector<Sponsor> rankedBySponsorship(std::vector<Sponsor> sponsors) {
    // With amounts 50 on "2024-03-18", 50 on "2024-03-02", 50 without a date and 100 without a
    // date, the order becomes 100, then 50 of the 2nd, 50 of the 18th and 50 without a date. The
    // stable sort is what keeps document order among full equals.
    std::stable_sort(sponsors.begin(), sponsors.end(), [](const Sponsor& a, const Sponsor& b) {
        if (a.amount != b.amount) return a.amount > b.amount;
        const auto da = sponsor_ranking::parsedYMD(a.date), db = sponsor_ranking::parsedYMD(b.date);
        if (da.has_value() != db.has_value()) return da.has_value();
        if (da && db && *da != *db) return *da < *db;
        // Reached when both dates are unreadable or name the same day: "2024-03-05" and "2024-3-5"
        // parse alike, and the text puts "2024-03-05" first.
        return a.date < b.date;
    });
    return sponsors;
}

SponsorsService::Options SponsorsService::defaults() {
    Options o;
    o.endpoint = UpdateSources::current().documentationRoot + "/sponsors.json";
    o.cachePath = user_paths::applicationSupport() + "/sponsors-cache.json";
    o.bundledPath = LocalizationBundle::main().resourcesPath() + "/sponsors.json";
    return o;
}

SponsorsService::SponsorsService(Options options) : options_(std::move(options)) {}

SponsorsPayload SponsorsService::fetchSponsors() const {
    UpdateRequest request;
    request.url = options_.endpoint;
    request.timeout = options_.timeout;
    // A stored HTTP response must not stand in for the current document; the fallback copies are
    // handled by loadSponsors.
    request.reloadIgnoringCache = true;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "Moorwick"}};
    const UpdateSession& session = options_.session ? *options_.session : UpdateSession::shared();
    const UpdateResponse response = session.data(request);
    if (!response.isHTTP) throw URLLoadingError(URLLoadingError::badServerResponse, "服务器返回了无法识别的响应。");
    if (response.status < 200 || response.status > 299)
        throw Error(ContributorsService::errorDomain, int(response.status),
                    "Sponsors endpoint returned status " + std::to_string(response.status));
    return SponsorsPayload::parse(response.body);
}

// An unset path, an unreadable file and a damaged document all give none, which lets loadSponsors
// move on to the next source.
std::optional<SponsorsPayload> SponsorsService::readDocument(const std::optional<std::string>& path) const {
    if (!path) return std::nullopt;
    const auto text = community_lists::readSmallFile(*path);
    if (!text) return std::nullopt;
    try {
        return SponsorsPayload::parse(*text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<SponsorsPayload> SponsorsService::loadSponsors() const {
    try {
        SponsorsPayload payload = fetchSponsors();
        // Saving catches its own Error, so a failed cache write is logged and the fetched payload
        // is still returned.
        saveSponsorsToCache(payload);
        return payload;
    } catch (const Error& error) {
        LogDetails details{{"error_code", "ABOUT-SPONSORS-FETCH-FAILED"}};
        for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(d);
        AppLogger::shared().logContext("加载赞助者列表失败，已回退到缓存或内置列表", details, LogLevel::error);
    }
    // A cached document with an empty list still counts as found, so the bundled copy is not
    // consulted after it. The bundled copy is returned without being written to the cache.
    if (auto cached = readDocument(options_.cachePath)) return cached;
    return readDocument(options_.bundledPath);
}

// Unlike the contributors' cache, an empty list is written and replaces the earlier one.
void SponsorsService::saveSponsorsToCache(const SponsorsPayload& payload) const {
    if (!options_.cachePath) return;
    try {
        community_lists::writeAtomically(*options_.cachePath, payload.serialized());
    } catch (const Error& error) {
        LogDetails details{{"error_code", "ABOUT-SPONSORS-CACHE-WRITE-FAILED"}};
        for (auto& d : AppLogger::errorDetails(error, "error")) details.push_back(d);
        AppLogger::shared().logContext("保存赞助者缓存失败", details, LogLevel::error);
    }
}

}  // namespace moorwick
