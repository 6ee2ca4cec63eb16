/*
 * Builds one bounded text from a log's archive and current file, and filters application-scan
 * entries out of a text. The combined read takes the log lock before it asks for the sizes and
 * keeps it until the text is built, so sizes and bytes belong to the same pair of files. The byte
 * budget goes to the current file first and what is left to the archive, while the output puts the
 * archive first, ahead of the newer lines.
 */
#include "core/diagnostics/ShareSafeLogCopies.hpp"

#include "core/log/LogLock.hpp"

#include "platform/portable/IcuRegex.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <algorithm>

namespace moorwick {
namespace {

bool isFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const IcuRegex& linePrefixRegex() {
    // Matches one or more bracketed groups with the blanks after them: in "[a] [b] text" the match
    // ends just before "text". The object is never destroyed, so it stays usable while the program
    // exits.
    static const IcuRegex& r = *new IcuRegex(R"(^(?:\[[^\]\r\n]*\][ \t]*)+)");
    return r;
}

// Invalid bytes become U+FFFD, as the platform's repairing decoder does.
std::string repairedUTF8(const std::string& bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(bytes).toUTF8String(out);
    return out;
}

}  // namespace

std::string ShareSafeLogCopies::readTailUTF8String(const std::string& path, int64_t maxBytes, bool snapToLineStart) {
    // Only the log file itself is read: a link standing at its path (which the
    // writer refuses as well) must not bring another file into the package.
    std::string bytes;
    try {
        auto file = store_file::openForReading(path);
        if (!file) return {};
        struct stat st{};
        if (::fstat(file->fd, &st) != 0 || st.st_size <= 0) return {};
        // The offset stops at zero, so a file shorter than maxBytes is read whole; 1000 bytes with
        // a limit of 300 are read from offset 700.
        bytes = store_file::readFrom(file->fd, std::max<int64_t>(st.st_size - maxBytes, 0), path);
    } catch (const Error&) {
        return {};  // an unreadable log contributes nothing to the package
    }
    if (bytes.empty()) return {};
    if (snapToLineStart) {
        auto nl = bytes.find('\n');
        // Everything through the first newline goes, as the cut may fall inside a line. Without a
        // newline, or with one only at the very end, the text stays, since dropping it would leave
        // nothing.
        if (nl != std::string::npos && nl + 1 < bytes.size()) bytes.erase(0, nl + 1);
    }
    return repairedUTF8(bytes);
}

std::optional<ShareSafeLogCopies::CombinedLogContent> ShareSafeLogCopies::readCombinedLogContent(
    AppLogger& logger, const std::string& archivePath, const std::string& currentPath, int64_t maxBytes) {
    if (isFolder(currentPath)) return std::nullopt;
    std::optional<LogLock> lock;
    try {
        const LogFileSet set = logger.settings().fileSet();
        // The writer makes the log's folder before it locks; so does this reader.
        user_paths::createDirectories(path_components::parent(set.lockFile));
        lock.emplace(set);
    } catch (const Error& e) {
        // Without the lock another process may be rotating the files: no copy
        // rather than a torn one.
        logger.writer().reportLogWriteFailure(e);
        return std::nullopt;
    }
    int64_t a = LogWriter::fileSizeBytes(archivePath), c = LogWriter::fileSizeBytes(currentPath), total = a + c;
    if (total < 1) return std::nullopt;
    int64_t budget = std::min(maxBytes, total);
    std::string currentPart, archivePart;
    if (c >= 1 && maxBytes >= 1) {
        // With maxBytes 100, a current file of 70 bytes and an archive of 50, the current file is
        // read whole and the archive gives its last 30 bytes, trimmed to a line start because only
        // it was cut.
        int64_t n = std::min(budget, c);
        currentPart = readTailUTF8String(currentPath, n, budget < c);
        budget -= n;
    }
    if (a >= 1 && budget >= 1) archivePart = readTailUTF8String(archivePath, std::min(budget, a), budget < a);
    std::vector<std::string> parts;
    if (!archivePart.empty()) parts.push_back(archivePart);
    if (!currentPart.empty()) parts.push_back(currentPart);
    if (parts.empty()) return std::nullopt;
    std::string content = parts[0];
    // Without a newline at the seam, the archive's last line and the current file's first would
    // run together.
    if (parts.size() == 2) content += (parts[0].back() == '\n' ? "" : "\n") + parts[1];
    CombinedLogContent result{content, false};
    // The header is added outside the budget, so the result can be longer than maxBytes.
    if (maxBytes < total) {
        result.content = "[DIAG] 诊断包导出副本仅包含最近 " + LocalizedByteCountFormatter::string(maxBytes) +
                         " 日志（本地完整日志总计 " + LocalizedByteCountFormatter::string(total) +
                         "，未对本地文件作任何删减）。\n" + content;
        result.truncated = true;
    }
    return result;
}

std::string ShareSafeLogCopies::removingAppInventoryEntries(const std::string& text) {
    static const char* markers[] = {"扫描应用:", "扫描应用：", "Scanning app:"};
    std::vector<std::string> kept;
    bool insideScan = false;
    size_t start = 0;
    for (;;) {
        auto nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        std::string body;
        // A bracketed prefix begins a new entry and so ends a scan entry above it; a line without
        // one continues the entry it follows. "[x] Scanning app: A" is therefore dropped together
        // with the unprefixed lines below it.
        if (auto m = linePrefixRegex().matchPrefix(line)) {
            body = line.substr(m->end);
            insideScan = false;
        } else {
            size_t b = line.find_first_not_of(" \t");
            size_t e = line.find_last_not_of(" \t");
            body = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
        }
        bool isScan = false;
        for (const char* marker : markers) isScan = isScan || body.rfind(marker, 0) == 0;
        if (isScan) insideScan = true;
        else if (!insideScan) kept.push_back(line);
        // The piece after the last newline is handled before the loop ends, so a final newline
        // survives the join unless a scan entry was still open.
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
    return out;
}

}  // namespace moorwick
