// What every image operation shares: the tool runs and their failures, the
// numbered identity checks and the rules for a new image's name and size.
#include "platform/portable/TextKey.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/portable/UnicodeText.hpp"
#include "platform/portable/Whitespace.hpp"

#include <unicode/utf8.h>

namespace moorwick {
namespace {

// Shown when a failed tool printed nothing usable and for a failed identity check; the variant
// below adds the tool's last line.
constexpr const char* incomplete = textKey("映像操作未完成，已有文件会保留。");
constexpr const char* incompleteWithLine = textKey("映像操作未完成，已有文件会保留。\n\n%@");
constexpr const char* invalidNameOrSize = textKey("请输入有效的磁盘名称和 1–65536 GiB 的最大容量。");

// The range 0x0A to 0x0D takes in line feed, vertical tab, form feed and carriage return; the
// others are the Unicode next line, line and paragraph separators.
bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

AppLibraryImageService::AppLibraryImageService(std::shared_ptr<ShellCommandRunning> runner,
                                               std::function<std::optional<std::string>(const std::string&)> mountedUUID,
                                               std::optional<AppLibraryImageFileAccess> files)
    : runner(runner ? std::move(runner) : std::make_shared<ProcessCommandRunner>(captureLimit)),
      mountedUUID(std::move(mountedUUID)),
      files(files ? std::move(*files) : AppLibraryImageFileAccess()) {}

void AppLibraryImageService::validate(const std::string& name, int64_t capacityGiB) {
    // The limit counts UTF-8 bytes, not characters: 33 Chinese characters of three bytes each (99)
    // pass, 34 (102) do not.
    bool valid = !name.empty() && unicode_text::trimmedWhitespace(name) == name && name != "." && name != ".." &&
                 name.size() <= 100;
    int32_t i = 0;
    const auto length = static_cast<int32_t>(name.size());
    while (valid && i < length) {
        UChar32 c;
        // U8_NEXT moves i past the whole sequence, so the loop has no increment of its own, and it
        // sets c negative for malformed UTF-8, which the next test rejects.
        U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), i, length, c);
        if (c < 0 || c == '/' || c == ':' || c == 0 || isLineBreak(c)) valid = false;
    }
    if (!valid || capacityGiB < 1 || capacityGiB > 65536) throw Failure(invalidNameOrSize);
}

std::string AppLibraryImageService::command(const std::string& executable, const std::vector<std::string>& arguments,
                                            double timeout, bool readOnly) const {
    ShellCommandResult result;
    try {
        result = runner->run(executable, arguments, timeout);
    } catch (const ShellCommandUnconfirmedTermination&) {
        // The type must survive here: mount() leaves the image attached when it sees it, because
        // the tool may still be working.
        if (!readOnly) throw;
        if (TaskContext::isTaskCancelled()) throw CancellationError();
        throw cocoaFileError(cocoa_code::fileReadUnknown);
    }
    // The runner can also report a process still running in its result instead of throwing; a
    // state-changing command turns that into the same exception.
    if (result.runningProcess) {
        if (readOnly) throw cocoaFileError(cocoa_code::fileReadUnknown);
        throw ShellCommandUnconfirmedTermination(*result.runningProcess);
    }
    // Cut output counts as a failure even with status 0, since callers would otherwise read an
    // incomplete answer as a complete one.
    if (result.status == 0 && !result.timedOut && !result.outputWasTruncated) return result.standardOutput;
    const std::string out = result.stdoutText(), err = result.stderrText();
    AppLogger::shared().logContext("应用库映像命令失败",
                                   {{"executable", executable},
                                    {"status", std::to_string(result.status)},
                                    {"timeout", result.timedOut ? "true" : "false"},
                                    {"output", unicode_text::trimmedWhitespace(out + "\n" + err)}},
                                   LogLevel::error);
    // Standard error is preferred; standard output is consulted only when the former has no
    // non-empty line. From "a\nb\n" the person sees "b", limited to its last 2000 characters.
    auto found = whitespace::nonEmptyLines(err);
    if (found.empty()) found = whitespace::nonEmptyLines(out);
    if (found.empty()) throw Failure(incomplete);
    throw Failure(incompleteWithLine, {unicode_text::lastCharacters(found.back(), 2000)});
}

// Returns the Failure instead of throwing it, so call sites write the throw themselves. The number
// reaches only the log; the person gets the general text.
AppLibraryImageService::Failure AppLibraryImageService::identityFailure(unsigned line) {
    AppLogger::shared().logContext("应用库映像核对失败", {{"check_line", std::to_string(line)}}, LogLevel::error);
    return Failure(incomplete);
}

}  // namespace moorwick
