#pragma once
// How deep the walks over a user's tree go, one folder inside the other.
#include <cstddef>

namespace moorwick::folder_depth {

// The most folders a walk over a tree enters, one inside the other, the
// root being the first. Each is a frame of the walk on the walking thread's
// stack and an open file: a deeper folder is refused (or, by a walk that only
// counts, left out) before that stack or the process's files run out. No
// program keeps its files so deep: a path through so many folders is twice
// as long as a Mac opens.
inline constexpr size_t deepestFolderLevel = 1024;

// Counts one more folder the walk is in, for as long as the walk is in it.
class Descent {
public:
    explicit Descent(size_t& foldersOpen) : foldersOpen_(++foldersOpen) {}
    ~Descent() { --foldersOpen_; }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;

private:
    size_t& foldersOpen_;
};

}  // namespace moorwick::folder_depth
