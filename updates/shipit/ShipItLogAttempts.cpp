// ShipIt's log and the order of versions: the last install attempt in
// "ShipIt_stderr.log", whether it names the relocated copy, whether it came
// after a finished takeover, the bundles ShipIt moved to and from its
// temporary folders, and which of two application versions is newer.
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include "core/signing/SignatureRecordFile.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/NaturalOrder.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UnicodeText.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "updates/shipit/ShipItRecoverySupport.hpp"

#include <cctype>
#include <ctime>
#include <sys/stat.h>

namespace moorwick {

using namespace shipit_support;

namespace {

constexpr const char* installMarker = "Detected this as an install request";
constexpr size_t logTail = 1048576;
// A "file://" token: up to white space, a quote, a comma, a semicolon or a closing bracket.
constexpr const char* fileURLToken = R"(file://[^\s"',;\)\}\]]+)";

const IcuRegex& startPattern() {
    static const IcuRegex pattern(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ShipIt\[[0-9]+:[0-9]+\] $)");
    return pattern;
}

const IcuRegex& tokenPattern() {
    static const IcuRegex pattern(fileURLToken);
    return pattern;
}

const IcuRegex& movePattern() {
    static const IcuRegex pattern(std::string("(?:Moving bundle|Moved bundle contents across volumes) from (") +
                                  fileURLToken + ") to (" + fileURLToken + ")");
    return pattern;
}

// Parses "yyyy-MM-dd HH:mm:ss.SSS" in the local time zone into nanoseconds since the epoch.
std::optional<int64_t> parseLocalTimestamp(const std::string& text) {
    if (text.size() != 23) return std::nullopt;
    auto digits = [&](size_t at, size_t count) -> std::optional<int> {
        int value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
         second = digits(17, 2), millis = digits(20, 3);
    if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    tm.tm_isdst = -1;
    std::tm check = tm;
    time_t seconds = std::mktime(&tm);
    if (seconds == static_cast<time_t>(-1) || tm.tm_mday != check.tm_mday || tm.tm_mon != check.tm_mon)
        return std::nullopt;
    return static_cast<int64_t>(seconds) * 1000000000 + static_cast<int64_t>(*millis) * 1000000;
}

bool isTokenCharacter(const std::string& text, size_t offset, bool before) {
    auto alphanumeric = before ? unicode_text::isAlphanumericBefore(text, offset)
                               : unicode_text::isAlphanumericAt(text, offset);
    if (alphanumeric && *alphanumeric) return true;
    char c = before ? text[offset - 1] : text[offset];
    return c == '.' || c == '-' || c == '_';
}

std::optional<std::string> fileURLPath(const std::string& token) {
    if (!hasPrefix(token, "file://")) return std::nullopt;
    return file_url_text::toPath(token);
}

}  // namespace

std::optional<ShipItUpdateRecovery::InstallationAttempt> ShipItUpdateRecovery::latestInstallationAttempt(
    const std::string& log) {
    const std::string bytes = SignatureRecordFile::read(log, logTail, true);
    const size_t marker = bytes.rfind(installMarker);
    if (marker == std::string::npos) return std::nullopt;
    InstallationAttempt attempt;
    attempt.text = bytes.substr(marker + std::char_traits<char>::length(installMarker));
    if (!utf8_text::isValid(attempt.text)) return std::nullopt;
    const size_t newline = marker == 0 ? std::string::npos : bytes.rfind('\n', marker - 1);
    const size_t headStart = newline == std::string::npos ? 0 : newline + 1;
    attempt.start = installationStart(bytes.substr(headStart, marker - headStart));
    return attempt;
}

std::optional<std::string> ShipItUpdateRecovery::installationStart(const std::string& head) {
    if (head.size() > 80 || !utf8_text::isValid(head)) return std::nullopt;
    if (!startPattern().matchWhole(head)) return std::nullopt;
    return head.substr(0, 23);
}

bool ShipItUpdateRecovery::InstallationAttempt::isLater(const Receipt& receipt, const std::string& url) const {
    if (!start) return false;
    if (receipt.handledInstallStart) return *start > *receipt.handledInstallStart;
    auto time = parseLocalTimestamp(*start);
    if (!time) return false;
    return *time > modified(url);
}

bool ShipItUpdateRecovery::containsPathToken(const std::string& token, const std::string& text) {
    if (token.empty()) return false;
    for (size_t from = 0;;) {
        const size_t at = text.find(token, from);
        if (at == std::string::npos) return false;
        const size_t end = at + token.size();
        const bool cleanBefore = at == 0 || !isTokenCharacter(text, at, true);
        const bool cleanAfter = end >= text.size() || text[end] == '/' || !isTokenCharacter(text, end, false);
        if (cleanBefore && cleanAfter) return true;
        from = end;
    }
}

bool ShipItUpdateRecovery::attemptReferencesTarget(const std::string& text, const std::string& target,
                                                   const std::string& requestTargetURL) {
    const std::string p = standardized(target);
    for (const auto& form : {p, utf8_text::composed(p), utf8_text::decomposed(p)})
        if (containsPathToken(form, text)) return true;
    const std::string decomposedTarget = utf8_text::decomposed(p) + "/";
    for (const auto& match : tokenPattern().findAll(text)) {
        std::string token = match.text();
        while (!token.empty() && token.back() == '.') token.pop_back();
        auto u = fileURLPath(token);
        if (!u) continue;
        if (pathsMatch(*u, p) || hasPrefix(utf8_text::decomposed(*u), decomposedTarget)) return true;
    }
    std::string url = requestTargetURL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return containsPathToken(url, text);
}

std::vector<std::string> ShipItUpdateRecovery::nativeTemporaryApplications(const Candidate& candidate,
                                                                           bool movedFromTarget) const {
    auto attempt = latestInstallationAttempt(parentOf(candidate.statePath) + "/ShipIt_stderr.log");
    if (!attempt) throw RollbackError(RollbackError::Case::changed);
    const std::string target = candidate.request.targetPath();
    const std::string& identifier = candidate.request.bundleIdentifier;
    std::vector<std::string> applications;
    for (const auto& match : movePattern().findAll(attempt->text)) {
        auto from = fileURLPath(match.group(1));
        auto to = fileURLPath(match.group(2));
        if (!from || !to) continue;
        if (pathsMatch(*from, target) && extensionOf(*to) == "app" && isNativeTemporaryRoot(parentOf(*to), identifier)) {
            applications.push_back(*to);
        } else if (!movedFromTarget && pathsMatch(*to, target) && extensionOf(*from) == "app" &&
                   isNativeTemporaryRoot(parentOf(*from), identifier)) {
            applications.push_back(*from);
        }
    }
    return applications;
}

bool ShipItUpdateRecovery::isNativeTemporaryRoot(const std::string& folder, const std::string& identifier) const {
    if (resolved(parentOf(folder)) != resolved(temporaryFolder())) return false;
    return hasPrefix(nameOf(folder), identifier + ".ShipIt.");
}

std::optional<ShipItUpdateRecovery::VersionParts> ShipItUpdateRecovery::versionParts(const std::string& version) {
    std::string head;
    {
        const size_t plus = version.find('+');
        std::vector<std::string> pieces;
        if (plus == std::string::npos) {
            pieces.push_back(version);
        } else {
            pieces.push_back(version.substr(0, plus));
            pieces.push_back(version.substr(plus + 1));
        }
        for (const auto& piece : pieces)
            if (!piece.empty()) {
                head = piece;
                break;
            }
    }
    VersionParts parts;
    std::string core = head;
    const size_t dash = head.find('-');
    if (dash != std::string::npos) {
        core = head.substr(0, dash);
        parts.suffix = head.substr(dash + 1);
    }
    if (core.empty()) return std::nullopt;
    if (parts.suffix && parts.suffix->empty()) return std::nullopt;
    size_t begin = 0;
    for (;;) {
        const size_t dot = core.find('.', begin);
        const std::string piece = core.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
        if (piece.empty()) return std::nullopt;
        int64_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        parts.numbers.push_back(value);
        if (dot == std::string::npos) break;
        begin = dot + 1;
    }
    return parts;
}

std::optional<int> ShipItUpdateRecovery::compareVersion(const std::string& a, const std::string& b) {
    auto x = versionParts(a), y = versionParts(b);
    if (!x || !y) return std::nullopt;
    const size_t count = std::max(x->numbers.size(), y->numbers.size());
    for (size_t i = 0; i < count; ++i) {
        const int64_t u = i < x->numbers.size() ? x->numbers[i] : 0;
        const int64_t v = i < y->numbers.size() ? y->numbers[i] : 0;
        if (u != v) return u < v ? -1 : 1;
    }
    if (!x->suffix && !y->suffix) return 0;
    if (x->suffix && !y->suffix) return -1;
    if (!x->suffix && y->suffix) return 1;
    return natural_order::compare(*x->suffix, *y->suffix);
}

bool ShipItUpdateRecovery::isNewer(const SignatureAppVersion& update, const SignatureAppVersion& target) {
    if (!update.shortVersion || !target.shortVersion) return false;
    auto order = compareVersion(*update.shortVersion, *target.shortVersion);
    if (!order) return false;
    if (*order != 0) return *order > 0;
    if (!update.buildVersion || !target.buildVersion) return false;
    auto build = compareVersion(*update.buildVersion, *target.buildVersion);
    return build && *build > 0;
}

bool ShipItUpdateRecovery::isNewer(const Candidate& candidate) {
    SignatureAppVersion target, update;
    try {
        target = versionOf(candidate.request.targetPath());
        update = versionOf(candidate.request.updatePath());
    } catch (const Error&) {
        return false;  // an unreadable version is never newer
    }
    const std::string& identifier = candidate.request.bundleIdentifier;
    if (target.bundleIdentifier != identifier || update.bundleIdentifier != identifier) return false;
    struct stat st {};
    if (::lstat(candidate.request.targetPath().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return isNewer(update, target);
}

}  // namespace moorwick
