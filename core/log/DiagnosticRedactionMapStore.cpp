/*
 * Keeps one JSON file per export in a private folder and searches those files to turn redacted
 * tokens and paths back into originals. Saving writes a record and then prunes the folder to the
 * retention limit; a lookup reads the folder afresh each time, so no state is cached between
 * calls. Records are ordered by export ID, descending, so newest first holds as far as the IDs
 * sort by time. A lookup tries each candidate map for an exact redacted path, then for known
 * tokens, and answers from the first map that matches.
 */
#include "core/log/DiagnosticRedactionMapStore.hpp"

#include "core/log/AppLogger.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/WorkFolderRemoval.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/files/FileSystem.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

namespace moorwick {
namespace {

// The token alone, as lookups key it: `<item_` or `<account_`, 4 to 16 lowercase hex digits, `>`.
// The object is allocated once and never freed, so it stays usable during static destruction.
const IcuRegex& bareTokenRegex() {
    static const IcuRegex& r = *new IcuRegex("<(?:item|account)_[0-9a-f]{4,16}>");
    return r;
}

// The token with what may surround it in a file name: a leading `.` or `._`, an extension of 1 to
// 10 characters, `.icloud` and a bracketed suffix. Group 1 is the bare token, so
// `._<item_12ab>.pdf` matches whole while `<item_12ab>` is what gets looked up.
const IcuRegex& renderedTokenRegex() {
    static const IcuRegex& r = *new IcuRegex(
        "(?:\\._|\\.)?(<(?:item|account)_[0-9a-f]{4,16}>)(?:\\.[A-Za-z0-9]{1,10})?(?:\\.icloud)?(?:\\[[A-Za-z0-9_=,]+\\])?");
    return r;
}

// Empty parts are dropped: `/a//b/` gives `a` and `b`, so the result no longer tells whether the
// path was absolute.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> out;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (!part.empty()) out.push_back(part);
    return out;
}

// `lastIndex` is inclusive and must be below `parts.size()`: `a`, `b`, `c` with 1 gives `/a/b`.
std::string joinAbsolute(const std::vector<std::string>& parts, size_t lastIndex) {
    std::string out;
    for (size_t i = 0; i <= lastIndex; ++i) out += "/" + parts[i];
    return out;
}

// A query that is one of the record's redacted paths, answered with every
// original stored for it.
std::optional<DiagnosticTokenLookupResult> exactPathAnswer(const DiagnosticRedactionMapRecord& record,
                                                           const std::string& query) {
    std::vector<std::string> originals;
    for (const auto& p : record.paths)
        if (p.redactedPath == query && std::find(originals.begin(), originals.end(), p.originalPath) == originals.end())
            originals.push_back(p.originalPath);
    if (originals.empty()) return std::nullopt;
    // The empty list is `matchedTokens`, which lookup fills in afterwards.
    DiagnosticTokenLookupResult result{record.exportID, record.createdAt, originals[0], {}, originals};
    if (originals.size() > 1) {
        result.restoredText = query;
        result.ambiguous = true;
    }
    return result;
}

}  // namespace

std::string DiagnosticRedactionMapRecord::toJSON() const {
    nlohmann::json j;
    j["exportID"] = exportID;
    j["createdAt"] = createdAt;
    j["tokens"] = nlohmann::json::object();
    for (const auto& [k, v] : tokens) j["tokens"][k] = v;
    j["paths"] = nlohmann::json::array();
    for (const auto& p : paths) j["paths"].push_back({{"originalPath", p.originalPath}, {"redactedPath", p.redactedPath}});
    // Bytes that are not valid UTF-8 become the replacement character instead of making dump
    // throw, so one oddly encoded file name does not keep the whole map from being saved.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: malformed text, a missing key or a value of the wrong type throws inside and
// ends as nullopt, so callers never get a half-filled record.
std::optional<DiagnosticRedactionMapRecord> DiagnosticRedactionMapRecord::fromJSON(const std::string& text) {
    try {
        auto j = nlohmann::json::parse(text);
        DiagnosticRedactionMapRecord r;
        r.exportID = j.at("exportID").get<std::string>();
        r.createdAt = j.at("createdAt").get<std::string>();
        for (auto& [k, v] : j.at("tokens").items()) r.tokens[k] = v.get<std::string>();
        // The braces fill PathEntry in declaration order, redacted path first; both are strings,
        // so a swap would compile unnoticed.
        for (auto& p : j.at("paths"))
            r.paths.push_back({p.at("redactedPath").get<std::string>(), p.at("originalPath").get<std::string>()});
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void DiagnosticRedactionMapStore::save(const DiagnosticRedactionMapRecord& record) const {
    // The ID becomes the file name: a slash would lead to another folder, and a leading dot would
    // make a file that listMapFiles skips, so it would never be listed or pruned.
    if (record.exportID.empty() || record.exportID.find('/') != std::string::npos || record.exportID[0] == '.')
        throw posixError(EINVAL, directoryPath_);
    user_paths::createDirectories(directoryPath_, 0700);
    // The maps turn tokens back into the user's names: a folder others can
    // read is tightened, and one that cannot be is not written into. Only the
    // folder itself: a link in its place is refused before the folder it
    // leads to, which the program never made, has its mode changed.
    const UniqueFd folder(files::open(directoryPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) throw lastPosixError(directoryPath_);
    if (files::fchmod(folder.fd, 0700) != 0) throw lastPosixError(directoryPath_);
    DurableFile::write(record.toJSON(), directoryPath_ + "/" + record.exportID + ".json", 0600);
    // Runs after the write, so the new record counts toward the limit.
    pruneExcessRecords();
}

// Nullopt when the folder gives no listing, an empty vector when nothing in it qualifies.
std::optional<std::vector<DiagnosticRedactionMapStore::Listed>> DiagnosticRedactionMapStore::listMapFiles() const {
    auto names = folder_names::list(directoryPath_);
    if (!names) return std::nullopt;
    std::vector<Listed> out;
    for (const auto& name : *names) {
        if (name.empty() || name[0] == '.') continue;
        // The length test comes first so that `size() - 5` cannot wrap round for a short name.
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        Listed item{name, std::nullopt};
        struct stat st{};
        if (::stat((directoryPath_ + "/" + name).c_str(), &st) == 0)
            item.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        out.push_back(std::move(item));
    }
    return out;
}

// Works from file names alone, so nothing is read or parsed and damaged maps count toward the
// limit too.
void DiagnosticRedactionMapStore::pruneExcessRecords() const {
    auto files = listMapFiles();
    if (!files || static_cast<int>(files->size()) <= maxRetainedMaps_) return;
    // Without the extension the order agrees with the sort by ID in listRecords. Whole names would
    // differ: `a.json` sorts above `a-1.json` because `.` follows `-`, while the ID `a-1` sorts
    // above `a`.
    auto stem = [](const std::string& n) { return n.substr(0, n.size() - 5); };
    std::stable_sort(files->begin(), files->end(), [&](const Listed& a, const Listed& b) {
        if (stem(a.name) != stem(b.name)) return stem(a.name) > stem(b.name);
        return a.modifiedNs.value_or(INT64_MIN) > b.modifiedNs.value_or(INT64_MIN);
    });
    // The entries past the limit are the lowest in the order: with a limit of 3 and 5 files,
    // indexes 3 and 4 go. A negative limit is taken as 0 and covers every listed map.
    for (size_t i = static_cast<size_t>(std::max(maxRetainedMaps_, 0)); i < files->size(); ++i)
        files::unlink((directoryPath_ + "/" + (*files)[i].name).c_str());
}

std::vector<DiagnosticRedactionMapRecord> DiagnosticRedactionMapStore::listRecords() const {
    auto files = listMapFiles();
    if (!files) return {};
    std::vector<std::pair<DiagnosticRedactionMapRecord, int64_t>> records;
    for (const auto& f : *files) {
        // A damaged, foreign or unreadable file (a pipe or link named like a
        // map among them) is skipped, never waited on; the log says which and why.
        const std::string path = directoryPath_ + "/" + f.name;
        auto skipped = [&](const std::string& why) {
            AppLogger::shared().logContext("跳过无法使用的脱敏映射", {{"path", path}, {"error", why}}, LogLevel::warn);
        };
        std::optional<std::string> text;
        try {
            text = store_file::read(path);
        } catch (const Error& e) {
            skipped(e.what());
            continue;
        }
        // Missing text without an exception is passed over with no log entry, unlike a thrown
        // error.
        if (!text) continue;
        if (auto r = DiagnosticRedactionMapRecord::fromJSON(*text))
            records.emplace_back(std::move(*r), f.modifiedNs.value_or(INT64_MIN));
        else
            skipped("无法解码");
    }
    // The ID inside the record decides, not the file name; files holding the same ID are ordered
    // by modification time, later first, and one without a time comes last.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        if (a.first.exportID != b.first.exportID) return a.first.exportID > b.first.exportID;
        return a.second > b.second;
    });
    std::vector<DiagnosticRedactionMapRecord> out;
    for (auto& [r, t] : records) out.push_back(std::move(r));
    return out;
}

// The removal is handed the opened descriptor rather than the path, so it acts on the folder that
// passed the link check even if the path is replaced meanwhile. A folder that cannot be opened,
// such as one not yet made, counts as nothing to clear.
void DiagnosticRedactionMapStore::clearAll() const {
    const UniqueFd folder(files::open(directoryPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) return;
    work_folder::removeContents(folder.fd);
}

// Each token once, in order of first appearance; the set serves only the duplicate test, since its
// own order is alphabetical.
std::vector<std::string> DiagnosticRedactionMapStore::extractBareTokens(const std::string& text) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& m : bareTokenRegex().findAll(text))
        if (seen.insert(m.text()).second) out.push_back(m.text());
    return out;
}

std::string DiagnosticRedactionMapStore::restoreRenderedTokens(const std::string& text,
                                                               const std::map<std::string, std::string>& tokens) {
    return renderedTokenRegex().replace(text, [&](const IcuRegex::Match& m) {
        // The whole match gives way to the original, so with `Report.pdf` stored,
        // `<item_12ab>.pdf` becomes `Report.pdf` and not `Report.pdf.pdf`. An unknown token stays
        // as written.
        auto it = tokens.find(m.group(1));
        return it == tokens.end() ? m.text() : it->second;
    });
}

// Finds the original folder a token stands for within one recorded path and returns that path cut
// off there. A token in the last place gives nullopt, as the full path is then the answer and
// resolvedPaths adds it anyway.
std::optional<std::string> DiagnosticRedactionMapStore::prefixEndingAtToken(
    const std::string& token, const std::string& originalSegment, const DiagnosticRedactionMapRecord::PathEntry& entry) {
    if (entry.originalPath.empty() || entry.originalPath[0] != '/') return std::nullopt;
    auto O = splitPath(entry.originalPath);
    std::string redacted = entry.redactedPath;
    if (redacted.rfind("~/", 0) == 0) redacted = redacted.substr(2);
    auto R = splitPath(redacted);
    if (O.empty() || R.empty()) return std::nullopt;
    // The paths are aligned from their ends, because `~` replaces several leading parts.
    // `/Users/me/Work/a.txt` has 4 parts and `~/<item_12ab>/a.txt` leaves 2, so d is 2, redacted
    // part 0 meets original part 2, `Work`, and the result is `/Users/me/Work`.
    long d = static_cast<long>(O.size()) - static_cast<long>(R.size());
    if (d >= 0) {
        for (size_t j = 0; j < R.size(); ++j) {
            if (R[j].find(token) == std::string::npos) continue;
            size_t t = j + static_cast<size_t>(d);
            if (t + 1 < O.size() && O[t] == originalSegment) return joinAbsolute(O, t);
        }
    }
    // Fallback when no aligned position agrees with the segment: the first original part equal to
    // it decides, even if that is the last part and gives nullopt.
    for (size_t i = 0; i < O.size(); ++i) {
        if (O[i] != originalSegment) continue;
        if (i + 1 < O.size()) return joinAbsolute(O, i);
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

using MatchedToken = DiagnosticTokenLookupResult::MatchedToken;

std::string trimmedQuery(const std::string& query) {
    auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t b = 0, e = query.size();
    while (b < e && isSpace(static_cast<unsigned char>(query[b]))) ++b;
    while (e > b && isSpace(static_cast<unsigned char>(query[e - 1]))) --e;
    return query.substr(b, e - b);
}

// The maps to search, in order: the preferred export's alone when it is
// there, otherwise every map, newest first.
std::vector<const DiagnosticRedactionMapRecord*> mapsToSearch(const std::vector<DiagnosticRedactionMapRecord>& records,
                                                              const std::optional<std::string>& preferredExportID) {
    // These pointers refer into `records`, which must outlive them and not be changed meanwhile.
    std::vector<const DiagnosticRedactionMapRecord*> candidates;
    if (preferredExportID) {
        for (const auto& r : records)
            if (r.exportID == *preferredExportID) {
                candidates.push_back(&r);
                break;
            }
    }
    if (candidates.empty())
        for (const auto& r : records) candidates.push_back(&r);
    return candidates;
}

std::vector<MatchedToken> tokensKnownTo(const DiagnosticRedactionMapRecord& record, const std::vector<std::string>& bare) {
    std::vector<MatchedToken> matched;
    for (const auto& t : bare)
        if (auto it = record.tokens.find(t); it != record.tokens.end()) matched.push_back({t, it->second});
    return matched;
}

// The original paths the query can stand for: the restored text itself when
// it is a complete path, the folder a lone token names, then every recorded
// path holding all the matched tokens.
std::vector<std::string> resolvedPaths(const DiagnosticRedactionMapRecord& record, const std::vector<MatchedToken>& matched,
                                       const std::string& query, const std::string& restored,
                                       const std::string& homeDirectory) {
    std::vector<const DiagnosticRedactionMapRecord::PathEntry*> entries;
    for (const auto& p : record.paths) {
        bool all = true;
        // With no matched token every entry would qualify; lookup calls this only after at least
        // one match.
        for (const auto& m : matched) all = all && p.redactedPath.find(m.token) != std::string::npos;
        if (all) entries.push_back(&p);
    }
    std::vector<std::string> resolved;
    auto add = [&](const std::string& s) {
        if (std::find(resolved.begin(), resolved.end(), s) == resolved.end()) resolved.push_back(s);
    };
    // Only a lone token without a slash can name a folder. Folders are added before the full
    // paths, so they rank ahead of them.
    if (matched.size() == 1 && query.find('/') == std::string::npos)
        for (const auto* p : entries)
            if (auto prefix = DiagnosticRedactionMapStore::prefixEndingAtToken(matched[0].token, matched[0].originalValue, *p))
                add(*prefix);
    for (const auto* p : entries) add(p->originalPath);

    std::string expanded = restored;
    if (restored.rfind("~/", 0) == 0 && !homeDirectory.empty())
        expanded = homeDirectory + (homeDirectory.back() == '/' ? "" : "/") + restored.substr(2);
    // Only an absolute path with no placeholder left and no line break counts as complete. It goes
    // to the front as the most direct reading of the query, unless it is already listed and keeps
    // its place.
    if (!expanded.empty() && expanded[0] == '/' && expanded.find("<redacted-") == std::string::npos &&
        expanded.find("<item_") == std::string::npos && expanded.find("<account_") == std::string::npos &&
        expanded.find('\n') == std::string::npos &&
        std::find(resolved.begin(), resolved.end(), expanded) == resolved.end())
        resolved.insert(resolved.begin(), expanded);
    return resolved;
}

}  // namespace

std::optional<DiagnosticTokenLookupResult> DiagnosticRedactionMapStore::lookup(
    const std::string& query, const std::optional<std::string>& preferredExportID, const std::string& homeDirectory) const {
    std::string q = trimmedQuery(query);
    if (q.empty()) return std::nullopt;
    auto records = listRecords();
    if (records.empty()) return std::nullopt;

    auto bare = extractBareTokens(q);
    const DiagnosticRedactionMapRecord* chosen = nullptr;
    std::vector<MatchedToken> matched;
    // Within one map an exact path beats tokens, but a token match in an earlier map ends the
    // search before later maps are tried for an exact path.
    for (const auto* r : mapsToSearch(records, preferredExportID)) {
        if (auto exact = exactPathAnswer(*r, q)) {
            exact->matchedTokens = tokensKnownTo(*r, bare);
            return exact;
        }
        matched = tokensKnownTo(*r, bare);
        if (!matched.empty()) {
            chosen = r;
            break;
        }
    }
    if (!chosen) return std::nullopt;

    std::string restored = restoreRenderedTokens(q, chosen->tokens);
    return DiagnosticTokenLookupResult{chosen->exportID, chosen->createdAt, restored, matched,
                                       resolvedPaths(*chosen, matched, q, restored, homeDirectory)};
}

}  // namespace moorwick
