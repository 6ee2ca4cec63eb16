// The redaction session: export identifier, host names, tokens and the map record.
#include "core/diagnostics/DiagnosticRedactionSession.hpp"

#include "platform/portable/IcuRegex.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/system/UserPaths.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <ctime>

namespace moorwick {
namespace {

// Turns names from outside into short tokens and keeps what the map needs to lead back.
// allocateToken hashes a name with the session's salt and records the result, formatItemSegment
// puts the token back among the visible parts of a file name, and makeMapRecord copies the
// recorded tokens and paths out at the end. Both lock the session while they touch the maps. The
// constructor fixes the other members except the volume names, which setVolumeNames stores without
// the lock and so before threads share the session. The remaining functions collect, filter or
// classify names.
icu::UnicodeString u(const std::string& s) { return icu::UnicodeString::fromUTF8(s); }

int32_t charCount(const std::string& s) { return u(s).countChar32(); }

// Moves by code points, not UTF-16 units, so a character made of a surrogate pair is tested whole
// and never cut. Text of nothing but white space gives an empty string.
std::string trimWhitespace(const std::string& s) {
    icu::UnicodeString t = u(s);
    int32_t b = 0, e = t.length();
    while (b < e && u_isUWhiteSpace(t.char32At(b))) b = t.moveIndex32(b, 1);
    while (e > b) {
        int32_t prev = t.moveIndex32(e, -1);
        if (!u_isUWhiteSpace(t.char32At(prev))) break;
        e = prev;
    }
    std::string out;
    t.tempSubStringBetween(b, e).toUTF8String(out);
    return out;
}

bool hasNonASCII(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Names short enough to occur inside ordinary text are left out: a Latin
// name needs four characters, a name in another script two.
std::vector<std::string> normalizedPersonalNames(const std::vector<std::string>& names) {
    // The length is taken after trimming, and one non-ASCII byte anywhere lowers the minimum from
    // four characters to two. "Ann " counts as three and is dropped, while a name of two Chinese
    // characters stays.
    std::vector<std::string> out;
    for (const auto& raw : names) {
        std::string name = trimWhitespace(raw);
        if (charCount(name) < (hasNonASCII(name) ? 2 : 4)) continue;
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    // Longer names come first, so that a full name is met before a shorter name contained in it.
    // The size is in bytes here, and names of equal size keep the order they were given in.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

// Built on first use and never destroyed, so it can still be used while the program's other
// statics are torn down at exit. The sets below are held the same way.
const IcuRegex& extensionRegex() {
    static const IcuRegex& r = *new IcuRegex("^[A-Za-z0-9]{1,10}$");
    return r;
}

}  // namespace

std::string rawValue(DiagnosticRedactionMode mode) {
    return mode == DiagnosticRedactionMode::fullPaths ? "share_safe_full_paths" : "share_safe_redacted_paths";
}

// Personal names are filtered here, but host names are stored as given, so a caller that wants the
// short and generic ones removed runs normalizedHostNames first. Without a salt a random one is
// drawn, and the same name then gets unrelated digits in another session; passing the same salt
// makes the digits repeatable.
DiagnosticRedactionSession::DiagnosticRedactionSession(std::string exportID, DiagnosticRedactionMode mode,
                                                       std::string homeDirectory, std::vector<std::string> hostNames,
                                                       std::set<std::string> volumeNameLabels,
                                                       std::vector<std::string> personalNames,
                                                       std::optional<std::string> salt)
    : exportID_(std::move(exportID)),
      mode_(mode),
      homeDirectory_(std::move(homeDirectory)),
      hostNames_(std::move(hostNames)),
      volumeNameLabels_(std::move(volumeNameLabels)),
      personalNames_(normalizedPersonalNames(personalNames)),
      salt_(salt ? *salt : uuid_text::random()) {}

// isSafeTaskSubject lets these names through untouched. The lookup is exact, including case and
// the leading dot.
const std::set<std::string>& DiagnosticRedactionSession::standardToolDotDirs() {
    static const auto& s = *new std::set<std::string>{".gradle", ".npm",    ".yarn",  ".pnpm-store", ".cargo",
                                            ".rustup", ".m2",     ".docker", ".ollama",    ".cache",
                                            ".conda",  ".pyenv",  ".nvm",   ".cocoapods", ".android"};
    return s;
}

// redactFieldValue keeps a log file name from this set readable, provided the secret net finds
// nothing in it. A name added here therefore appears in packages as it is.
const std::set<std::string>& DiagnosticRedactionSession::moorwickFixedNames() {
    static const auto& s = *new std::set<std::string>{"Moorwick",
                                            "Moorwick.noindex",
                                            "SignatureBackups",
                                            "DiagnosticMaps",
                                            "shipit-recovery",
                                            "Moorwick_Log.txt",
                                            "Moorwick_Log.1.txt",
                                            "Moorwick_Trace.txt",
                                            "Moorwick_Trace.1.txt",
                                            ".Moorwick_Log.lock",
                                            ".Moorwick_Log.operations.json",
                                            "operation.lock",
                                            "container-mounts.plist",
                                            "container-mounts.plist.lock",
                                            "app-search-records.json",
                                            "migration-task-history.json",
                                            "re-sign-at-login.sh",
                                            "disk-ejection-pauses.plist",
                                            "disk-ejection-pauses.plist.lock",
                                            "update-guardian-ready.plist",
                                            "com.quorlen.Moorwick.container-mount.plist",
                                            "com.quorlen.Moorwick.update-guardian.plist",
                                            "com.quorlen.Moorwick.app-library-recovery.plist"};
    return s;
}

// Local time to the second, then four lowercase characters of a random UUID, which tell apart two
// exports begun within the same second. The time part takes 15 characters, so it fits the buffer
// with its terminator.
std::string DiagnosticRedactionSession::makeExportID(std::chrono::system_clock::time_point date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf) + "-" + ascii_case::lowercased(uuid_text::random().substr(0, 4));
}

// A failed listing gives the same empty result as a machine with no volumes.
std::vector<std::string> DiagnosticRedactionSession::currentVolumeNames() {
    return folder_names::list("/Volumes").value_or(std::vector<std::string>{});
}

void DiagnosticRedactionSession::setVolumeNames(std::vector<std::string> names) {
    // Only names the path rules cannot take whole need this; the longest
    // first, so that no name is replaced inside a longer one.
    std::erase_if(names, [](const std::string& name) {
        // An empty name must go, because it would make every path under /Volumes match. Of the
        // others only those with one of these characters stay: "Backup" is dropped and "Data, old"
        // is kept. The full-width bracket is several bytes in UTF-8, so it is searched as a string
        // and not as one of a set of single bytes.
        return name.empty() ||
               (name.find_first_of("\"',;<>|)]") == std::string::npos && name.find("）") == std::string::npos);
    });
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    volumeNames_ = std::move(names);
}

std::string DiagnosticRedactionSession::redactKnownVolumePaths(const std::string& text) const {
    std::string out = text;
    for (const auto& name : volumeNames_) {
        const std::string path = "/Volumes/" + name;
        for (size_t at = 0; (at = out.find(path, at)) != std::string::npos;) {
            out.replace(at, path.size(), "/Volumes/<redacted-volume>");
            // 26 is the length of the replacement text, so the search goes on behind it. Change
            // both together.
            at += 26;
        }
    }
    return out;
}

// The list is raw: a source that gives nothing is skipped, but two sources may give the same name.
// normalizedHostNames removes such repeats.
std::vector<std::string> DiagnosticRedactionSession::currentLocalHostNames() {
    std::vector<std::string> out;
    auto add = [&](const std::string& s) {
        if (!s.empty()) out.push_back(s);
    };
    add(system_facts::computerName());
    std::string local = system_facts::localHostName();
    add(local);
    if (!local.empty()) add(local + ".local");
    add(system_facts::processHostName());
    return out;
}

// Drops what would also hit ordinary words: names under four characters and the generic ones,
// compared in lower case. "Studio" goes, "Studio-7" stays. Repeats are found by exact spelling, so
// two spellings that differ in case are both kept, which suits the case-sensitive search in
// redactHostNames.
std::vector<std::string> DiagnosticRedactionSession::normalizedHostNames(const std::vector<std::string>& names) {
    static const auto& generic = *new std::set<std::string>{"localhost", "mac", "macbook", "imac", "mini", "studio"};
    std::vector<std::string> out;
    for (const auto& raw : names) {
        std::string name = trimWhitespace(raw);
        if (charCount(name) < 4) continue;
        std::string lowered;
        u(name).toLower().toUTF8String(lowered);
        if (generic.count(lowered)) continue;
        if (std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(name);
    }
    // redactHostNames replaces in this order. If "build-7" came before "build-7-lab", the longer
    // name would leave "-lab" behind.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return charCount(a) > charCount(b); });
    return out;
}

std::vector<std::string> DiagnosticRedactionSession::currentUserNames() {
    return {user_paths::userFullName(), user_paths::userName()};
}

// The same kind and name give the same token for the whole session, while one name under two kinds
// gets two tokens. The first call decides what the map shows; a different shownAs in a later call
// has no effect.
std::string DiagnosticRedactionSession::allocateToken(const std::string& name, const std::string& kind,
                                                      const std::optional<std::string>& shownAs) {
    const std::string key = kind + "|" + name;
    {
        std::lock_guard lock(lock_);
        if (auto it = segmentToToken_.find(key); it != segmentToToken_.end()) return it->second;
    }
    // The secret net runs with the lock released, so a long name does not hold up other threads.
    // Another thread may store the same key meanwhile, hence the second lookup below.
    const std::string shown = shownAs ? *shownAs : holdsSecret(name) ? redactSecrets(name) : name;
    std::lock_guard lock(lock_);
    if (auto it = segmentToToken_.find(key); it != segmentToToken_.end()) return it->second;
    Sha256 h;
    h.update(salt_);
    // A zero byte between the fields keeps their borders in the hash, so a character moved from
    // one field to the next changes the digits. The explicit length is needed, since the bare
    // literal would be read as an empty string.
    h.update(std::string_view("\0", 1));
    h.update(kind);
    h.update(std::string_view("\0", 1));
    h.update(name);
    std::string digits = Sha256::toHex(h.finish());
    size_t n = 4;
    std::string candidate = "<" + kind + "_" + digits.substr(0, n) + ">";
    // Starts with four digits and adds two for as long as the token already stands for another
    // text. If <item_3f8a> is taken, the next try has six digits, and the last possible one has
    // sixteen.
    for (;;) {
        auto it = tokenToSegment_.find(candidate);
        if (it == tokenToSegment_.end() || it->second == shown) break;
        if (n > 15) break;
        n += 2;
        candidate = "<" + kind + "_" + digits.substr(0, n) + ">";
    }
    segmentToToken_[key] = candidate;
    // Once the map holds maxTokens entries, new names still get a token that stays the same within
    // the session, but the map can no longer give them back.
    if (tokenToSegment_.size() <= maxTokens - 1) tokenToSegment_[candidate] = shown;
    return candidate;
}

// Returns the extension with its dot, or nothing when it could carry part of a name. "photo.JPG"
// gives ".JPG" and "a.tar.gz" gives ".gz"; ".profile", "report.2" and "name." give nothing, as a
// leading dot starts no extension and the rest needs one to ten ASCII letters or digits with at
// least one letter.
std::string DiagnosticRedactionSession::safeFileExtension(const std::string& base) {
    auto dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = base.substr(dot + 1);
    if (!extensionRegex().matchWhole(ext)) return {};
    bool hasLetter = std::any_of(ext.begin(), ext.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    return hasLetter ? "." + ext : std::string();
}

std::vector<std::string> DiagnosticRedactionSession::technicalAnomalyTags(const std::string& name) {
    std::vector<std::string> tags;
    // Counts bytes, not characters, so a name in a script with three bytes per character passes
    // the limit after 60 of them.
    if (name.size() > 180) tags.push_back("len=" + std::to_string(name.size()));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString text = u(name);
    // A name is tagged when composing it changes it, as with an "e" followed by a separate accent.
    // If ICU cannot supply or run the normalizer, the tag is left out and the other checks go on.
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(text, status);
        if (U_SUCCESS(status) && composed != text) tags.push_back("nfd");
    }
    bool control = false, special = false;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        UChar32 c = text.char32At(i);
        if (c < 32 || c == 127) control = true;
        if (c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' || c == '\\') special = true;
    }
    if (control) tags.push_back("control_chars");
    if (special) tags.push_back("special_chars");
    if (text.length() > 0) {
        UChar32 first = text.char32At(0);
        UChar32 last = text.char32At(text.moveIndex32(text.length(), -1));
        if (u_isUWhiteSpace(first) || u_isUWhiteSpace(last)) tags.push_back("edge_space");
    }
    return tags;
}

// The visible frame of the name stays around the token: "._photo.jpg" becomes "._<item_3f8a>.jpg".
// The longer patterns are tested before the plain leading dot, which would match them too. The
// tags describe the whole name, not just the part the token replaces.
std::string DiagnosticRedactionSession::formatItemSegment(const std::string& name, const std::string& bareToken) const {
    std::string prefix, suffix, base = name;
    int32_t chars = charCount(name);
    auto endsWith = [&](const std::string& s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
    if (name.rfind(".", 0) == 0 && endsWith(".icloud") && chars > 8) {
        prefix = ".";
        suffix = ".icloud";
        // The 8 is the leading dot plus the seven bytes of ".icloud". For ".report.pdf.icloud"
        // this leaves "report.pdf", so the real extension .pdf is shown before the suffix.
        base = name.substr(1, name.size() - 8);
    } else if (name.rfind("._", 0) == 0 && chars > 2) {
        prefix = "._";
        base = name.substr(2);
    } else if (name.rfind(".", 0) == 0 && chars >= 2) {
        prefix = ".";
        base = name.substr(1);
    }
    std::string out = prefix + bareToken + safeFileExtension(base) + suffix;
    auto tags = technicalAnomalyTags(name);
    if (!tags.empty()) {
        out += "[";
        for (size_t i = 0; i < tags.size(); ++i) out += (i ? "," : "") + tags[i];
        out += "]";
    }
    return out;
}

// Accepts a known prefix in either case with no space in the text, or at least three non-empty
// parts of which the first is exactly ten capitals or digits, as in "ABCDE12345.example.tool".
bool DiagnosticRedactionSession::looksLikeBundleIdentifier(const std::string& text) {
    static const char* prefixes[] = {"com.", "org.", "net.", "io.", "cn.", "app.", "dev.", "me.", "co.", "group."};
    std::string lowered = ascii_case::lowercased(text);
    bool hasBlank = text.find(' ') != std::string::npos;
    for (const char* p : prefixes)
        if (lowered.rfind(p, 0) == 0 && text.find('.') != std::string::npos && !hasBlank) return true;
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        auto dot = text.find('.', start);
        std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // The count is tested first, so pieces[0] exists when it is read.
    if (pieces.size() < 3 || pieces[0].size() != 10) return false;
    return std::all_of(pieces[0].begin(), pieces[0].end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Returns nothing when full paths are kept or when nothing was replaced. The copy is made under
// the lock, so the record is one consistent state even if other threads are still adding tokens.
std::optional<DiagnosticRedactionMapRecord> DiagnosticRedactionSession::makeMapRecord(const std::string& createdAt) const {
    if (mode_ == DiagnosticRedactionMode::fullPaths) return std::nullopt;
    std::lock_guard lock(lock_);
    if (tokenToSegment_.empty() && redactedToOriginalPath_.empty()) return std::nullopt;
    DiagnosticRedactionMapRecord r;
    r.exportID = exportID_;
    r.createdAt = createdAt;
    r.tokens = tokenToSegment_;
    for (const auto& [redacted, originals] : redactedToOriginalPath_)
        for (const auto& original : originals) r.paths.push_back({redacted, original});
    return r;  // sorted by redacted path, then by original
}

}  // namespace moorwick
