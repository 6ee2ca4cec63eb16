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
    std::ifstream in(AppLogger::shared().logFilePath());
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
        if (beforeRun) beforeRun(line);
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }

public:
    // Called with each command line just before it runs.
    std::function<void(const std::string& line)> beforeRun;

private:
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace moorwick::test {

// Whether this machine's kernel has an SMB client to mount shares with.
inline bool kernelHasSMB() {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.find("cifs") != std::string::npos || line.find("smb3") != std::string::npos) return true;
    return false;
}

// A Samba server on the world's loopback address, run as root of the world
// (through the administrator prompt the bench approves), with one share and
// the world's user as its one account. It ends with the value.
class SambaServer {
public:
    static constexpr int port = 4450;

    SambaServer(const std::string& shareName, const std::string& password) : share_(dir_ / "share") {
        const std::string t = dir_.path();
        shell("mkdir -p '" + t + "/private' '" + t + "/lock' '" + t + "/state' '" + t + "/cache' '" + t + "/pid' '" + t +
              "/ncalrpc' '" + share_ + "' && chmod 755 '" + t + "'");
        writeFile(dir_ / "smb.conf",
                  "[global]\n  smb ports = " + std::to_string(port) +
                      "\n  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
                      "  private dir = " + t + "/private\n  lock directory = " + t + "/lock\n"
                      "  state directory = " + t + "/state\n  cache directory = " + t + "/cache\n"
                      "  pid directory = " + t + "/pid\n  ncalrpc dir = " + t + "/ncalrpc\n"
                      "  log file = " + t + "/smbd.log\n  passdb backend = tdbsam:" + t + "/private/passdb.tdb\n"
                      "  server role = standalone server\n  load printers = no\n  disable spoolss = yes\n"
                      "  server min protocol = SMB2\n"
                      "[" + shareName + "]\n  path = " + share_ + "\n  read only = no\n  valid users = tester\n");
        const std::string host = std::getenv("MOORWICK_HOST");
        ok_ = shell("printf '%s\\n%s\\n' '" + password + "' '" + password + "' | '" + host +
                    "' elevate -- /usr/bin/smbpasswd -c '" + t + "/smb.conf' -a -s tester >/dev/null") == 0 &&
              shell("'" + host + "' elevate -- /usr/sbin/smbd -D '--configfile=" + t + "/smb.conf' </dev/null >/dev/null") == 0;
        // Serving once it accepts a connection.
        for (int attempt = 0; ok_ && attempt < 100 && !accepting(); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ok_ = ok_ && accepting();
    }
    ~SambaServer() {
        const std::string host = std::getenv("MOORWICK_HOST");
        shell("'" + host + "' elevate -- /bin/sh -c 'kill $(cat \"" + dir_.path() + "/pid/smbd.pid\")' </dev/null >/dev/null 2>&1");
    }
    bool running() const { return ok_; }
    const std::string& sharedFolder() const { return share_; }

private:
    static bool accepting() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }
    TempDir dir_;
    std::string share_;
    bool ok_ = false;
};

}  // namespace moorwick::test
