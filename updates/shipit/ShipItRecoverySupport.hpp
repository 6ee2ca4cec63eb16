#pragma once
// What the parts of the takeover share: the bare platform errors its steps
// fail with, and the path questions every step asks (is something there,
// which object is it, is it still the recorded one).
#include "core/signing/SignatureRecords.hpp"
#include "platform/portable/Error.hpp"
#include "records/DataPathIdentity.hpp"

#include <string>

namespace moorwick::shipit_support {

inline constexpr const char* osStatusDomain = "NSOSStatusErrorDomain";

// The platform's file errors, without user info.
Error corruptFile();       // 259: read corrupt file
Error readUnknown();       // 256
Error writeUnknown();      // 512
Error invalidFileName();   // 514
Error fileExists();        // 516
Error fileTooLarge();      // 263
Error runtimeMismatch();   // 3586: the updater probe gave no usable answer
Error osStatus(int status);
// The POSIX error of the current errno for a path; EIO for a value the
// platform's POSIX codes do not know.
Error posixAt(const std::string& path);
Error posixErrno();

std::string standardized(const std::string& path);
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);
std::string extensionOf(const std::string& path);
// Standardized, with every link on the way that exists resolved.
std::string resolved(const std::string& path);
bool hasPrefix(const std::string& text, const std::string& prefix);
bool hasSuffix(const std::string& text, const std::string& suffix);

// lstat: a final link counts as present. Throws the POSIX error of any
// failure but "not there".
bool present(const std::string& path);
// stat, following links: the file manager's existence test.
bool exists(const std::string& path);
DataPathIdentity capture(const std::string& path);
// A fresh capture of the path is the recorded object.
bool stillIs(const DataPathIdentity& recorded, const std::string& path);
SignatureAppVersion versionOf(const std::string& bundle);

// One-step moves; each throws posixErrno() on failure.
void renameExclusive(const std::string& from, const std::string& to);
void exchange(const std::string& first, const std::string& second);

}  // namespace moorwick::shipit_support
