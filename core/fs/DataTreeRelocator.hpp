#pragma once
// Moves one folder tree (or one regular file) to another name on the same
// volume with a single exclusive rename, refusing when the source, its folder
// or the destination's folder is not what it was when the move began. A move
// happens as one rename of the whole tree or not at all.
#include <string>
#include <sys/stat.h>

namespace moorwick {

class DataTreeRelocator {
public:
    // Throws a POSIX error: EINVAL (not a folder or file), EXDEV (another
    // volume), EPERM (immutable or append-only), ESTALE (something was
    // replaced meanwhile), EEXIST (destination taken), or a system call's error.
    static void move(const std::string& source, const std::string& destination);

private:
    static void requireParent(const std::string& path, const struct stat& expected);
    static void restoreMode(mode_t mode, int descriptor);
};

}  // namespace moorwick
