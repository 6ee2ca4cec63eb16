#pragma once
// A folder or file that a scan or a size walk could not read completely: a
// permission denial of the privacy system, a vanished entry, or the locked-down
// empty mount point of a data volume whose automatic mounting the user paused
// (which is expected and no damage). An issue is data, never thrown.
#include "platform/portable/Error.hpp"

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class DataDirReadIssue {
public:
    // Whether a folder is itself the root of a mounted volume.
    using MountPointTest = std::function<bool(const std::string& path)>;

    // `pausedMountDirectories` holds standardized paths; `isMountPoint`
    // absent: the mount table is asked (defaultIsMountPoint).
    DataDirReadIssue(const std::string& url, const Error& error, const std::set<std::string>& pausedMountDirectories,
                     const MountPointTest& isMountPoint = {});
    // Anything thrown that is no Error counts as one error with its own text.
    DataDirReadIssue(const std::string& url, const std::exception& error,
                     const std::set<std::string>& pausedMountDirectories, const MountPointTest& isMountPoint = {});
    // The fields as they are (for stored issues and tests).
    DataDirReadIssue(std::string url, bool isPermissionDenied, std::string errorDescription, bool isExpectedMountPause);

    // Standardized path of what was not readable.
    const std::string& url() const { return url_; }
    // Some error of the chain is a permission denial.
    bool isPermissionDenied() const { return isPermissionDenied_; }
    // One line per error of the chain, outermost first: "text (domain:code)".
    const std::string& errorDescription() const { return errorDescription_; }
    // The failure is the expected effect of a paused automatic mount.
    bool isExpectedMountPause() const { return isExpectedMountPause_; }

    bool operator==(const DataDirReadIssue&) const = default;

    // An entry that disappeared while it was read (no such file, at any level
    // of the chain).
    static bool isMissingFile(const Error& error);
    // The mount table's answer: the folder is where a mounted file system's root lies.
    static bool defaultIsMountPoint(const std::string& path);
    // The error and the errors it wraps, outermost first, at most eight.
    static std::vector<const Error*> errorChain(const Error& error);

private:
    std::string url_;
    bool isPermissionDenied_ = false;
    std::string errorDescription_;
    bool isExpectedMountPause_ = false;
};

}  // namespace moorwick
