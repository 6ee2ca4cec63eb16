/*
 * Copies one regular file or symbolic link, chosen by the source's own type without following a
 * link, and refuses any other kind with ENOTSUP. A regular file is copied between two open
 * descriptors, so its data and metadata reach the same file even if a path is renamed meanwhile.
 * The metadata steps have a fixed order: attributes, owner, mode, access control list, and the
 * times last.
 */
#include "core/copier/FileItemCopy.hpp"

#include "core/fs/FileDataCopyStream.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "platform/metadata/AccessControlList.hpp"
#include "platform/portable/Error.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick::file_item_copy {
namespace {

// Each value is read in two calls, first for its length and then for its bytes, and written with
// the length the second call returned, so a value that shrank in between gets no padding. An
// attribute that cannot be read is skipped, while one that cannot be written fails the copy.
void copyAttributes(int source, int destination, const std::string& destinationPath) {
    for (const auto& name : xattr::fnames(source)) {
        ssize_t size = xattr::fget(source, name, nullptr, 0);
        if (size < 0) continue;  // vanished since it was listed
        std::vector<char> value(static_cast<size_t>(size));
        size = xattr::fget(source, name, value.data(), value.size());
        if (size < 0) continue;
        if (xattr::fset(destination, name, value.data(), static_cast<size_t>(size)) != 0)
            throw lastPosixError(destinationPath);
    }
}

void copyOwnership(int destination, const struct stat& st) {
    // Only an administrator may give a file away; anyone may keep a group they belong to.
    if (::fchown(destination, st.st_uid, st.st_gid) != 0) {
        // The result is ignored: if the group is refused too, the copy keeps the ownership it was
        // created with and still succeeds.
        [[maybe_unused]] int ignored = ::fchown(destination, static_cast<uid_t>(-1), st.st_gid);
    }
}

void copyRegularFile(const std::string& source, const std::string& destination) {
    UniqueFd in(files::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) throw lastPosixError(source);
    struct stat st {};
    if (files::fstat(in.fd, &st) != 0) throw lastPosixError(source);
    // This open stands before the try block, so an EEXIST failure never reaches the unlink that
    // would remove somebody else's file. Mode 0600 keeps the contents private until fchmod sets
    // the final mode.
    UniqueFd out(files::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) throw lastPosixError(destination);
    try {
        auto stream = FileDataCopyStream::make(in.fd, out.fd, st.st_size, destination);
        stream.copyData([] { MigrationExecution::checkpoint(); });
        stream.finish();
        copyAttributes(in.fd, out.fd, destination);
        copyOwnership(out.fd, st);
        // After the owner: changing the owner clears set-id bits.
        if (files::fchmod(out.fd, st.st_mode & 07777) != 0) throw lastPosixError(destination);
        // Exactly the source's list: one the new file inherited from its
        // folder's default list is replaced too (by none when the source has none).
        std::optional<std::string> acl;
        if (acl::fread(in.fd, acl) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) throw lastPosixError(source);
        // A destination without list support is tolerated only when there is no list to write;
        // losing a list the source has fails the copy.
        if (acl::fwrite(out.fd, acl) != 0 && (acl || (errno != ENOTSUP && errno != EOPNOTSUPP)))
            throw lastPosixError(destination);
        // The status was taken before the data was read, so the access time is the one from before
        // this copy.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out.fd, times) != 0) throw lastPosixError(destination);
    } catch (...) {
        files::unlink(destination.c_str());  // ours: created with O_EXCL above
        throw;
    }
}

void copyLink(const std::string& source, const std::string& destination) {
    struct stat st {};
    if (files::lstat(source.c_str(), &st) != 0) throw lastPosixError(source);
    // A link's size is the length of its target. Where it is reported as 0, PATH_MAX is used
    // instead. The extra byte is for the terminator, which readlink does not write: an 11-byte
    // target gets a 12-byte buffer.
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(source.c_str(), target.data(), target.size() - 1);
    if (n < 0) throw lastPosixError(source);
    target[static_cast<size_t>(n)] = '\0';
    if (::symlink(target.data(), destination.c_str()) != 0) throw lastPosixError(destination);
    if (::lchown(destination.c_str(), st.st_uid, st.st_gid) != 0) {
        [[maybe_unused]] int ignored = ::lchown(destination.c_str(), static_cast<uid_t>(-1), st.st_gid);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

void copyItem(const std::string& source, const std::string& destination) {
    struct stat st {};
    if (files::lstat(source.c_str(), &st) != 0) throw lastPosixError(source);
    if (S_ISREG(st.st_mode)) return copyRegularFile(source, destination);
    if (S_ISLNK(st.st_mode)) return copyLink(source, destination);
    throw posixError(ENOTSUP, source);
}

}  // namespace moorwick::file_item_copy
