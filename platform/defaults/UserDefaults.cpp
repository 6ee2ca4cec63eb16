#include "platform/defaults/UserDefaults.hpp"

#include "platform/portable/Error.hpp"
#include "platform/system/UserPaths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace moorwick {
namespace {

std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

plist::Dictionary parseDomain(const std::string& bytes) {
    if (bytes.empty()) return {};
    try {
        auto value = plist::Value::parse(bytes);
        if (auto d = value.dictionaryValue()) return *d;
    } catch (const Error&) {
        // A damaged domain file reads as empty rather than stopping the program;
        // the next write replaces it.
    }
    return {};
}

class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw lastPosixError(path);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int err = errno;
                ::close(fd_);
                throw posixError(err, path);
            }
        }
    }
    ~FileLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

private:
    int fd_ = -1;
};

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) s.push_back(hex[rng() & 15]);
    return s;
}

}  // namespace

UserDefaults::UserDefaults(std::string domainFilePath) : path_(std::move(domainFilePath)) {}

UserDefaults& UserDefaults::standard() {
    // Never destroyed: background queues (the log's among them) read settings
    // while the process exits and static objects are torn down.
    static UserDefaults* instance = new UserDefaults(user_paths::preferences() + "/" + domain + ".plist");
    return *instance;
}

void UserDefaults::refreshIfChanged() const {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) {
        cache_.clear();
        stamp_ = {};
        return;
    }
    int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (st.st_ino == stamp_.inode && st.st_size == stamp_.size && mtimeNs == stamp_.mtimeNs) return;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cache_.clear();
        stamp_ = {};
        return;
    }
    // Stamp from the descriptor we read, so a file replaced meanwhile is seen next time.
    ::fstat(fd, &st);
    cache_ = parseDomain(readAll(fd));
    ::close(fd);
    stamp_ = {st.st_ino, st.st_size,
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<plist::Value> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    refreshIfChanged();
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->stringValue()) return std::nullopt;
    return *v->stringValue();
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto i = v->integerValue()) return i;
    if (auto s = v->stringValue()) {
        // Strings that hold a whole number read as that number, as the platform's defaults do.
        try {
            size_t used = 0;
            long long n = std::stoll(*s, &used);
            if (used == s->size()) return n;
        } catch (...) {
        }
    }
    if (auto b = v->boolValue()) return *b ? 1 : 0;
    return std::nullopt;
}

std::optional<double> UserDefaults::real(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    return v->realValue();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto b = v->boolValue()) return b;
    if (auto i = v->integerValue()) return *i != 0;
    if (auto s = v->stringValue()) {
        if (*s == "YES" || *s == "true" || *s == "1") return true;
        if (*s == "NO" || *s == "false" || *s == "0") return false;
    }
    return std::nullopt;
}

plist::Dictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    refreshIfChanged();
    return cache_;
}

void UserDefaults::set(const std::string& key, plist::Value value) { update(key, value); }

void UserDefaults::remove(const std::string& key) { update(key, std::nullopt); }

void UserDefaults::update(const std::string& key, const std::optional<plist::Value>& value) {
    std::lock_guard lock(mutex_);
    auto slash = path_.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    user_paths::createDirectories(folder, 0700);
    // Read-modify-write under the domain's lock so concurrent writers merge.
    FileLock fileLock(folder + "/." + name + ".lock");

    plist::Dictionary current;
    if (int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        current = parseDomain(readAll(fd));
        ::close(fd);
    }
    if (value) current[key] = *value;
    else current.erase(key);

    std::string bytes = plist::Value(current).serialize(plist::Format::binary);
    // Same folder as the target so that the rename replaces it in one step.
    std::string temp = folder + "/.moorwick-write-" + randomSuffix();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw lastPosixError(temp);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw posixError(err, path_);
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw posixError(err, path_);
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw posixError(err, path_);
    }
    stamp_ = {};  // force the next read to take the new file
}

}  // namespace moorwick
