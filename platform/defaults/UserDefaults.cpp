#include "platform/defaults/UserDefaults.hpp"

#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/portable/PathComponents.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

namespace moorwick {
namespace {

int64_t modificationNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Why the bytes of a domain file are no domain, or nothing when they are one.
std::optional<std::string> damageOf(const std::string& bytes, plist::Dictionary& values) {
    try {
        auto root = plist::Value::parse(bytes);
        if (auto dictionary = root.dictionaryValue()) {
            values = *dictionary;
            return std::nullopt;
        }
        return std::string("the root is not a dictionary");
    } catch (const Error& e) {
        return e.description();
    }
}

}  // namespace

UserDefaults::UserDefaults(std::string domainFilePath) : path_(std::move(domainFilePath)) {}

UserDefaults& UserDefaults::standard() {
    // Never destroyed: background queues (the log's among them) read settings
    // while the process exits and static objects are torn down.
    static UserDefaults* instance = new UserDefaults(user_paths::preferences() + "/" + domain + ".plist");
    return *instance;
}

std::string UserDefaults::lockFilePath() const {
    return path_components::parent(path_) + "/." + path_components::lastComponent(path_) + ".lock";
}

std::optional<plist::Dictionary> UserDefaults::cachedIfUnchanged(const Stamp& stamp) const {
    std::lock_guard lock(mutex_);
    if (cache_ && cache_->stamp == stamp) return cache_->values;
    return std::nullopt;
}

UserDefaults::Loaded UserDefaults::load(bool holdingDomainLock) const {
    for (;;) {
        auto file = store_file::openForReading(path_);
        if (!file) return {};
        struct stat st{};
        if (::fstat(file->fd, &st) != 0) throw lastPosixError(path_);
        Stamp stamp{st.st_dev, st.st_ino, st.st_size, modificationNs(st)};
        if (auto cached = cachedIfUnchanged(stamp)) return {std::move(*cached), stamp};

        Loaded loaded{{}, stamp};
        std::string bytes = store_file::readFrom(file->fd, 0, path_);
        // An empty file holds nothing to keep: it reads as an empty domain.
        if (!bytes.empty()) {
            if (auto damage = damageOf(bytes, loaded.values)) {
                setAsideDamaged(stamp, *damage, holdingDomainLock);
                continue;  // read what stands at the path now
            }
        }
        std::lock_guard lock(mutex_);
        cache_ = loaded;
        return loaded;
    }
}

void UserDefaults::setAsideDamaged(const Stamp& damaged, const std::string& reason, bool holdingDomainLock) const {
    // Under the domain's lock, so no writer replaces the file between the
    // check below and the rename.
    std::optional<store_file::ExclusiveLock> lock;
    if (!holdingDomainLock) lock.emplace(lockFilePath());
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return;  // another process set it aside already
        throw lastPosixError(path_);
    }
    // Replaced meanwhile (by a writer or another process's setting aside): the caller reads it again.
    if (!(Stamp{st.st_dev, st.st_ino, st.st_size, modificationNs(st)} == damaged)) return;
    // One copy is kept: a newer damaged file replaces an older one, since it
    // holds the more recent settings.
    std::string aside = path_ + damagedSuffix;
    if (::rename(path_.c_str(), aside.c_str()) != 0) throw lastPosixError(path_);
    Error damage("Moorwick.UserDefaults", 1, "设置文件「%@」已损坏，已另存为「%@」后重新开始", {path_, aside},
                 {{user_info_key::filePath, path_}});
    damage.withDiagnosticField("damage", reason);
    report(std::move(damage));
}

void UserDefaults::report(Error damage) const {
    DamageReporter reporter;
    {
        std::lock_guard lock(mutex_);
        if (!reporter_) {
            unreportedDamage_.push_back(std::move(damage));
            return;
        }
        reporter = reporter_;
    }
    reporter(damage);
}

void UserDefaults::setDamageReporter(DamageReporter reporter) {
    std::vector<Error> pending;
    {
        std::lock_guard lock(mutex_);
        reporter_ = reporter;
        if (reporter) pending.swap(unreportedDamage_);
    }
    for (const auto& damage : pending) reporter(damage);
}

void UserDefaults::keepInMemoryOnly() {
    std::lock_guard lock(mutex_);
    if (!memoryOnly_) memoryOnly_.emplace();
}

bool UserDefaults::isInMemoryOnly() const {
    std::lock_guard lock(mutex_);
    return memoryOnly_.has_value();
}

plist::Dictionary UserDefaults::current() const {
    {
        std::lock_guard lock(mutex_);
        if (memoryOnly_) return *memoryOnly_;
    }
    return load(false).values;
}

std::optional<plist::Value> UserDefaults::object(const std::string& key) const {
    auto values = current();
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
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
        int64_t n = 0;
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
        if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return n;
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

plist::Dictionary UserDefaults::dictionaryRepresentation() const { return current(); }

void UserDefaults::set(const std::string& key, plist::Value value) { update(key, value); }

void UserDefaults::remove(const std::string& key) { update(key, std::nullopt); }

void UserDefaults::update(const std::string& key, const std::optional<plist::Value>& value) {
    {
        std::lock_guard lock(mutex_);
        if (memoryOnly_) {
            if (value) (*memoryOnly_)[key] = *value;
            else memoryOnly_->erase(key);
            return;
        }
    }
    user_paths::createDirectories(path_components::parent(path_), 0700);
    // Read-modify-write under the domain's lock so concurrent writers merge. A
    // domain that cannot be read throws here and is never replaced.
    store_file::ExclusiveLock lock(lockFilePath());
    plist::Dictionary values = load(true).values;
    if (value) values[key] = *value;
    else values.erase(key);
    DurableFile::write(plist::Value(values).serialize(plist::Format::binary), path_);
}

}  // namespace moorwick
