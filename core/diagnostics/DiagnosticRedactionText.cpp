// The text rules of the redaction session: log lines, detail values, free
// text and JSON documents.
#include "core/diagnostics/DiagnosticRedactionSession.hpp"

#include "core/diagnostics/TextPieces.hpp"
#include "core/log/LogValueKinds.hpp"

#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/TextAffixes.hpp"
#include "platform/portable/TextKey.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace moorwick {
namespace {

using StringSet = std::set<std::string>;

// Subjects that isSafeTaskSubject leaves readable. The whole subject must equal an entry, so a
// longer title that merely contains "Documents" does not count.
const StringSet& standardTaskLabels() {
    static const StringSet& s = *new StringSet{"Desktop",    "Documents",  "Downloads",  "Movies",       "Music",
                                "Pictures",   "Public",     "Caches",     "Application Support", "Containers",
                                "Group Containers", "QQ",   "WeChat",     "微信",         "企业微信",
                                "网易云音乐", textKey("Gradle 缓存"), textKey("npm 缓存"),  textKey("Yarn 缓存"),    "Cargo 缓存",
                                "Docker 数据", "Homebrew 缓存", textKey("Ollama 模型"), "CocoaPods 缓存", "Android SDK"};
    return s;
}

// redactTaskSubject keeps such a prefix and judges only what follows it. The colon and the blank
// belong to the match.
const char* const taskCategoryPrefixes[] = {"Group Containers: ", "Containers: ",     "Application Support: ",
                                            "Caches: ",           "Preferences: ",    "Saved Application State: ",
                                            "Logs: "};

// Defines a function that compiles its pattern at the first call and keeps it for the life of the
// process. A pattern may contain commas, because a raw string is a single macro argument.
#define MOORWICK_REGEX(name, pattern)    \
    const IcuRegex& name() {             \
        static const IcuRegex& r = *new IcuRegex(pattern); \
        return r;                        \
    }

// The match ends at white space, a quote or an angle bracket, so host, share and path go together
// while the punctuation around the address stays.
MOORWICK_REGEX(networkShareRegex, R"((?i)\b(smb|afp|cifs|nfs)://[^\s"'<>]+)")
MOORWICK_REGEX(dotLocalHostRegex, R"(\b[A-Za-z0-9][A-Za-z0-9_-]{1,62}\.local\b)")
MOORWICK_REGEX(wxidInlineRegex, R"((?i)\bwxid_[A-Za-z0-9_-]{4,}\b)")
MOORWICK_REGEX(logLinePrefixRegex, R"(^((?:\[[^\]\r\n]*\][ \t]*)*)(.*)$)")
MOORWICK_REGEX(keyValueLineRegex, R"(^([ \t]*)([^:\r\n]+?)(:[ \t]*)(.*)$)")
MOORWICK_REGEX(issueLineRegex, R"(^(.+?)([ \t]+\[permissionDenied=(?:true|false)\]:.*)$)")

#undef MOORWICK_REGEX

using text_affix::endsWith;

using text_pieces::join;
using text_pieces::split;

// Strips only blanks, tabs and line ends. Other Unicode spaces stay part of the text and so of the
// name a token is made for.
std::string trimWhite(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool DiagnosticRedactionSession::isPathDetailKey(const std::string& key) const { return log_value_kind::isPathKey(key); }

// Tells redactSingleLogLine whether the text before a colon is a real key. For any other word the
// whole body, that word included, goes through the free text rules. "command" and "output" have no
// rule of their own in redactFieldValue, but being listed here keeps the key itself unchanged.
bool DiagnosticRedactionSession::isRecognizedKey(const std::string& key) const {
    using namespace log_value_kind;
    return volumeNameLabels_.count(key) || isSecretKey(key) || isPathKey(key) || isMultiLinePathKey(key) ||
           isCommaSeparatedPathKey(key) || isIssueListKey(key) || isLogFileNameKey(key) || isTaskTitleKey(key) ||
           isItemNameKey(key) || isErrorDescriptionKey(key) || key == "command" || key == "output";
}

std::string DiagnosticRedactionSession::redactLogText(const std::string& text) {
    if (text.empty()) return text;
    // The plist rule gets the text as a whole; after the split the other rules see one line at a
    // time.
    std::string withVolumes = redactPlistVolumeEntries(text);
    auto lines = split(withVolumes, "\n");
    for (auto& line : lines) line = redactSingleLogLine(line);
    return join(lines, "\n");
}

// Takes off the leading run of bracketed fields, then looks for a key before the first colon. In
// "[a] [b] key: x: y" the prefix is "[a] [b] ", the key is "key" and the value is "x: y". Prefix,
// key and spacing are put back exactly as they were.
std::string DiagnosticRedactionSession::redactSingleLogLine(const std::string& line) {
    auto m = logLinePrefixRegex().matchWhole(line);
    if (!m) return redactFreeText(line);
    std::string prefix = m->group(1), body = m->group(2);
    if (auto kv = keyValueLineRegex().matchWhole(body)) {
        std::string key = trimWhite(kv->group(2));
        if (isRecognizedKey(key))
            return prefix + kv->group(1) + kv->group(2) + kv->group(3) + redactFieldValue(kv->group(4), key);
    }
    return prefix + redactFreeText(body);
}

// The order of the tests is the rule: the first kind that fits the key decides. An empty value
// stays empty under every key, and a value without a key is free text.
std::string DiagnosticRedactionSession::redactFieldValue(const std::string& value, const std::optional<std::string>& key) {
    if (value.empty()) return value;
    if (!key) return redactFreeText(value);
    const std::string& k = *key;
    // Secrets and volume names are settled before the mode is looked at, so they are replaced
    // whole even when full paths are kept.
    if (isSecretKey(k)) return "<redacted-secret>";
    if (volumeNameLabels_.count(k)) return "<redacted-volume>";
    if (mode_ == DiagnosticRedactionMode::fullPaths) return redactFreeText(value);
    using namespace log_value_kind;
    if (isLogFileNameKey(k)) {
        // The program's own log names stay readable unless the secret net finds something in them.
        // Another name, such as "notes.txt", becomes "<item_3f8a>.txt".
        if ((moorwickFixedNames().count(value) || value.rfind("Moorwick_", 0) == 0) && !holdsSecret(value)) return value;
        return formatItemSegment(value, allocateToken(value, "item"));
    }
    if (isTaskTitleKey(k)) return redactTaskTitle(value);
    if (isItemNameKey(k)) return redactItemNameValue(value);
    if (isPathKey(k)) return redactStructuredPath(value);
    if (isMultiLinePathKey(k)) {
        auto lines = split(value, "\n");
        for (auto& l : lines)
            if (!l.empty()) l = redactStructuredPath(l);
        return join(lines, "\n");
    }
    if (isCommaSeparatedPathKey(k)) {
        // Splits at a comma followed by a blank, so "/a/b,c" stays one path while "/a, /b" becomes
        // two.
        auto parts = split(value, ", ");
        for (auto& p : parts)
            if (!p.empty()) p = redactStructuredPath(p);
        return join(parts, ", ");
    }
    if (isIssueListKey(k)) return redactIssuesBlock(value);
    return redactFreeText(value);
}

// Each rule works on the result of the one before, so the order matters. Personal and host names
// come last, which leaves paths unchanged by those two rules while the path rules look for them.
std::string DiagnosticRedactionSession::redactFreeText(const std::string& text) {
    std::string out = networkShareRegex().replace(
        text, [](const IcuRegex::Match& m) { return m.group(1) + "://<redacted-share>"; });
    // Secrets go first, before a path rule could split one and keep half of it.
    out = redactSecrets(out);
    // Must run before the inline path rule, because these volume names hold characters that end a
    // path in running text.
    out = redactKnownVolumePaths(out);
    out = redactFileURLs(out);
    out = redactEscapedJSONPaths(out);
    // With full paths kept, the token rules below are skipped, but the home folder rule and the
    // personal and host names still apply.
    if (mode_ == DiagnosticRedactionMode::fullPaths)
        return redactHostNames(redactPersonalNames(applyBasePathRedaction(out)));
    out = redactInlinePaths(out);
    out = applyBasePathRedaction(out);
    out = redactAPFSVolumeNames(out);
    // One account identifier gets the same token wherever it appears, so its lines can still be
    // matched with each other.
    out = wxidInlineRegex().replace(out, [&](const IcuRegex::Match& m) { return allocateToken(m.text(), "account"); });
    out = redactKnownErrorTrailingPaths(out);
    out = redactPersonalNames(out);
    return redactHostNames(out);
}

// Replaces any name ending in .local, whichever machine it belongs to, and then the session's own
// host names by exact spelling.
std::string DiagnosticRedactionSession::redactHostNames(const std::string& text) const {
    std::string out = dotLocalHostRegex().replace(text, [](const IcuRegex::Match&) { return std::string("<redacted-host>"); });
    for (const auto& host : hostNames_) {
        // An empty string is found at every position, so the loop below would insert placeholders
        // without end.
        if (host.empty()) continue;
        size_t pos = 0;
        while ((pos = out.find(host, pos)) != std::string::npos) {
            out.replace(pos, host.size(), "<redacted-host>");
            // 15 is the length of the placeholder. Without the step a machine called "host" would
            // be found again inside it and the loop would not finish.
            pos += 15;
        }
    }
    return out;
}

// Array elements are treated under the key of the array, and object members under their own. Keys
// are copied as they are, and numbers, booleans and null come back unchanged.
nlohmann::json DiagnosticRedactionSession::redactJSONValue(const nlohmann::json& value, const std::optional<std::string>& key) {
    if (value.is_string()) return redactFieldValue(value.get<std::string>(), key);
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(redactJSONValue(element, key));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = redactJSONValue(it.value(), it.key());
        return out;
    }
    return value;
}

std::string DiagnosticRedactionSession::redactIssuesBlock(const std::string& value) {
    auto lines = split(value, "\n");
    for (auto& line : lines) {
        // The part before the permission marker is taken as a path, the marker and the message
        // after it as free text. The first marker in the line is the border, and a line without
        // one is free text as a whole.
        if (auto m = issueLineRegex().matchWhole(line)) line = redactStructuredPath(m->group(1)) + redactFreeText(m->group(2));
        else line = redactFreeText(line);
    }
    return join(lines, "\n");
}

// An empty subject has nothing to hide. Any other needs a known form and must also pass the secret
// net, so a name ending in ".app" still gets a token if a secret is found in it.
bool DiagnosticRedactionSession::isSafeTaskSubject(const std::string& subject) {
    if (subject.empty()) return true;
    return (endsWith(ascii_case::lowercased(subject), ".app") || standardTaskLabels().count(subject) ||
            standardToolDotDirs().count(subject) || looksLikeBundleIdentifier(subject)) &&
           !holdsSecret(subject);
}

// The first category that fits ends the search. "Caches: my notes" becomes "Caches: <item_3f8a>",
// while "Caches: com.example.tool" stays whole. The token is made for the part after the category,
// so the same name without a category gets the same token.
std::string DiagnosticRedactionSession::redactTaskSubject(const std::string& subject) {
    for (const char* prefix : taskCategoryPrefixes) {
        std::string p = prefix;
        if (subject.rfind(p, 0) != 0) continue;
        std::string rest = subject.substr(p.size());
        if (isSafeTaskSubject(rest)) return subject;
        return p + formatItemSegment(rest, allocateToken(rest, "item"));
    }
    if (isSafeTaskSubject(subject)) return subject;
    return formatItemSegment(subject, allocateToken(subject, "item"));
}

// Looks for the subject behind the first separating dot, or else between the first pair of corner
// brackets. A title with neither, or with an opening bracket that is never closed, is free text.
std::string DiagnosticRedactionSession::redactTaskTitle(const std::string& title) {
    const std::string dot = " · ";
    // The words around the subject are the program's; the net runs over
    // them all the same.
    if (auto pos = title.find(dot); pos != std::string::npos)
        return redactSecrets(title.substr(0, pos + dot.size())) +
               redactTaskSubject(trimWhite(title.substr(pos + dot.size())));
    // These are several bytes long in UTF-8, so the offsets below use their size. The last piece
    // begins at the closing bracket, which keeps it in the result.
    const std::string open = "「", close = "」";
    if (auto o = title.find(open); o != std::string::npos) {
        auto c = title.find(close, o + open.size());
        if (c != std::string::npos)
            return redactSecrets(title.substr(0, o + open.size())) +
                   redactTaskSubject(title.substr(o + open.size(), c - o - open.size())) + redactSecrets(title.substr(c));
    }
    return redactFreeText(title);
}

// A slash anywhere makes the value a path; otherwise it is judged like a task subject, so known
// labels and bundle identifiers stay readable.
std::string DiagnosticRedactionSession::redactItemNameValue(const std::string& value) {
    std::string v = trimWhite(value);
    return v.find('/') != std::string::npos ? redactStructuredPath(v) : redactTaskSubject(v);
}

}  // namespace moorwick
