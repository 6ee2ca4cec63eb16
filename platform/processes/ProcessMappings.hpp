#pragma once
// The files a process has mapped into its memory shared and writable: a
// store through such a mapping reaches the file with no descriptor open for
// writing, so a process holding one writes the file as surely as one holding
// it open for writing. A shared mapping that is read-only now but may be
// made writable (its file was opened for writing) counts the same. Private
// mappings (a program's libraries) and mappings of files opened read-only
// never write their files.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace moorwick::process_mappings {

// One mapping as its first line in a mapping table tells it: "range perms
// offset major:minor inode path", the path after the blanks that align it.
struct Mapping {
    std::string permissions;
    dev_t device = 0;
    ino_t inode = 0;
    // As the table writes it, the mark the system adds to the name of a
    // file removed since (" (deleted)") included: a file may have that very
    // name, so only the file itself can say it was removed.
    std::string path;  // empty for memory of no file
};

// The mapping a table's line starts; nothing for any other line (the
// detailed table's "Name: value" lines).
std::optional<Mapping> mappingLine(const std::string& line);

// The paths of the files process `pid` maps shared and writable, as the
// system names them; none for a process that has ended. Nothing when its
// mappings cannot be read.
std::optional<std::vector<std::string>> sharedWritableFiles(int32_t pid);

// The same files by the device and inode the table gives for each.
std::optional<std::vector<std::pair<dev_t, ino_t>>> sharedWritableObjects(int32_t pid);

// The same, read from the text of a process's detailed mapping table: for
// each mapping a line of range, permissions, offset, device, inode and path,
// then lines of "Name: value", among them "VmFlags:" with the mapping's
// flags ("sh" shared, "mw" may be written). A table without the flags is
// judged by the permissions alone.
std::vector<std::string> sharedWritableFilesIn(const std::string& table);
std::vector<Mapping> sharedWritableMappingsIn(const std::string& table);

}  // namespace moorwick::process_mappings
