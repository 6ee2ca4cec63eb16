#pragma once
// The one writer every store of the program writes through (settings,
// journals and records, log summaries, redaction maps, presence files, the
// exported diagnostics archive), and the forcing of a folder to the device.
//
// A write goes to a temporary file in the target's own folder (so the rename
// that replaces the target is one step on one volume); the file is forced to
// the device before the rename and the folder after it. After a crash or a
// power cut at any moment the path holds the complete old or the complete
// new content, never a torn or empty file, and once `write` returns the new
// content survives a power cut.
//
// A temporary file is locked for as long as its writer lives. A writer that
// dies before its rename leaves its temporary file behind; the next write in
// the same folder removes it (never one whose writer still lives).
//
// Every step works on open descriptors and re-checks afterwards that the path
// still names the object it worked on: a path that was moved, replaced or
// redirected meanwhile is an error, never silently accepted.
#include "platform/files/DurableFileIOError.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace moorwick {

class DurableFile {
public:
    // Prefix of the temporary file beside every durably written file.
    static constexpr const char* temporaryPrefix = ".moorwick-write-";

    // Replaces the file at `path`; returns once both the data and the folder
    // entry are on the device. The new file has exactly the permission bits
    // `mode` (owner-only unless a caller needs otherwise).
    static void write(const std::string& bytes, const std::string& path, unsigned mode = 0600);
    // The same for content too large to hold whole: `produce` hands it to
    // the sink piece by piece, in order, into the temporary file; the
    // replacement is as crash-safe as write's. An exception from `produce`
    // leaves the path as it was.
    using Sink = std::function<void(std::string_view bytes)>;
    static void writeStreamed(const std::string& path, const std::function<void(const Sink&)>& produce,
                              unsigned mode = 0600);

    // Forces one folder's entries to the device. With `resolvingAlias` the path
    // may be a symbolic link to the folder, which is followed and verified.
    static void syncDirectory(const std::string& path, bool resolvingAlias = false);

    // Called with the name of each step of `write` as it is reached (the same
    // names as its fault points); lets tests interfere at an exact moment.
    static void setStepObserver(std::function<void(const std::string& step)> observer);

    // Forces an open file or folder to the device (fsync, then the full flush
    // of the storage's cache).
    static void forceDescriptor(int fd, const std::string& path);
    // The path still names the object open at `fd` (device, inode and type).
    static void requireNamedObject(const std::string& path, int fd);

private:
    static void requireDirectoryAlias(const std::string& alias, const struct stat& recorded,
                                      const std::string& resolved, int fd);
};

}  // namespace moorwick
