#pragma once
// What the library image tests share: the number of the identity check the
// log last reported, read from the log as a person would.
#include "core/log/AppLogger.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace moorwick::test {

inline std::string lastLoggedCheck() {
    AppLogger::shared().drain();
    std::ifstream in(AppLogger::shared().logFileURL());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "check_line: ";
    const size_t at = log.rfind(key);
    if (at == std::string::npos) return "none";
    const size_t end = log.find_first_of("\r\n", at);
    return log.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

}  // namespace moorwick::test

#include "core/process/ProcessCommandRunner.hpp"
#include "tests/support/TempDir.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace moorwick::test {

// The inspection child as the program starts it: the built program itself.
inline AppLibraryImageFileAccess programFiles() {
    return AppLibraryImageFileAccess([](const AppLibraryImageFileAccess::Request& request) {
        ProcessCommandRunner runner(AppLibraryImageFileAccess::maximumReplyBytes);
        return AppLibraryImageFileAccess::query(request, runner, std::string(MOORWICK_PROGRAM));
    });
}

// Runs the real tools and remembers every command line.
class RecordingRunner : public ShellCommandRunning {
public:
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        note(executable, arguments);
        return real_.run(executable, arguments, timeout);
    }
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override {
        note(executable, arguments);
        return real_.run(executable, arguments, standardInput, timeout);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Whether a command line began with these words.
    bool ran(const std::string& start) const {
        for (const auto& line : lines())
            if (line.rfind(start, 0) == 0) return true;
        return false;
    }

private:
    void note(const std::string& executable, const std::vector<std::string>& arguments) {
        std::string line = executable;
        for (const auto& a : arguments) line += " " + a;
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    ProcessCommandRunner real_{AppLibraryImageService::captureLimit};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The service as the program builds it, with its tool runs recorded.
inline AppLibraryImageService worldService(const std::shared_ptr<RecordingRunner>& runner) {
    return AppLibraryImageService(runner, {}, programFiles());
}

// How many images the disk image tool lists as attached.
inline int attachedImageCount() {
    ProcessCommandRunner runner;
    const auto result = runner.run("/usr/bin/hdiutil", {"info", "-plist"}, 30);
    const auto parsed = plist::Value::parse(result.standardOutput);
    const auto* images = parsed.find("images");
    return images && images->arrayValue() ? static_cast<int>(images->arrayValue()->size()) : -1;
}

}  // namespace moorwick::test
