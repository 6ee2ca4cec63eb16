#pragma once
// A depth-first walk over a folder that returns every entry below it once,
// each folder before its contents, with the entry's status (links are
// returned as links and never followed) and its path relative to the root.
// The first error (a folder that cannot be read) stops the walk and is kept.
#include "platform/portable/Error.hpp"

#include <dirent.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace moorwick {

class DirectoryEnumerator {
public:
    struct Entry {
        std::string path;          // full path
        std::string relativePath;  // below the root
        std::string name;
        std::optional<struct stat> status;  // absent when the entry could not be examined
    };

    // nullptr with errno set when the root cannot be opened.
    static std::unique_ptr<DirectoryEnumerator> open(const std::string& root);
    ~DirectoryEnumerator();
    DirectoryEnumerator(const DirectoryEnumerator&) = delete;
    DirectoryEnumerator& operator=(const DirectoryEnumerator&) = delete;

    std::optional<Entry> next();
    // Do not descend into the folder returned last.
    void skipDescendants() { descendPending_ = false; }
    const std::optional<Error>& error() const { return error_; }

private:
    struct Level {
        DIR* stream;
        std::string path;
        std::string relative;
    };
    DirectoryEnumerator() = default;
    bool descend();

    std::vector<Level> stack_;
    std::optional<Entry> pendingFolder_;
    bool descendPending_ = false;
    std::optional<Error> error_;
};

}  // namespace moorwick
