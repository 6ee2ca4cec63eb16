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
#include <sys/types.h>
#include <vector>

namespace moorwick::process_mappings {

// One mapping as its first line in a mapping table tells it: "range perms
// offset major:minor inode path", the path after the blanks that align it.
struct Mapping {
    std::string permissions;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;  // empty for memory of no file
    // The file was removed since it was mapped; `path` is its last name.
    bool removed = false;
};

// The mapping a table's line starts; nothing for any other line (the
// detailed table's "Name: value" lines).
std::optional<Mapping> mappingLine(const std::string& line);

// The paths of the files process `pid` maps shared and writable, as the
// system names them (a file removed since keeps its last name); none for a
// process that has ended. Nothing when its mappings cannot be read.
std::optional<std::vector<std::string>> sharedWritableFiles(int32_t pid);

// The same, read from the text of a process's detailed mapping table: for
// each mapping a line of range, permissions, offset, device, inode and path,
// then lines of "Name: value", among them "VmFlags:" with the mapping's
// flags ("sh" shared, "mw" may be written). A table without the flags is
// judged by the permissions alone.
std::vector<std::string> sharedWritableFilesIn(const std::string& table);

}  // namespace moorwick::process_mappings
