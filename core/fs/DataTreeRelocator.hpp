#pragma once
// Moves one folder tree (or one regular file) to another name on the same
// volume with a single exclusive rename, refusing when the source, its folder
// or the destination's folder is not what it was when the move began. A move
// happens as one rename of the whole tree or not at all.
#include <optional>
#include <string>
#include <sys/stat.h>

namespace moorwick {

class DataTreeRelocator {
public:
    // Throws a POSIX error: EINVAL (not a folder or file), EXDEV (another
    // volume), EPERM (immutable or append-only), ESTALE (something was
    // replaced meanwhile), EEXIST (destination taken), or a system call's error.
    // The move is on storage when it returns: the moved item and both
    // folders are flushed. A move killed while a folder was opened for the
    // rename is mended by the next move with the same arguments (or by
    // restoreInterruptedMode), wherever the folder then is.
    static void move(const std::string& source, const std::string& destination);

    // Puts back the mode of a folder that an interrupted move from `source`
    // to `destination` had opened for its rename, at whichever of the two
    // places it is. Returns whether anything was put back.
    static bool restoreInterruptedMode(const std::string& source, const std::string& destination);

private:
    struct Move;
    static void requireParent(const std::string& path, const struct stat& expected);
    static void restoreMode(mode_t mode, int descriptor);
    // While a move has a folder opened for its rename, the folder's own mode
    // is kept in an attribute of the folder it leaves (which the rename needs
    // to be writable anyway; the opened folder itself may not take one while
    // it is read-only), named after the folder's inode.
    static std::string markName(ino_t inode);
    static void markMode(int sourceParent, ino_t inode, mode_t mode);
    static void clearMark(int sourceParent, ino_t inode);
    // Restores the marked mode of the open folder `descriptor` (inode
    // `inode`), if the source folder holds a mark for it; returns the mode.
    static std::optional<mode_t> restoreMarkedMode(int sourceParent, ino_t inode, int descriptor);
};

}  // namespace moorwick
