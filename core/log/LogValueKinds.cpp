/*
 * Sorts a detail's key into a kind by exact names and name endings, then tests whether the value's
 * text has the shape of that kind. ofValue joins the two steps: forKey proposes a kind, conforms
 * checks the text, and a misfit becomes outside text. A key can match several rules, so forKey
 * asks them in a fixed order and the first match wins. The key tables compare case-sensitively;
 * only the secret test lowers the key first. The tables and patterns are built on first use and
 * only read afterwards.
 */
#include "core/log/LogValueKinds.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/TextAffixes.hpp"

#include <initializer_list>
#include <set>

// The tables and shapes below are never destroyed: a thread that logs while
// the process ends (a queue's last entry) still finds them whole.
namespace moorwick::log_value_kind {
namespace {

using StringSet = std::set<std::string>;
using text_affix::endsWith;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool endsWithAny(const std::string& key, std::initializer_list<const char*> suffixes) {
    for (const char* s : suffixes)
        if (endsWith(key, s)) return true;
    return false;
}

// Exact names, needed above all for keys without a telling ending, such as "source", "plist" or
// "mount_point". They are looked up before the endings in isPathKey.
const StringSet& pathDetailKeys() {
    static const StringSet& s = *new StringSet{
        "path", "standardized_path", "parent_path", "symlink_target", "contents_symlink_target", "macos_symlink_target",
        "relative_path", "source", "destination", "source_path", "destination_path", "external_path", "local_path",
        "old_path", "real_path", "original_path", "retained_path", "library_path", "failing_path",
        "recorded_application_path", "mount_point", "target_mount_point", "current_mount_point", "external_root",
        "external_directory", "local_apps_directory", "current_directory", "volume_root", "existing_destination",
        "backup", "mount", "bundle_path", "target", "log_file", "new_path", "directory", "app_path",
        "identity_bundle_path", "real_app_path", "executable", "previous_executable", "plist", "error_file_path",
        "error_underlying_file_path", "error_NSSourceFilePathErrorKey", "error_NSDestinationFilePath",
        "error_NSURLPathKey", "error_url", "cause_file_path", "cause_underlying_file_path",
        "cause_NSSourceFilePathErrorKey", "cause_NSDestinationFilePath", "cause_NSURLPathKey", "cause_url",
        "error_lock_path", "cause_lock_path", "error_application_path", "cause_application_path",
        "error_related_record_path", "cause_related_record_path", "application_path", "related_record_path",
        "lock_path"};
    return s;
}

// Made on first use and never destroyed, like every table here.
#define MOORWICK_KEY_SET(name, ...)                            \
    const StringSet& name() {                                  \
        static const StringSet& s = *new StringSet{__VA_ARGS__}; \
        return s;                                              \
    }

// Exceptions to the path endings: "is_directory" ends in "_directory" but holds a flag. Once
// isPathKey refuses it, forKey reaches its "is_" prefix and makes it a code.
MOORWICK_KEY_SET(nonPathSuffixKeys, "is_directory", "directory_count", "path_utf8_bytes")

const StringSet& identifierKeys() {
    // Camel-case spellings must be listed in full: "operationID" does not end in "_id", so the
    // ending rule in forKey would miss it.
    static const StringSet& s = *new StringSet{"operation_id", "operationID", "session_id", "sessionID", "export_id", "scan_id",
                                "record_id",    "task_id",     "job_id",     "jobID",     "bundle_id", "bundle_identifier",
                                "bundleIdentifier", "identifier", "uuid", "id", "volume_uuid", "volumeUUID",
                                "session", "connectionID"};
    return s;
}

const StringSet& numberKeys() {
    // Bare names only; "pid" lacks the underscore that the "_pid" ending asks for, so it needs an
    // entry here.
    static const StringSet& s = *new StringSet{"pid",  "uid",   "gid",   "count", "attempt", "attempts", "seq",   "total",
                                "used", "limit", "line",  "port",  "bytes",   "inode",    "amount", "times",
                                "timeout", "capacity"};
    return s;
}

const StringSet& codeKeys() {
    // "size" and "memory" belong here rather than with the numbers because a text with a unit,
    // such as "10 MB", fits the code shape but not the number shape.
    static const StringSet& s = *new StringSet{
        "error_code", "code", "result", "category", "status", "state", "mode", "phase", "kind", "level", "type",
        "stage", "outcome", "direction", "action", "verb", "policy", "errno", "timezone", "locale", "app_language",
        "app_locale", "system_locale", "preferred_languages", "redaction_mode", "connection_type", "device_speed",
        "host_controller_speed", "link_speed", "link_width", "interface_speed", "bsd_name", "disk", "pane", "trigger",
        "step", "app_version", "macos_version", "device_model", "processor", "memory", "max_log_size", "version",
        "generated_at", "started", "ended", "startedAt", "endedAt", "enabled", "complete", "categories", "scope",
        "containerKind", "elevation", "signal", "exit_status", "termination", "size", "exists", "writable",
        "immutable", "posix_permissions"};
    return s;
}

MOORWICK_KEY_SET(multiLinePathKeys, "resource_paths", "unclaimed_paths")
MOORWICK_KEY_SET(commaSeparatedPathKeys, "roots")
MOORWICK_KEY_SET(issueListKeys, "issues")
MOORWICK_KEY_SET(logFileNameKeys, "log_file_name", "trace_log_file_name")
MOORWICK_KEY_SET(taskTitleKeys, "task_title", "title")
MOORWICK_KEY_SET(itemNameKeys, "item_name")
MOORWICK_KEY_SET(errorDescriptionKeys, "error_description", "error_underlying_description", "error_NSDebugDescription",
                 "cause_description", "cause_underlying_description", "cause_NSDebugDescription", "description", "reason",
                 "recovered_error")

#undef MOORWICK_KEY_SET

const IcuRegex& numberShape() {
    // An optional minus, digits and an optional fraction: "-1" and "3.25" match, while "+5", ".5",
    // "1,024" and "10 MB" do not.
    static const IcuRegex& r = *new IcuRegex(R"(^-?[0-9]{1,40}(?:\.[0-9]{1,20})?$)");
    return r;
}
// Words of letters, digits and the marks of codes, versions, times and
// lists, one blank between words; no quotes, no line breaks. A code is a
// few words ("macOS 14.5 (23F79)", "Up to 10 Gb/s"), never a sentence: at
// most six words, of which at most two are plain lower-case words.
const IcuRegex& codeShape() {
    static const IcuRegex& r = *new IcuRegex(R"(^[\p{L}\p{N}_.,:;/+=()@#%\-]+(?: [\p{L}\p{N}_.,:;/+=()@#%\-]+){0,5}$)");
    return r;
}
const IcuRegex& lowerCaseWord() {
    // The lookarounds demand a blank or the text's edge on both sides, so only words made wholly
    // of two or more lower-case letters count. "Up to 10 Gb/s" has one, "to".
    static const IcuRegex& r = *new IcuRegex(R"((?<![^ ])\p{Ll}{2,}(?![^ ]))");
    return r;
}
// "disk is not ready" has the code shape but four lower-case words, so it is refused as a
// sentence. The limit of 200 counts bytes, which allows fewer characters outside ASCII, and it is
// tested first so that long texts never reach the patterns.
bool isCode(const std::string& text) {
    return text.size() <= 200 && codeShape().matchWhole(text).has_value() && lowerCaseWord().findAll(text).size() <= 2;
}
const IcuRegex& identifierShape() {
    // The first character must be a letter or digit, and neither blanks nor slashes are allowed,
    // so a UUID matches but a path does not.
    static const IcuRegex& r = *new IcuRegex(R"(^[A-Za-z0-9][A-Za-z0-9_.:\-]*$)");
    return r;
}

}  // namespace

// The order matters: listed names win, then the exceptions are taken out, and only then do the
// endings decide.
bool isPathKey(const std::string& key) {
    if (pathDetailKeys().count(key)) return true;
    if (nonPathSuffixKeys().count(key)) return false;
    return endsWithAny(key, {"_path", "_directory", "_dir", "_root"});
}
// The plural needs its own ending, since "_paths" does not end in "_path" and isPathKey would pass
// it by.
bool isMultiLinePathKey(const std::string& key) { return multiLinePathKeys().count(key) || endsWith(key, "_paths"); }
bool isCommaSeparatedPathKey(const std::string& key) { return commaSeparatedPathKeys().count(key) > 0; }
bool isIssueListKey(const std::string& key) { return issueListKeys().count(key) > 0; }
bool isLogFileNameKey(const std::string& key) { return logFileNameKeys().count(key) > 0; }
bool isTaskTitleKey(const std::string& key) { return taskTitleKeys().count(key) > 0; }
bool isItemNameKey(const std::string& key) { return itemNameKeys().count(key) > 0; }
bool isErrorDescriptionKey(const std::string& key) { return errorDescriptionKeys().count(key) > 0; }

// Searches for the words anywhere in the key, so "authToken" and "old_password_hash" both match. A
// broad match errs towards outside text: "token_count" is secret too, although its ending names a
// number.
bool isSecretKey(const std::string& key) {
    std::string k = ascii_case::lowercased(key);
    for (const char* word : {"password", "passphrase", "passwd", "secret", "token", "credential", "api_key",
                             "authorization", "cookie", "psk", "ssid", "serial_number", "serialnumber", "hardware_uuid",
                             "platform_uuid", "udid"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

// Secrets come first because later rules would claim some of them: "hardware_uuid" would become an
// identifier by its ending and "has_password" a code by its prefix. A key that no rule matches is
// outside text.
LogPartKind forKey(const std::string& key) {
    if (isSecretKey(key)) return LogPartKind::outside;
    // Task titles, item names and issue lists share the path kind although they need not be paths.
    // Its shape test is loose enough to let them through.
    if (isPathKey(key) || isMultiLinePathKey(key) || isCommaSeparatedPathKey(key) || isIssueListKey(key) ||
        isLogFileNameKey(key) || isTaskTitleKey(key) || isItemNameKey(key))
        return LogPartKind::path;
    if (identifierKeys().count(key) || endsWithAny(key, {"_id", "_uuid", "_identifier"})) return LogPartKind::identifier;
    // Tested before the codes, so a key such as "is_open_count" is a number. The bare "errno" is a
    // code from its table, while "last_errno" is a number by its ending.
    if (numberKeys().count(key) ||
        endsWithAny(key, {"_count", "_bytes", "_ms", "_seconds", "_sec", "_pid", "_uid", "_gid", "_attempt", "_line",
                          "_total", "_index", "_errno"}))
        return LogPartKind::number;
    if (codeKeys().count(key) || startsWith(key, "is_") || startsWith(key, "has_") ||
        endsWithAny(key, {"_code", "_domain", "_type", "_kind", "_state", "_mode", "_stage", "_phase", "_result",
                          "_status", "_role", "_flags", "_speed", "_enabled", "_included", "_truncated", "_changed",
                          "_succeeded", "_size", "_version", "_at", "_locale", "_language", "_exists", "_writable",
                          "_permissions", "_health"}))
        return LogPartKind::code;
    return LogPartKind::outside;
}

// Apart from own words and outside text, no kind accepts an empty text. The final return answers
// for a value that is none of the enumerators, which then conforms to nothing.
bool conforms(LogPartKind kind, const std::string& text) {
    switch (kind) {
        case LogPartKind::own:
        case LogPartKind::outside: return true;
        // Line breaks are allowed, because the lists of paths written one per line have this kind
        // too.
        case LogPartKind::path: return !text.empty() && text.find('\0') == std::string::npos;
        case LogPartKind::number: return numberShape().matchWhole(text).has_value();
        case LogPartKind::code: return isCode(text);
        case LogPartKind::identifier: return text.size() <= 200 && identifierShape().matchWhole(text).has_value();
    }
    return false;
}

// For "retry_count", the value "12" stays a number, while "about 12" or an empty value becomes
// outside text. The result is never own, since forKey does not return that kind.
LogPartKind ofValue(const std::string& key, const std::string& value) {
    LogPartKind kind = forKey(key);
    return conforms(kind, value) ? kind : LogPartKind::outside;
}

}  // namespace moorwick::log_value_kind
