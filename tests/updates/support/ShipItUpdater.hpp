#pragma once
// A ShipIt-style updater for the takeover tests: the application's side
// (Squirrel) stages a downloaded update in "<Caches>/<id>.ShipIt/update.X/",
// writes the request "ShipItState.plist" (JSON despite its name) and
// ShipIt's two preference values; ShipIt's side then tries to install the
// update at the requested target and, for an application moved to another
// volume, fails the way ShipIt does: its one-step exchange of the two
// bundles cannot cross volumes, so it logs the install request, the
// installation error and its quitting, and leaves everything staged.
// Used in process by the tests and by the sample ShipIt program.
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace moorwick::test::shipit_updater {

struct Staged {
    std::string folder;  // <Caches>/<id>.ShipIt
    std::string state;   // ShipItState.plist
    std::string log;     // ShipIt_stderr.log
    std::string update;  // update.X/<name>.app
};

inline std::string folderFor(const std::string& caches, const std::string& identifier) {
    return caches + "/" + identifier + ".ShipIt";
}

// "yyyy-MM-dd HH:mm:ss.SSS ShipIt[pid:tid] " in local time, as ShipIt heads its lines.
inline std::string lineHead() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char head[96];
    std::snprintf(head, sizeof head, "%s.%03d ShipIt[%d:%ld] ", stamp, static_cast<int>(millis), ::getpid(),
                  static_cast<long>(::syscall(SYS_gettid)));
    return head;
}

inline void appendLog(const std::string& log, const std::string& text) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << lineHead() << text << "\n";
}

// The request's URLs as ShipIt writes them: folder URLs end in a slash.
inline std::string folderURL(const std::string& path) { return file_url_text::fromPath(path) + "/"; }

inline std::string requestJSON(const std::string& update, const std::string& target, const std::string& identifier,
                               bool launch) {
    return "{\"updateBundleURL\":\"" + folderURL(update) + "\",\"targetBundleURL\":\"" + folderURL(target) +
           "\",\"bundleIdentifier\":\"" + identifier + "\",\"launchAfterInstallation\":" + (launch ? "true" : "false") +
           "}";
}

// The installer's ownership record: a keyed archive whose objects name the target.
inline plist::Value ownershipRecord(const std::string& target) {
    plist::Dictionary archive{{"$archiver", plist::Value("NSKeyedArchiver")},
                              {"$version", plist::Value(int64_t{100000})},
                              {"$objects", plist::Value(plist::Array{plist::Value("$null"), plist::Value(folderURL(target))})},
                              {"$top", plist::Value(plist::Dictionary{{"root", plist::Value(int64_t{1})}})}};
    std::string bytes = plist::Value(archive).serialize(plist::Format::binary);
    return plist::Value(plist::Data(bytes.begin(), bytes.end()));
}

inline void writePreferences(const std::string& identifier, const std::string& target, int64_t attempts) {
    auto preferences = ApplicationPreferences::currentHost(identifier + ".ShipIt");
    preferences.setValue("SQRLInstallerOwnedBundle", ownershipRecord(target));
    preferences.setValue("SQRLShipItInstallationAttempts", plist::Value(attempts));
}

// Squirrel's side: the download copied into a fresh "update.X" folder and
// the request written after it, so that ShipIt never sees a request whose
// bundle is still arriving.
inline Staged stage(const std::string& caches, const std::string& identifier, const std::string& target,
                    const std::string& download, bool launch) {
    Staged s;
    s.folder = folderFor(caches, identifier);
    s.state = s.folder + "/ShipItState.plist";
    s.log = s.folder + "/ShipIt_stderr.log";
    const std::string updateFolder = s.folder + "/update." + uuid_text::random().substr(0, 8);
    std::filesystem::create_directories(updateFolder);
    s.update = updateFolder + "/" + path_components::lastComponent(target);
    std::filesystem::copy(download, s.update,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    std::ofstream(s.state, std::ios::binary | std::ios::trunc) << requestJSON(s.update, target, identifier, launch);
    writePreferences(identifier, target, 0);
    return s;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ShipIt's side: one install attempt of the request in `state`. The update
// is exchanged with the target in one step, as ShipIt replaces a bundle;
// returns the errno of the attempt (0 when it installed).
inline int install(const std::string& state, const std::string& update, const std::string& target,
                   const std::string& identifier) {
    const std::string log = path_components::parent(state) + "/ShipIt_stderr.log";
    appendLog(log, "Detected this as an install request");
    appendLog(log, "Beginning installation");
    appendLog(log, "Installing file://" + update + "/ over " + folderURL(target));
    int error = 0;
    if (fs_calls::exchange(AT_FDCWD, update, AT_FDCWD, target) != 0) error = errno;
    if (error != 0) {
        appendLog(log, "Installation error: Error Domain=NSPOSIXErrorDomain Code=" + std::to_string(error) + " \"" +
                           std::strerror(error) + "\" UserInfo={NSFilePath=" + target + "}");
        auto preferences = ApplicationPreferences::currentHost(identifier + ".ShipIt");
        auto attempts = preferences.copyValue("SQRLShipItInstallationAttempts");
        preferences.setValue("SQRLShipItInstallationAttempts",
                             plist::Value((attempts && attempts->integerValue() ? *attempts->integerValue() : 0) + 1));
    }
    appendLog(log, "ShipIt quitting");
    return error;
}

}  // namespace moorwick::test::shipit_updater
