#include "platform/files/SizeWalk.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick::size_walk {
namespace {

// A folder is entered through its parent's descriptor and never through a
// link; a pipe could not block the open, but O_DIRECTORY refuses it anyway.
constexpr int folderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr size_t listingBufferSize = 64 * 1024;

// One open folder of the walk's current path.
struct Frame {
    int fd = -1;
    int level = 0;
    size_t pathLength = 0;
    dev_t device = 0;
    ino_t inode = 0;
    // The folders it holds, NUL-terminated one after the other: they are
    // entered once its listing is read, so a listing never stays open (and
    // needs no buffer of its own) while the walk is deeper down.
    std::string subfolders;
    size_t nextSubfolder = 0;
};

class Walk {
public:
    Walk(std::string_view root, Visitor& visitor) : visitor_(visitor), path_(root), buffer_(listingBufferSize) {}

    ~Walk() {
        for (int i = 0; i < depth_; ++i) ::close(frames_[i].fd);
    }

    void run() {
        if (!visitor_.proceed()) return;
        if (!enterRoot()) return;
        while (depth_ > 0) {
            Frame& frame = frames_[depth_ - 1];
            if (frame.nextSubfolder < frame.subfolders.size()) {
                const char* name = frame.subfolders.c_str() + frame.nextSubfolder;
                frame.nextSubfolder += std::strlen(name) + 1;
                if (!visitor_.proceed()) return;
                setChildPath(frame, name);
                if (!enterChild(frame, name)) return;
                continue;
            }
            if (!visitor_.proceed()) return;
            path_.resize(frame.pathLength);
            Entry done = statusEntry(Kind::folderDone, frame.level, frame.device);
            int fd = frame.fd;
            --depth_;
            ::close(fd);
            visitor_.visit(done);
        }
    }

private:
    Entry entry(Kind kind, int level, int error = 0) const {
        Entry e;
        e.kind = kind;
        e.level = level;
        e.path = path_;
        e.error = error;
        return e;
    }

    Entry statusEntry(Kind kind, int level, dev_t device, int64_t size = 0) const {
        Entry e = entry(kind, level);
        e.hasStatus = true;
        e.device = static_cast<uint64_t>(device);
        e.size = size;
        return e;
    }

    void setChildPath(const Frame& parent, const char* name) {
        path_.resize(parent.pathLength);
        if (path_.empty() || path_.back() != '/') path_.push_back('/');
        path_.append(name);
    }

    // What a status says the object is, for an object that is not entered.
    void visitStatus(const struct stat& st, int level) {
        if (S_ISREG(st.st_mode)) visitor_.visit(statusEntry(Kind::file, level, st.st_dev, st.st_size));
        else if (S_ISLNK(st.st_mode)) visitor_.visit(statusEntry(Kind::link, level, st.st_dev));
        else visitor_.visit(statusEntry(Kind::other, level, st.st_dev));
    }

    // A folder that was seen but could not be opened: its visit, then why.
    void visitUnopenedFolder(const struct stat& st, int level, int error) {
        if (visitor_.visit(statusEntry(Kind::folder, level, st.st_dev)) && st.st_dev == rootDevice_)
            visitor_.visit(entry(Kind::unreadableFolder, level, error));
        else
            visitor_.visit(statusEntry(Kind::folderDone, level, st.st_dev));
    }

    bool enterRoot() {
        int fd = ::open(path_.c_str(), folderOpenFlags);
        if (fd < 0) {
            int openError = errno;
            struct stat st{};
            if (::fstatat(AT_FDCWD, path_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                visitor_.visit(entry(Kind::noStatus, 0, errno));
            } else if (S_ISDIR(st.st_mode)) {
                rootDevice_ = st.st_dev;
                visitUnopenedFolder(st, 0, openError);
            } else {
                visitStatus(st, 0);
            }
            return false;
        }
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            int error = errno;
            ::close(fd);
            visitor_.visit(entry(Kind::noStatus, 0, error));
            return false;
        }
        rootDevice_ = st.st_dev;
        if (!visitor_.visit(statusEntry(Kind::folder, 0, st.st_dev))) {
            ::close(fd);
            visitor_.visit(statusEntry(Kind::folderDone, 0, st.st_dev));
            return false;
        }
        return push(fd, 0, st);
    }

    bool enterChild(const Frame& parent, const char* name) {
        const int level = parent.level + 1;
        int fd = ::openat(parent.fd, name, folderOpenFlags);
        if (fd < 0) {
            int openError = errno;
            struct stat st{};
            // Gone, replaced by a file or a link since the listing, or not
            // enterable: what the object is now decides.
            if (::fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                visitor_.visit(entry(Kind::noStatus, level, errno));
            else if (S_ISDIR(st.st_mode))
                visitUnopenedFolder(st, level, openError);
            else
                visitStatus(st, level);
            return true;
        }
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            int error = errno;
            ::close(fd);
            visitor_.visit(entry(Kind::noStatus, level, error));
            return true;
        }
        // A folder mounted (bound) inside itself would never end.
        for (int i = 0; i < depth_; ++i) {
            if (frames_[i].device == st.st_dev && frames_[i].inode == st.st_ino) {
                ::close(fd);
                visitor_.visit(entry(Kind::cycle, level));
                return true;
            }
        }
        bool enter = visitor_.visit(statusEntry(Kind::folder, level, st.st_dev));
        // Another volume's root is seen, never entered.
        if (!enter || st.st_dev != rootDevice_) {
            ::close(fd);
            visitor_.visit(statusEntry(Kind::folderDone, level, st.st_dev));
            return true;
        }
        if (level > maximumDepth) {
            ::close(fd);
            visitor_.visit(entry(Kind::unreadableFolder, level, ENAMETOOLONG));
            return true;
        }
        return push(fd, level, st);
    }

    // Makes the open folder the innermost of the path and reads its listing:
    // its other objects are visited now, its folders kept to be entered.
    bool push(int fd, int level, const struct stat& st) {
        if (static_cast<size_t>(depth_) == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.fd = fd;
        frame.level = level;
        frame.pathLength = path_.size();
        frame.device = st.st_dev;
        frame.inode = st.st_ino;
        frame.subfolders.clear();
        frame.nextSubfolder = 0;
        return list(frame);
    }

    bool list(Frame& frame) {
        for (;;) {
            ssize_t n = ::getdents64(frame.fd, buffer_.data(), buffer_.size());
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EINTR) continue;
                // The listing broke off: what was read counts, the folder is
                // reported as not read completely.
                int error = errno;
                if (!visitor_.proceed()) return false;
                path_.resize(frame.pathLength);
                visitor_.visit(entry(Kind::error, frame.level + 1, error));
                return true;
            }
            for (ssize_t offset = 0; offset < n;) {
                const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.data() + offset);
                offset += record->d_reclen;
                const char* name = record->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                if (!visitListed(frame, name, record->d_type)) return false;
            }
        }
    }

    bool visitListed(Frame& frame, const char* name, unsigned char type) {
        if (type == DT_DIR) {
            frame.subfolders.append(name);
            frame.subfolders.push_back('\0');
            return true;
        }
        if (!visitor_.proceed()) return false;
        const int level = frame.level + 1;
        setChildPath(frame, name);
        if (type == DT_LNK) {
            visitor_.visit(entry(Kind::link, level));
            return true;
        }
        if (type != DT_REG && type != DT_UNKNOWN) {
            visitor_.visit(entry(Kind::other, level));
            return true;
        }
        struct stat st{};
        if (::fstatat(frame.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            visitor_.visit(entry(Kind::noStatus, level, errno));
        } else if (S_ISDIR(st.st_mode)) {
            frame.subfolders.append(name);
            frame.subfolders.push_back('\0');
        } else {
            visitStatus(st, level);
        }
        return true;
    }

    Visitor& visitor_;
    std::string path_;
    std::vector<char> buffer_;
    // Kept across folders so that a walk allocates per depth, not per folder;
    // a deque, so that a frame stays where it is while deeper ones are added.
    std::deque<Frame> frames_;
    int depth_ = 0;
    dev_t rootDevice_ = 0;
};

}  // namespace

void walk(const std::string_view root, Visitor& visitor) {
    Walk(root, visitor).run();
}

}  // namespace moorwick::size_walk
