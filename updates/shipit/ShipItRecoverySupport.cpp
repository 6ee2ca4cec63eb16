/*
 * Turns failed system calls and unusable files into the errors the takeover throws, and answers
 * its questions about paths. The parent, name and extension helpers standardize their path first,
 * while the prefix and suffix tests compare plain bytes. Nothing here keeps state, but the two
 * errno readers depend on being called directly after the failed call.
 */
#include "updates/shipit/ShipItRecoverySupport.hpp"

#include "core/signing/SignatureSnapshot.hpp"
#include "platform/codesigning/CodeSigningStatus.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick::shipit_support {

Error corruptFile() { return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "文件已损坏或格式不正确，无法读取。"); }
Error readUnknown() { return Error(error_domain::cocoa, cocoa_code::fileReadUnknown, "读取文件时发生未知错误。"); }
Error writeUnknown() { return Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, "写入文件时发生未知错误。"); }
Error invalidFileName() { return Error(error_domain::cocoa, 514, "文件名无效。"); }
Error fileExists() { return Error(error_domain::cocoa, cocoa_code::fileWriteFileExists, "同名项目已存在。"); }
Error fileTooLarge() { return Error(error_domain::cocoa, 263, "文件过大，无法读取。"); }
Error runtimeMismatch() { return Error(error_domain::cocoa, 3586, "无法在此环境中运行该可执行文件。"); }

Error osStatus(int status) { return Error(osStatusDomain, status, codesigning::statusMessage(status)); }

namespace {

// The values the platform's POSIX error codes know (the classic range).
bool knownErrno(int e) { return e > 0 && e <= 106; }

}  // namespace

Error posixAt(const std::string& path) {
    // Copied before anything else runs, since later calls may overwrite errno. A value of 2 is
    // kept, while 200 is outside the known range and becomes EIO.
    int e = errno;
    return posixError(knownErrno(e) ? e : EIO, path);
}

Error posixErrno() {
    int e = errno;
    return posixError(knownErrno(e) ? e : EIO);
}

std::string standardized(const std::string& path) { return volume_facts::standardizedPath(path); }
std::string parentOf(const std::string& path) { return path_components::parent(standardized(path)); }
std::string nameOf(const std::string& path) { return path_components::lastComponent(standardized(path)); }
std::string extensionOf(const std::string& path) { return path_components::pathExtension(standardized(path)); }

bool hasPrefix(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool hasSuffix(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix. For "a.json" and ".json" the comparison starts at index 1.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool present(const std::string& path) { return SignatureSnapshot::entryExists(path); }

bool exists(const std::string& path) {
    struct stat st {};
    // Every failure reads as absent, a denied permission included, whereas present throws in that
    // case.
    return ::stat(path.c_str(), &st) == 0;
}

DataPathIdentity capture(const std::string& path) { return DataPathIdentity::capture(path); }

bool stillIs(const DataPathIdentity& recorded, const std::string& path) {
    return recorded.matchesFilesystemObject(capture(path));
}

SignatureAppVersion versionOf(const std::string& bundle) { return SignatureAppVersion::read(bundle); }

void renameExclusive(const std::string& from, const std::string& to) {
    // AT_FDCWD matters only for relative paths, which start at the working directory. The error
    // carries no path, unlike one from posixAt.
    if (fs_calls::renameExclusive(AT_FDCWD, from, AT_FDCWD, to) != 0) throw posixErrno();
}

void exchange(const std::string& first, const std::string& second) {
    if (fs_calls::exchange(AT_FDCWD, first, AT_FDCWD, second) != 0) throw posixErrno();
}

}  // namespace moorwick::shipit_support
