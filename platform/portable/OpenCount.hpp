#pragma once
// Counts, while one lives, the openings of files with a given name by the
// program's readers of small files and property lists (on any thread): the
// tests of a cache ask with it whether a step read a file at all.
#include <cstddef>
#include <string>

namespace moorwick {

class OpenCount {
public:
    explicit OpenCount(std::string name);
    ~OpenCount();
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;
    size_t count() const;

    // Called by the readers with the path they open.
    static void note(const std::string& path);

private:
    std::string suffix_;  // "/" + name
    size_t count_ = 0;    // guarded by the counters' lock
};

}  // namespace moorwick
