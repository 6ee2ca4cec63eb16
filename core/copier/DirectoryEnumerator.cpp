#include "core/copier/DirectoryEnumerator.hpp"

#include <cerrno>

namespace moorwick {

std::unique_ptr<DirectoryEnumerator> DirectoryEnumerator::open(const std::string& root) {
    DIR* stream = ::opendir(root.c_str());
    if (!stream) return nullptr;
    std::unique_ptr<DirectoryEnumerator> e(new DirectoryEnumerator());
    e->stack_.push_back({stream, root, ""});
    return e;
}

DirectoryEnumerator::~DirectoryEnumerator() {
    for (auto& level : stack_) ::closedir(level.stream);
}

bool DirectoryEnumerator::descend() {
    Entry folder = *pendingFolder_;
    pendingFolder_.reset();
    DIR* stream = ::opendir(folder.path.c_str());
    if (!stream) {
        error_ = lastPosixError(folder.path);
        return false;
    }
    stack_.push_back({stream, folder.path, folder.relativePath});
    return true;
}

std::optional<DirectoryEnumerator::Entry> DirectoryEnumerator::next() {
    if (error_) return std::nullopt;
    if (pendingFolder_) {
        bool wanted = descendPending_;
        descendPending_ = false;
        if (wanted && !descend()) return std::nullopt;
        pendingFolder_.reset();
    }
    while (!stack_.empty()) {
        Level& level = stack_.back();
        errno = 0;
        dirent* d = ::readdir(level.stream);
        if (!d) {
            if (errno != 0) {
                error_ = lastPosixError(level.path);
                return std::nullopt;
            }
            ::closedir(level.stream);
            stack_.pop_back();
            continue;
        }
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        Entry entry;
        entry.name = name;
        entry.path = level.path + (level.path.empty() || level.path.back() == '/' ? "" : "/") + name;
        entry.relativePath = level.relative.empty() ? name : level.relative + "/" + name;
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) == 0) entry.status = st;
        if (entry.status && S_ISDIR(st.st_mode)) {
            pendingFolder_ = entry;
            descendPending_ = true;
        }
        return entry;
    }
    return std::nullopt;
}

}  // namespace moorwick
