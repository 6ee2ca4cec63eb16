// The path rules of the redaction session: which segments of a path may stay
// in a shared package and which become placeholders or tokens.
#include "core/diagnostics/DiagnosticRedactionSession.hpp"

#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/TextAffixes.hpp"
#include "platform/portable/PercentEncoding.hpp"

#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace moorwick {
namespace {

using StringSet = std::set<std::string>;

// Consulted for the first segment of an absolute path and nowhere else, so a folder called "bin"
// or "opt" further down gets no protection from this set. The set is allocated once and never
// destroyed, like the others below, so it stays usable while the process shuts down.
const StringSet& rootSystemSegments() {
    static const StringSet& s = *new StringSet{"~",    "Applications", "System", "Library", "private", "var",
                                "tmp",  "usr",          "bin",    "sbin",    "opt",     "dev",
                                "etc",  "Cores",        "Users",  "Volumes", "<redacted-user>", "<redacted-volume>"};
    return s;
}

// Names that stay directly below a home folder, that is first after "~/" or third in /Users/name/.
// The same name deeper in a path is judged by the other steps of the walk.
const StringSet& standardUserHomeDirs() {
    static const StringSet& s = *new StringSet{"Desktop", "Documents", "Downloads", "Movies", "Music",
                                "Pictures", "Public", "Applications", "Library"};
    return s;
}

// Used twice by the walk: the first of these names met once a Library folder was entered decides
// which sub-rules apply, and inside a container they stay at whatever depth they appear.
const StringSet& standardLibraryDirs() {
    static const StringSet& s = *new StringSet{
        "Application Support", "Containers",      "Group Containers", "Caches",          "Preferences",
        "Logs",                "Saved Application State", "Cookies", "HTTPStorages",    "WebKit",
        "LaunchAgents",        "LaunchDaemons",   "Application Scripts", "Keychains",   "Calendars",
        "Mail",                "Messages",        "SyncedPreferences", "Mobile Documents", "CloudStorage",
        "Filters",             "PDF Services",    "ColorPickers",    "KeyBindings",     "ColorSync",
        "QuickLook",           "Images",          "Compositions",    "Favorites",       "FontCollections",
        "Sounds",              "Components",      "Audio",           "Keyboard Layouts", "Colors",
        "Dictionaries",        "AddressBook",     "SyncServices",    "iCloud",          "People"};
    return s;
}

// Names kept at whatever depth inside a container. isAccountSegment also reads this set: directly
// below "xwechat_files" a name missing here counts as an account, so removing an entry turns that
// folder into an account token there.
const StringSet& standardContainerDirs() {
    static const StringSet& s = *new StringSet{"Data",      "Container.plist", "Documents", "Library",     "Desktop",     "Downloads",
                                "Movies",    "Music",           "Pictures",  "Caches",      "Application Support",
                                "Preferences", "tmp",           "xwechat_files", "all_users", "WMPF",      "WeChat",
                                "QQ",        "WeWorkMac",       "Profiles",  "msg",         "file",        "video",
                                "image",     "attach",          "storage",   "cefcache",    "Message",     "MessageTemp",
                                "File",      "Image",           "Video",     "Stickers",    "Avatar",      "Backup",
                                "login"};
    return s;
}

// Matched by whole name while the walk is inside an application bundle; names recognised by their
// ending, such as ".lproj", are listed in insideBundle instead.
const StringSet& standardAppBundleSegments() {
    static const StringSet& s = *new StringSet{"Contents",  "MacOS",          "Resources", "Frameworks", "PlugIns",
                                "Helpers",   "XPCServices",    "Library",   "_CodeSignature", "Info.plist",
                                "PkgInfo",   "CodeResources",  "SharedSupport", "real_app_path.txt", "Moorwick"};
    return s;
}

// The last exception before a name becomes a token: these file names stay in whatever folder they
// lie.
const StringSet& systemSpecialFileNames() {
    static const StringSet& s = *new StringSet{".DS_Store", ".localized", ".Spotlight-V100", ".fseventsd", ".TemporaryItems",
                                ".Trashes",  "Info.plist", "PkgInfo",        "CodeResources"};
    return s;
}

// Directly below one of these folders, a name of 32 hex digits or of 5 to 15 decimal digits is
// taken as an account. Elsewhere the same digits are an ordinary name.
const StringSet& accountContainerParentSegments() {
    static const StringSet& s = *new StringSet{"xwechat_files", "WeChat", "QQ", "WeWorkMac", "Profiles", "Message"};
    return s;
}

// Pieces of a "Moorwick-..." volume name that may stay. The comparison is case-sensitive and per
// piece between dashes, so "docker" stays while "Docker" becomes a token.
const StringSet& safeVolumeSlugTokens() {
    static const StringSet& s = *new StringSet{"file",   "video",   "image",   "attach",    "storage", "cefcache",  "Caches",
                                "QQ",     "Downloads", "Documents", "Desktop", "Movies", "Music",   "Pictures",
                                "npm",    "gradle",  "yarn",    "cargo",     "docker",  "ollama",    "cache",
                                "Data",   "Application", "Support", "Library", "Containers"};
    return s;
}

// Compared with the whole value of a plist entry, so "Data" stays but "Data 2" does not.
const StringSet& systemAPFSVolumeNames() {
    static const StringSet& s = *new StringSet{"Macintosh HD", "Macintosh HD - Data", "Preboot", "Recovery", "VM", "Update",
                                "Data",         "Hardware",            "xART",    "iSCPreboot", "AppleAPFSMedia"};
    return s;
}

// Each pattern is compiled at its first use and then shared; C++ guarantees that the
// initialisation of a local static runs once even when several threads arrive together.
#define MOORWICK_REGEX(name, pattern)    \
    const IcuRegex& name() {             \
        static const IcuRegex& r = *new IcuRegex(pattern); \
        return r;                        \
    }

// An apostrophe followed by a letter or digit belongs to a name ("Bob's
// Disk"); any other apostrophe closes a quoted path, also one followed by
// the Chinese sentence it stands in.
#define MOORWICK_NAME_APOSTROPHE R"('(?=[[\p{L}\p{N}]&&[^\p{Han}]]))"

// The name may contain blanks and ends at a slash, a quote or another excluded character. Because
// "<" is excluded, "/Users/<redacted-user>" does not match again, and a second pass over redacted
// text changes nothing.
MOORWICK_REGEX(usersPathRegex, R"(/Users/(?:[^/\r\n"',;<>“”「」]|)" MOORWICK_NAME_APOSTROPHE R"()+)")
MOORWICK_REGEX(volumesPathRegex, R"(/Volumes/(?:[^/\r\n"',;<>“”「」]|)" MOORWICK_NAME_APOSTROPHE R"()+)")
MOORWICK_REGEX(absolutePathInTextRegex,
               R"((?:~/|/(?:Users|Volumes|Applications|Library|System|private|var|tmp)/)(?:<(?:redacted-user|redacted-volume|(?:item|account)_[0-9a-f]{4,16})>|[^\r\n"'<>|,;）\)\]“”「」]|)" MOORWICK_NAME_APOSTROPHE R"()+)")
MOORWICK_REGEX(fileURLRegex, R"(file:///(?:[^\s"'<>|,;）\)\]“”「」]|)" MOORWICK_NAME_APOSTROPHE R"()+)")
MOORWICK_REGEX(escapedJSONPathRegex,
               R"(\\/(?:Users|Volumes|Applications|Library|System|private|var|tmp)\\/(?:<(?:redacted-user|redacted-volume|(?:item|account)_[0-9a-f]{4,16})>|[^\r\n"'<>|,;）\)\]“”「」]|)" MOORWICK_NAME_APOSTROPHE R"()+)")
MOORWICK_REGEX(errorTrailingPathRegex,
               R"((?m)^((?:路径|检查源端目录|校验目标端目录|校验源端目录|读取目录|复制源端|复制目标端|Path|Source|Destination|.*?(?:保留原件|保留两端|保留数据|后重试|然后继续|子目录|原迁移|权限))[:：][ \t]*)([^\r\n]+)$)")
MOORWICK_REGEX(plistVolumeEntryRegex, R"((<key>(VolumeName|IORegistryEntryName|Name)</key>\s*<string>)([^<]*)(</string>))")
MOORWICK_REGEX(apfsVolumeNameRegex, R"(\bMoorwick-(?!Diagnostic-|update-)([^\s"'<>/,;）\)\]]+))")
MOORWICK_REGEX(hex32Regex, R"(^[0-9a-fA-F]{32}$)")
MOORWICK_REGEX(digitsAccountRegex, R"(^\d{5,15}$)")
MOORWICK_REGEX(diagnosticArchiveNameRegex, R"(^Moorwick-Diagnostic-\d{8}-\d{6}\.zip$)")
MOORWICK_REGEX(commandFlagSplitRegex, R"([ \t]+-(?:mountOptions|mountPoint|nomount|plist|force|nobrowse|owners|noowners)\b)")

#undef MOORWICK_REGEX
#undef MOORWICK_NAME_APOSTROPHE

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
using text_affix::endsWith;

// Searching resumes behind the inserted text, so a replacement that contains the searched text, as
// in "/" to "\/", is not replaced again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // An empty search text is found at every position, and the loop below would never end.
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// Removes blanks and tabs at both ends; line breaks stay, and a text of nothing but blanks gives
// an empty string.
std::string trimBlanksAndTabs(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A plist-style ".plist" name whose stem looks like a bundle identifier.
bool isBundlePreferenceFile(const std::string& segment) {
    // The 6 is the length of ".plist". The size cannot underflow, because the ending has been
    // checked before the stem is cut.
    return endsWith(segment, ".plist") &&
           DiagnosticRedactionSession::looksLikeBundleIdentifier(segment.substr(0, segment.size() - 6));
}

// One walk over a path's segments, deciding for each, in order, whether its
// place in the tree makes it the system's or an application's (it stays) or
// the user's (it becomes a token). Each step answers true once it decided.
class SegmentWalk {
public:
    // Lead and segments are held by reference and must outlive the walk. One object serves one
    // path and one run, since its flags are not reset and its result is moved out.
    SegmentWalk(DiagnosticRedactionSession& session, const std::string& lead, const std::vector<std::string>& segments)
        : session_(session), lead_(lead), segments_(segments) {}

    std::vector<std::string> run() {
        for (i_ = 0; i_ < segments_.size(); ++i_) {
            seg_ = &segments_[i_];
            // The previous name is the original one, not what was written for it, so the account
            // and bundle rules still recognise a parent that has itself been tokenized.
            prev_ = i_ > 0 ? std::optional<std::string>(segments_[i_ - 1]) : std::nullopt;
            // The order matters, because the first step that returns true ends the chain. Roots
            // come first so that a user or volume name is hidden whatever it looks like, and
            // existing tokens come next so that they are not tokenized again. A step that returns
            // false may still have changed the flags for later segments.
            if (roots() || alreadyRedacted() || applicationBundle() || insideBundle() || treePosition() || library() ||
                applicationFolder() || containerScope())
                continue;
            generic();
        }
        return std::move(out_);
    }
    bool changed() const { return changed_; }

private:
    // What the walk keeps for its place in the tree must pass the secret
    // net too: an application or folder named after a token is a name of
    // the user's, tokenized like any other.
    bool keep() {
        // Both outcomes return true, so a step that ends in keep() has decided the segment even
        // when the name was replaced. Placeholders skip the secret test and pass through
        // unchanged.
        if (!alreadyRedactedSegment() && DiagnosticRedactionSession::holdsSecret(*seg_))
            return replace(session_.formatItemSegment(*seg_, token("item")));
        out_.push_back(*seg_);
        return true;
    }
    bool alreadyRedactedSegment() const {
        const std::string& seg = *seg_;
        return seg == "<redacted-user>" || seg == "<redacted-volume>" || startsWith(seg, "<item_") ||
               startsWith(seg, "<account_");
    }
    // The changed flag is what lets redactStructuredPath tell an altered path, which belongs in
    // the map, from one that came through whole.
    bool replace(const std::string& r) {
        out_.push_back(r);
        changed_ = true;
        return true;
    }
    std::string token(const char* kind) { return session_.allocateToken(*seg_, kind); }
    bool isAccount() const { return DiagnosticRedactionSession::isAccountSegment(*seg_, prev_); }

    // /Users/<name> and /Volumes/<name>: the name is always personal.
    bool roots() {
        // The flag is set for an absolute path only. In "~/Users/x" or a relative "Users/x" the
        // word is an ordinary folder name, and the name after it is not taken for a user.
        if (i_ == 0 && lead_ == "/" && *seg_ == "Users") {
            userRoot_ = true;
            return keep();
        }
        if (i_ == 0 && lead_ == "/" && *seg_ == "Volumes") {
            volumeRoot_ = true;
            return keep();
        }
        // There is no exception for shared folders: "/Users/Shared/a" also becomes
        // "/Users/<redacted-user>/" and the rest.
        if (i_ == 1 && userRoot_) return replace("<redacted-user>");
        if (i_ == 1 && volumeRoot_) return replace("<redacted-volume>");
        return false;
    }

    bool alreadyRedacted() { return alreadyRedactedSegment() && keep(); }

    bool applicationBundle() {
        // The ending is compared without regard to case, so "Tool.APP" opens a bundle too, while a
        // hidden name such as ".app" does not. A bundle nested in another restarts the depth count
        // at its own position.
        if (!endsWith(ascii_case::lowercased(*seg_), ".app") || startsWith(*seg_, ".")) return false;
        inBundle_ = true;
        bundleIndex_ = i_;
        return keep();
    }

    // A bundle's own structure stays; deep below it the walk leaves the bundle.
    bool insideBundle() {
        if (!inBundle_) return false;
        static const char* kept[] = {".framework", ".xpc", ".appex", ".bundle", ".lproj", ".dylib", ".plist"};
        // The name after "MacOS" is the program file itself, which stays whatever it is called.
        bool keepIt = standardAppBundleSegments().count(*seg_) || (prev_ && *prev_ == "MacOS");
        for (const char* k : kept) keepIt = keepIt || endsWith(*seg_, k);
        if (keepIt) return keep();
        // With the bundle at index 1, as in "/Applications/X.app", an unrecognised name leaves the
        // bundle from index 8 on. Up to index 7 such a name goes to the later steps but the bundle
        // stays open, so a "Resources" folder below it is still kept.
        if (i_ > bundleIndex_ + 6) inBundle_ = false;
        return false;
    }

    bool treePosition() {
        const std::string& seg = *seg_;
        // "Users" and "Volumes" were decided by roots() before this point. Entering /Library here
        // sets the same flag as a home folder's Library, so both trees share the rules in
        // library().
        if (lead_ == "/" && i_ == 0 && rootSystemSegments().count(seg)) {
            if (seg == "Library") library_ = true;
            return keep();
        }
        if (lead_ == "/" && i_ == 1 && segments_[0] == "private" && (seg == "var" || seg == "tmp" || seg == "etc"))
            return keep();
        // Both spellings of a home folder lead here: "~/Documents" has the name at index 0,
        // "/Users/ann/Documents" at index 2, behind "Users" and the user name.
        if ((lead_ == "~/" && i_ == 0) || (userRoot_ && i_ == 2)) {
            if (standardUserHomeDirs().count(seg)) {
                if (seg == "Library") library_ = true;
                return keep();
            }
            if (DiagnosticRedactionSession::standardToolDotDirs().count(seg)) return keep();
        }
        return false;
    }

    bool library() {
        if (!library_) return false;
        const std::string& seg = *seg_;
        // The child is set once, by the first standard name met below Library, and is not replaced
        // by a later one. In "~/Library/Caches/x/Preferences" it remains "Caches", so the rules
        // for Preferences do not apply.
        if (!libraryChild_ && standardLibraryDirs().count(seg)) {
            libraryChild_ = seg;
            if (seg == "Containers" || seg == "Group Containers") {
                containerScope_ = true;
                // The index after "Containers" is where the container's own name stands. In
                // "~/Library/Containers/com.example.app" Library is 0, Containers is 1, and the
                // name kept by containerScope() is at 2.
                containerIndex_ = i_ + 1;
            }
            if (seg == "Application Support" || seg == "Caches") appFolderIndex_ = i_ + 1;
            return keep();
        }
        if (libraryChild_ == "Preferences" && isBundlePreferenceFile(seg)) {
            // Restricts the rule to files directly in Preferences: index 4 in
            // "/Users/ann/Library/Preferences/x.plist", index 2 in "~/Library/Preferences/x.plist"
            // and "/Library/Preferences/x.plist". Deeper files are left to the later steps.
            bool underUserFolder = lead_ == "/" && segments_[0] == "Users";
            if ((underUserFolder && i_ == 4) || (!underUserFolder && i_ == 2)) return keep();
        }
        if ((libraryChild_ == "LaunchAgents" || libraryChild_ == "LaunchDaemons") &&
            DiagnosticRedactionSession::moorwickFixedNames().count(seg))
            return keep();
        return false;
    }

    // The folder right below Application Support or Caches names an application.
    bool applicationFolder() {
        // The account test comes before the name test because looksLikeAppFolderName accepts
        // nearly any short name, including one that begins with "wxid_".
        if (i_ == appFolderIndex_ && !isAccount() &&
            (*seg_ == "Moorwick" || DiagnosticRedactionSession::looksLikeAppFolderName(*seg_)))
            return keep();
        return false;
    }

    bool containerScope() {
        if (!containerScope_) return false;
        const std::string& seg = *seg_;
        // The container's own name is accepted by position alone, without a test of its shape;
        // keep() still replaces it when it holds a secret.
        if (i_ == containerIndex_) return keep();
        // Accounts are tested before the standard names, and get a token of their own kind so that
        // a reader can tell an account folder from an ordinary item.
        if (isAccount()) return replace(token("account"));
        if (standardContainerDirs().count(seg) || standardLibraryDirs().count(seg)) return keep();
        if (prev_ && *prev_ == "Preferences" && isBundlePreferenceFile(seg)) return keep();
        if (prev_ && *prev_ == "Application Scripts" && DiagnosticRedactionSession::looksLikeBundleIdentifier(seg))
            return keep();
        return false;
    }

    // The default is to hide: a name that no step recognised becomes a token unless it is one of
    // the few fixed names tested here. A new kind of name that should stay therefore needs a rule
    // of its own.
    void generic() {
        const std::string& seg = *seg_;
        if (isAccount()) {
            replace(token("account"));
            return;
        }
        if (DiagnosticRedactionSession::moorwickFixedNames().count(seg) || systemSpecialFileNames().count(seg) ||
            diagnosticArchiveNameRegex().matchWhole(seg)) {
            keep();
            return;
        }
        replace(session_.formatItemSegment(seg, token("item")));
    }

    DiagnosticRedactionSession& session_;
    const std::string& lead_;
    const std::vector<std::string>& segments_;
    size_t i_ = 0;
    const std::string* seg_ = nullptr;
    std::optional<std::string> prev_;
    std::vector<std::string> out_;
    bool changed_ = false;
    bool userRoot_ = false, volumeRoot_ = false, inBundle_ = false, library_ = false, containerScope_ = false;
    // SIZE_MAX stands for "no such position": no segment has that index, so the comparisons fail
    // until library() sets a real one.
    size_t bundleIndex_ = 0, containerIndex_ = SIZE_MAX, appFolderIndex_ = SIZE_MAX;
    std::optional<std::string> libraryChild_;
};

// The non-empty names of a path, after its lead ("/" or "~/").
std::vector<std::string> pathSegments(const std::string& t) {
    // Empty pieces are dropped, so "a//b/" gives "a" and "b". The final slash is lost here, which
    // is why redactStructuredPath remembers it separately.
    std::vector<std::string> segments;
    for (size_t start = 0; start <= t.size();) {
        auto slash = t.find('/', start);
        std::string piece = t.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) segments.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return segments;
}

// Whether the words after a blank begin a sentence rather than continue a
// name: a first word all Chinese ("失败 for ..."), and no file extension at
// the end, which a name continuing after a blank would show.
bool startsChineseSentence(const std::string& rest) {
    // The first word alone must be Chinese; what follows may be in another script.
    const std::string first = rest.substr(0, rest.find(' '));
    icu::UnicodeString word = icu::UnicodeString::fromUTF8(first);
    for (int32_t i = 0; i < word.length(); i = word.moveIndex32(i, 1)) {
        UErrorCode status = U_ZERO_ERROR;
        const UChar32 c = word.char32At(i);
        const bool chinesePunctuation = (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF20) || c == 0xFF5E;
        if (uscript_getScript(c, &status) != USCRIPT_HAN && !chinesePunctuation) return false;
    }
    const size_t dot = rest.find_last_of('.');
    // An ending counts as an extension when one to five bytes without a blank follow the last dot.
    // In "备份 v2.docx" there are four, so the words are still part of a file name and the path is
    // not cut before them.
    const bool extension = dot != std::string::npos && dot + 1 < rest.size() && rest.size() - dot <= 6 &&
                           rest.find(' ', dot) == std::string::npos;
    return !extension;
}

// Chinese sentences put a blank between a path and the words after it
// ("删除 /x/a.txt 失败"). Where the last name of a path continues after a blank
// with nothing but Chinese text, that text is the sentence, not the name.
// Returns where the blank before it starts.
std::optional<size_t> trailingChineseWordsStart(const std::string& path) {
    size_t lastSlash = path.find_last_of('/');
    size_t from = lastSlash == std::string::npos ? 0 : lastSlash + 1;
    // Tries each blank of the last name from left to right. In "/x/my file 失败" the blank at 5 is
    // followed by "file" and is passed over; the one at 10 is followed by Chinese text and is
    // returned.
    for (size_t blank = path.find(' ', from); blank != std::string::npos; blank = path.find(' ', blank + 1)) {
        icu::UnicodeString rest = icu::UnicodeString::fromUTF8(path.substr(blank + 1));
        if (rest.isEmpty()) return std::nullopt;
        bool chineseOnly = true;
        for (int32_t i = 0; i < rest.length() && chineseOnly; i = rest.moveIndex32(i, 1)) {
            UChar32 c = rest.char32At(i);
            UErrorCode status = U_ZERO_ERROR;
            bool han = uscript_getScript(c, &status) == USCRIPT_HAN;
            bool chinesePunctuation = (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F) ||
                                      (c >= 0xFF1A && c <= 0xFF20) || c == 0xFF5E;
            chineseOnly = han || chinesePunctuation || (c == ' ' && i > 0);
        }
        UErrorCode status = U_ZERO_ERROR;
        // The words must begin with a Chinese character, not merely with punctuation; otherwise
        // the next blank is tried.
        if (uscript_getScript(rest.char32At(0), &status) != USCRIPT_HAN) continue;
        if (chineseOnly || startsChineseSentence(path.substr(blank + 1))) return blank;
    }
    return std::nullopt;
}

// The words that join two paths in a message ("a to b", "a and b", "a → b").
bool isConnectorWord(const std::string& word) {
    // Lowercasing makes "To" and "AND" match as well.
    static const StringSet words = {"to", "and", "or", "from", "into", "onto", "with", "vs", "->", "=>", "→",
                                    "和", "与", "及", "或", "到", "至"};
    return words.count(ascii_case::lowercased(word)) > 0;
}

// A run of text the inline path rule took as one path may hold several,
// each beginning after a blank ("/a/x.txt to /Volumes/D/y.txt"): each path
// with the text that follows it up to the next one.
std::vector<std::pair<std::string, std::string>> pathsInRun(const std::string& run) {
    // The pieces put together give the run back unchanged, so the caller can rebuild the text
    // around the redacted paths. The starts must agree with those of the inline path pattern: a
    // root missing here would leave two paths joined as one.
    static const char* const starts[] = {"~/",       "/Users/",   "/Volumes/", "/Applications/", "/Library/",
                                         "/System/", "/private/", "/var/",     "/tmp/"};
    std::vector<std::pair<std::string, std::string>> out;
    size_t begin = 0;
    for (size_t at = 1; at < run.size(); ++at) {
        if (run[at - 1] != ' ' && run[at - 1] != '\t') continue;
        bool startsPath = false;
        for (const char* start : starts) startsPath = startsPath || run.compare(at, std::strlen(start), start) == 0;
        if (!startsPath) continue;
        // The path ends before the blanks and a joining word in front of the next one.
        size_t end = at;
        while (end > begin && (run[end - 1] == ' ' || run[end - 1] == '\t')) --end;
        // In "/tmp/a.txt to /var/b.txt" the second path starts at 14, and stepping back over the
        // blank sets the end to 13. The last blank before that is at 10, the word between is "to",
        // and so the first path ends at 10 with " to " as the text between.
        const size_t wordStart = run.find_last_of(" \t", end - 1);
        if (wordStart != std::string::npos && wordStart > begin &&
            isConnectorWord(run.substr(wordStart + 1, end - wordStart - 1))) {
            end = wordStart;
            while (end > begin && (run[end - 1] == ' ' || run[end - 1] == '\t')) --end;
        }
        if (end <= begin) continue;
        out.emplace_back(run.substr(begin, end - begin), run.substr(end, at - end));
        begin = at;
    }
    // The last path takes the rest of the run; when no second path was found, this is the whole
    // run.
    out.emplace_back(run.substr(begin), std::string());
    return out;
}

}  // namespace

// Works on a whole text and hides just the home folder, user names and volume names; file and
// folder names stay. This is the path treatment for packages with full file names.
std::string DiagnosticRedactionSession::applyBasePathRedaction(const std::string& text) const {
    std::string out = text;
    if (!homeDirectory_.empty()) {
        std::string home = homeDirectory_;
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        // The home folder goes first, while its user name is still there to match; after the
        // pattern below it could no longer be found. The slash in the search keeps home
        // "/Users/ann" from matching the start of "/Users/anna/x".
        out = replaceAll(out, home + "/", "~/");
        if (out == home) return "~";
    }
    out = usersPathRegex().replace(out, [](const IcuRegex::Match&) { return std::string("/Users/<redacted-user>"); });
    out = volumesPathRegex().replace(out, [](const IcuRegex::Match&) { return std::string("/Volumes/<redacted-volume>"); });
    return out;
}

// Gives the real path for the map, or nothing when it cannot be told: a relative path, "~/"
// without a known home, or a path in which a user or volume name has already been replaced.
std::optional<std::string> DiagnosticRedactionSession::expandedOriginalPath(const std::string& path) const {
    if (startsWith(path, "~/")) {
        if (homeDirectory_.empty()) return std::nullopt;
        return homeDirectory_ + (endsWith(homeDirectory_, "/") ? "" : "/") + path.substr(2);
    }
    if (startsWith(path, "/") && path.find("/Users/<redacted-user>") == std::string::npos &&
        path.find("/Volumes/<redacted-volume>") == std::string::npos)
        return path;
    return std::nullopt;
}

void DiagnosticRedactionSession::recordPathMapping(const std::string& redactedPath, const std::string& originalPath) {
    std::lock_guard lock(lock_);
    // Once the map is full, a new redacted path is dropped without notice, while one already
    // listed can still gain originals.
    if (redactedToOriginalPath_.size() >= maxPaths && !redactedToOriginalPath_.count(redactedPath)) return;
    auto& originals = redactedToOriginalPath_[redactedPath];
    // A path redacted to a placeholder may stand for many originals; past a
    // few dozen the list says no more than "ambiguous" already does.
    if (originals.size() < maxOriginalsPerPath) originals.insert(originalPath);
}

bool DiagnosticRedactionSession::isAccountSegment(const std::string& segment,
                                                  const std::optional<std::string>& previousSegment) {
    // Holds in whatever folder the name lies. At least three characters must follow the five of
    // "wxid_": "wxid_ab" has 7 and is refused, "wxid_abc" has 8 and passes.
    if (startsWith(ascii_case::lowercased(segment), "wxid_") && segment.size() > 7) return true;
    if (!previousSegment) return false;
    if (*previousSegment == "xwechat_files" && !standardContainerDirs().count(segment)) return true;
    if (!accountContainerParentSegments().count(*previousSegment)) return false;
    return hex32Regex().matchWhole(segment) || digitsAccountRegex().matchWhole(segment);
}

// A lenient test that relies on its caller having checked the position. Apart from bundle
// identifiers it refuses hidden names, account-like digits and names over 64 bytes; the limit
// counts UTF-8 bytes, so Chinese names reach it after about 21 characters.
bool DiagnosticRedactionSession::looksLikeAppFolderName(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    if (looksLikeBundleIdentifier(name)) return true;
    if (digitsAccountRegex().matchWhole(name) || hex32Regex().matchWhole(name)) return false;
    return name.size() <= 64;
}

// Expects one path and nothing else, so callers cut off surrounding words first. With home
// "/Users/ann", "/Users/ann/Documents/plan.txt" becomes "~/Documents/plan.txt", the walk keeps
// "Documents" and replaces the file name, and the map links the result to the original path.
std::string DiagnosticRedactionSession::redactStructuredPath(const std::string& value) {
    std::string t = trimBlanksAndTabs(value);
    if (t.empty()) return value;
    // Full file names keep names, never a password in one.
    if (mode_ == DiagnosticRedactionMode::fullPaths) return redactSecrets(applyBasePathRedaction(value));
    if (t == "~" || t == "/" || t == "(none)" || t == "nil") return value;
    // Taken before the lines below shorten the text and strip its lead, after which the full path
    // could no longer be rebuilt.
    auto original = expandedOriginalPath(t);
    if (!homeDirectory_.empty()) {
        std::string h = endsWith(homeDirectory_, "/") ? homeDirectory_ : homeDirectory_ + "/";
        if (t == homeDirectory_) return "~";
        if (startsWith(t, h)) t = "~/" + t.substr(h.size());
    }
    // A value with neither lead is a relative path or a bare name. The rules tied to "/" or "~/"
    // then stay off, so a lone "Documents" becomes a token.
    std::string lead;
    if (startsWith(t, "~/")) lead = "~/";
    else if (startsWith(t, "/")) lead = "/";
    t = t.substr(lead.size());
    bool trailingSlash = endsWith(t, "/");
    std::vector<std::string> segments = pathSegments(t);
    // Reached when nothing but slashes was left, so "//" comes back as "/".
    if (segments.empty()) return lead == "~/" ? "~/" : lead == "/" ? "/" : value;

    SegmentWalk walk(*this, lead, segments);
    std::vector<std::string> out = walk.run();

    std::string result = lead;
    for (size_t i = 0; i < out.size(); ++i) result += (i ? "/" : "") + out[i];
    if (trailingSlash) result += "/";
    // An unchanged path needs no way back and is not recorded, nor is one whose original is
    // unknown.
    if (walk.changed() && original) recordPathMapping(result, *original);
    return result;
}

// Head and trailer joined always give the input back; each step moves text from the end of the
// head to the front of the trailer. The trailer is returned as it stands, and callers redact the
// head alone.
std::pair<std::string, std::string> DiagnosticRedactionSession::splitTrailingCommandOrSentence(const std::string& text) {
    std::string head = text, trailer;
    if (auto m = commandFlagSplitRegex().findFirst(head)) {
        trailer = head.substr(m->begin);
        head = head.substr(0, m->begin);
    }
    if (auto pos = head.find(" ["); pos != std::string::npos) {
        trailer = head.substr(pos) + trailer;
        head = head.substr(0, pos);
    }
    if (auto pos = head.find(" ("); pos != std::string::npos) {
        std::string rest = head.substr(pos);
        // A bracket after a blank may belong to a name: "Report (1).pdf" stays whole, while "/x/a
        // (errno 13)" is cut before the bracket because of "errno".
        if (rest.find('=') != std::string::npos || rest.find("PID") != std::string::npos ||
            rest.find("errno") != std::string::npos || rest.find("MB") != std::string::npos) {
            trailer = rest + trailer;
            head = head.substr(0, pos);
        }
    }
    static const std::string punctuation[] = {"。", "！", "？", "：", " ", "\t"};
    // Repeats until no mark is left at the end, since several may follow each other; each round
    // moves one, so "a。 " loses the blank and then the full stop.
    for (bool moved = true; moved && !head.empty();) {
        moved = false;
        for (const auto& p : punctuation)
            if (endsWith(head, p)) {
                trailer = p + trailer;
                head.resize(head.size() - p.size());
                moved = true;
                break;
            }
    }
    // Runs on what the earlier cuts left. From "/x/a.txt 失败 (errno 13)" the bracket goes first,
    // then " 失败", and the trailer ends up as " 失败 (errno 13)".
    if (auto words = trailingChineseWordsStart(head)) {
        trailer = head.substr(*words) + trailer;
        head.resize(*words);
    }
    return {head, trailer};
}

// Leans towards yes: a slash, a leading "~" or a dot inside the text is enough, and so is a text
// under 256 bytes without "…", because a folder name has no mark to know it by.
bool DiagnosticRedactionSession::looksLikePathOrFileName(const std::string& text) {
    if (text.find('/') != std::string::npos || startsWith(text, "~")) return true;
    if (text.find('.') != std::string::npos && !endsWith(text, "…") && !endsWith(text, ".")) return true;
    if (text.size() >= 256) return false;
    return text.find("…") == std::string::npos;
}

std::string DiagnosticRedactionSession::redactInlinePaths(const std::string& text) {
    std::string out = absolutePathInTextRegex().replace(text, [&](const IcuRegex::Match& m) {
        std::string result;
        for (const auto& [path, between] : pathsInRun(m.text())) {
            auto [head, trailer] = splitTrailingCommandOrSentence(path);
            result += redactStructuredPath(head) + trailer + between;
        }
        return result;
    });
    // Catches a home folder that lies outside the roots the pattern knows, such as one below /opt.
    if (!homeDirectory_.empty()) {
        std::string home = homeDirectory_;
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        out = replaceAll(out, home + "/", "~/");
    }
    return out;
}

std::string DiagnosticRedactionSession::redactPathForURLOrJSON(const std::string& path) {
    return mode_ == DiagnosticRedactionMode::fullPaths ? redactSecrets(applyBasePathRedaction(path))
                                                       : redactStructuredPath(path);
}

std::string DiagnosticRedactionSession::redactFileURLs(const std::string& text) {
    return fileURLRegex().replace(text, [&](const IcuRegex::Match& m) {
        std::string path = m.text().substr(7);
        // Names are compared in decoded form: "My%20Notes" must be seen as "My Notes" to match a
        // rule or get the same token as in plain text. A path that cannot be decoded is used as
        // written, and the result is not encoded again.
        path = percent_encoding::decoded(path).value_or(path);
        return "file://" + redactPathForURLOrJSON(path);
    });
}

std::string DiagnosticRedactionSession::redactEscapedJSONPaths(const std::string& text) {
    if (text.find("\\/") == std::string::npos) return text;
    return escapedJSONPathRegex().replace(text, [&](const IcuRegex::Match& m) {
        // The path rules split at plain slashes, so the escapes are taken off here and put back on
        // the redacted head below.
        std::string u = replaceAll(m.text(), "\\/", "/");
        std::string tail;
        if (auto pos = u.find(": "); pos != std::string::npos) {
            tail = u.substr(pos);
            u = u.substr(0, pos);
        }
        auto [head, trailer] = splitTrailingCommandOrSentence(u);
        return replaceAll(redactPathForURLOrJSON(head), "/", "\\/") + trailer + tail;
    });
}

std::string DiagnosticRedactionSession::redactKnownErrorTrailingPaths(const std::string& text) {
    std::vector<std::string> lines;
    // A text of n line breaks gives n + 1 lines, the last perhaps empty, so joining them again
    // restores each break, including one at the end.
    for (size_t start = 0;;) {
        auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (auto m = errorTrailingPathRegex().matchWhole(line)) {
            std::string label = m->group(1);
            std::string valueText = m->group(2);
            size_t b = valueText.find_first_not_of(" \t\r\n");
            size_t e = valueText.find_last_not_of(" \t\r\n");
            std::string v = b == std::string::npos ? std::string() : valueText.substr(b, e - b + 1);
            // What remains is a relative path or bare name behind a known label, as in "Path:
            // report.docx", where the label stays and the name becomes a token. Values that
            // already hold a token, or begin with "/" or "~/", are not touched here.
            if (!v.empty() && v.find("<item_") == std::string::npos && v.find("<account_") == std::string::npos &&
                !startsWith(v, "~/") && !startsWith(v, "/") && looksLikePathOrFileName(v))
                line = label + redactStructuredPath(v);
        }
        out += (i ? "\n" : "") + line;
    }
    return out;
}

std::string DiagnosticRedactionSession::redactPlistVolumeEntries(const std::string& text) {
    return plistVolumeEntryRegex().replace(text, [&](const IcuRegex::Match& m) {
        // Group 1 runs from the key to the opening string tag and group 4 is the closing tag; both
        // are written back, so the plist keeps its structure and just the value changes.
        std::string key = m.group(2), value = m.group(3), replacement;
        if (key == "VolumeName") {
            replacement = "<redacted-volume>";
        } else if (value.empty() || systemAPFSVolumeNames().count(value)) {
            replacement = value;
        } else if (startsWith(value, "Moorwick-")) {
            // Replaces single pieces of the name rather than all of it, so the volume can still be
            // recognised as one of the program's own.
            replacement = mode_ == DiagnosticRedactionMode::redactedPaths ? redactAPFSVolumeNames(value) : value;
        } else {
            replacement = "<redacted-volume>";
        }
        return m.group(1) + replacement + m.group(4);
    });
}

// In "Moorwick-docker-Budget-a1b2c3" the last piece is set aside as a suffix, "docker" is a listed
// word and stays, and "Budget" becomes a token; the parts are then joined again with dashes.
std::string DiagnosticRedactionSession::redactAPFSVolumeNames(const std::string& text) {
    return apfsVolumeNameRegex().replace(text, [&](const IcuRegex::Match& m) {
        std::string rest = m.group(1);
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
            auto dash = rest.find('-', start);
            parts.push_back(rest.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
            if (dash == std::string::npos) break;
            start = dash + 1;
        }
        // A single piece after the prefix, as in "Moorwick-helper", is left alone.
        if (parts.size() < 2) return m.text();
        std::string suffix;
        const std::string& last = parts.back();
        // The cast matters: isxdigit is undefined for negative values, which the bytes of UTF-8
        // text can be where char is signed.
        if (last.size() == 6 && std::all_of(last.begin(), last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
            // The suffix must be built before the piece is removed, because "last" refers to the
            // element that pop_back destroys.
            suffix = "-" + last;
            parts.pop_back();
        }
        bool replaced = false;
        for (auto& part : parts) {
            // A listed word or bundle identifier loses its exemption when it holds a secret, as in
            // keep() for path segments.
            if ((safeVolumeSlugTokens().count(part) || looksLikeBundleIdentifier(part)) && !holdsSecret(part)) continue;
            part = formatItemSegment(part, allocateToken(part, "item"));
            replaced = true;
        }
        if (!replaced) return m.text();
        std::string out = "Moorwick-";
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? "-" : "") + parts[i];
        return out + suffix;
    });
}

}  // namespace moorwick
