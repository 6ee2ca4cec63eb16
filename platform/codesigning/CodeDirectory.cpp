#include "platform/codesigning/CodeDirectory.hpp"

#include "platform/portable/Error.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/Timestamps.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/FolderDepth.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ctime>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::codesigning {

namespace {

Error corrupt(const std::string& what) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "属性列表格式无效：%@", {what});
}

plist::Data toData(const std::string& bytes) { return plist::Data(bytes.begin(), bytes.end()); }
std::string fromData(const plist::Data& data) { return std::string(data.begin(), data.end()); }

const plist::Dictionary& requireDictionary(const plist::Value* v, const char* what) {
    if (!v || !v->isDictionary()) throw corrupt(what);
    return *v->dictionaryValue();
}

std::string requireString(const plist::Value& v, const char* key) {
    auto s = v.string(key);
    if (!s) throw corrupt(key);
    return *s;
}

bool hasExtension(const std::string& name, const std::string& ext) {
    return name.size() > ext.size() + 1 && name.compare(name.size() - ext.size() - 1, std::string::npos, "." + ext) == 0;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string joinRelative(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

// The seal's readers: one set of threads for a whole scan, fed runs of files
// by the walk. A run closes at any entry that is not a file of the folder, or
// once it holds enough files or bytes to keep a reader busy, so that large
// files spread over the readers and small ones cost one hand-over per run.
constexpr size_t kSealReaders = 4;
constexpr size_t kSealRunFiles = 64;
constexpr int64_t kSealRunBytes = 4 << 20;
// Runs handed over and not yet read, past which the walk reads one itself
// instead of listing further: each holds its folder open.
constexpr size_t kSealRunsInFlight = 4 * kSealReaders;

// A regular file of the folder being walked, listed but not read yet:
// opened by the walk already (`opened`, whose own status `listed` is), or
// still to be opened by its name and held to `listed`.
struct SealListedFile {
    std::string name;
    std::string rel;
    struct stat listed;
    UniqueFd opened;
    // The coarse clock read right before `listed` was read by name, when it
    // was (the file then left unopened).
    std::optional<timespec> clockBeforeListed;
    // The digest memory kept nothing for the listed inode as the walk
    // looked: it is not asked again for the file, which is read.
    bool memoryKeptNone = false;
    // The memory kept a digest for the listed inode as the walk looked, and
    // the scan reads no attributes: the walk did not look at the name, its
    // reader's one look does (`listed` then holds only the listed device,
    // inode and kind).
    bool lookLeftToReader = false;
};
// What reading one of them gave.
struct SealReadFile {
    SealedFile sealed;
    bool detritus = false;
};

struct SealRun {
    std::shared_ptr<UniqueFd> folder;
    std::vector<SealListedFile> files;
    bool findDetritus = true;
    // What the digest memory's remembersOn answered for the bundle's file
    // system, asked once for the scan: every file read lies on its device.
    bool fileSystemRemembered = false;
    // Filled by whoever reads the run: its files in order up to the first
    // that failed, and that failure.
    std::vector<SealReadFile> read;
    std::exception_ptr failure;
};

bool sealCarriesDetritus(int fd) {
    for (const char* name : {"com.apple.FinderInfo", "com.apple.ResourceFork"}) {
        if (xattr::fget(fd, name, nullptr, 0) >= 0) return true;
    }
    return false;
}

// A file this process hashed already and that provably has not changed
// since is not read again (see ContentDigestMemo): neither one whose digest
// is remembered with its lease, nor one whose digest is kept by its status
// since its lease was given back (the memory keeps a lease for so many files
// only, the small ones' places taken by larger ones), found under the lease
// this reading takes with that very status. `unknownAt`: a status the memory
// was just asked about and knew nothing for; when the open file shows the
// very same one it is not asked again (a digest remembered meanwhile would
// only spare this reading).
Sha256::Digest sealContentDigest(int fd, const struct stat& opened, const std::string& rel,
                                 bool fileSystemRemembered, const struct stat* unknownAt = nullptr) {
    const auto before = content_digest_memo::FileStamp::of(opened);
    const bool askedJustNow = unknownAt && content_digest_memo::sameState(content_digest_memo::FileStamp::of(*unknownAt), before);
    if (!askedJustNow)
        if (auto known = content_digest_memo::recall(before)) return *known;
    const std::pair identity{static_cast<uint64_t>(opened.st_dev), static_cast<uint64_t>(opened.st_ino)};
    content_digest_memo::Reading reading =
        content_digest_memo::Reading::begin(fd, fileSystemRemembered, identity);
    Sha256::Digest digest{};
    if (auto settled = content_digest_memo::recallSettled(reading, identity)) {
        digest = *settled;
    } else {
        Sha256 hash;
        // Left unfilled: only what read() wrote into it is hashed.
        std::array<char, 1 << 16> buffer;
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw lastPosixError(rel);
            }
            if (n == 0) break;
            hash.update(buffer.data(), static_cast<size_t>(n));
        }
        digest = hash.finish();
    }
    struct stat after {};
    if (reading.leased() && ::fstat(fd, &after) == 0)
        content_digest_memo::remember(std::move(reading), before, content_digest_memo::FileStamp::of(after), digest);
    return digest;
}

// A file whose digest the memory answers for the status its name gave
// (under the memory's own lease, or kept by that very status), read without
// opening it: what the seal takes of it, its mode and the digest, is then
// of the object both statuses by name show, when the second shows the same
// inode with the same change time as the first. Taking the name from the
// inode or giving it back, a new link, a mode, owner or attribute changed
// each move that change time, and since the first one lies before the
// clock read just before it, so would any change after it. Nothing when it
// cannot be so read (the reader then opens the file); `memoryKnewNothing`
// then tells whether the memory was asked and had nothing for that status.
std::optional<SealReadFile> sealReadUnopened(int dirFd, const SealListedFile& f, bool findDetritus,
                                             bool& memoryKnewNothing) {
    const struct stat& first = f.listed;
    if (!f.clockBeforeListed || !S_ISREG(first.st_mode) || !timestamps::earlier(first.st_ctim, *f.clockBeforeListed))
        return std::nullopt;
    const auto stamp = content_digest_memo::FileStamp::of(first);
    const std::optional<content_digest_memo::Digest> known = content_digest_memo::recallUnopened(stamp);
    if (!known) {
        memoryKnewNothing = true;
        return std::nullopt;
    }
    SealReadFile read;
    if (findDetritus) {
        for (const char* name : {"com.apple.FinderInfo", "com.apple.ResourceFork"}) {
            if (xattr::getAt(dirFd, f.name, name, nullptr, 0) >= 0) read.detritus = true;
            else if (errno != xattr::kNoAttribute) return std::nullopt;
        }
    }
    struct stat last {};
    if (::fstatat(dirFd, f.name.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0 || last.st_dev != first.st_dev ||
        last.st_ino != first.st_ino || last.st_mode != first.st_mode || last.st_nlink != first.st_nlink ||
        last.st_uid != first.st_uid || last.st_gid != first.st_gid || last.st_size != first.st_size ||
        !timestamps::sameTime(last.st_mtim, first.st_mtim) || !timestamps::sameTime(last.st_ctim, first.st_ctim))
        return std::nullopt;
    Sha256::Digest digest{};
    std::copy(known->begin(), known->end(), digest.begin());
    read.sealed = SealedFile{Sha256::toHex(digest), static_cast<uint32_t>(first.st_mode & 07777)};
    return read;
}

// The same for a check of a seal, which reads of a file only its mode and
// content: one status by name, of the listed inode on the bundle's device,
// that the digest memory answers for to the nanosecond of both times (under
// its lease, asked after that status was read, or by the very status it was
// kept for, which any change made since its clock would have moved). That
// one look is the file's state at that moment, mode and content alike, as a
// second look would be after a first. The status read is handed back in
// `looked` when it was read.
std::optional<SealReadFile> sealReadLooked(int dirFd, const SealListedFile& f, struct stat& looked, bool& wasLooked) {
    if (files::fstatat(dirFd, f.name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    wasLooked = true;
    if (!S_ISREG(looked.st_mode) || looked.st_dev != f.listed.st_dev || looked.st_ino != f.listed.st_ino)
        return std::nullopt;
    const std::optional<content_digest_memo::Digest> known =
        content_digest_memo::recallUnopened(content_digest_memo::FileStamp::of(looked));
    if (!known) return std::nullopt;
    Sha256::Digest digest{};
    std::copy(known->begin(), known->end(), digest.begin());
    SealReadFile read;
    read.sealed = SealedFile{Sha256::toHex(digest), static_cast<uint32_t>(looked.st_mode & 07777)};
    return read;
}

// The file is opened by the name it was listed under and must still be the
// object listed, a regular file: one swapped in between is refused, never
// read in its place.
SealReadFile sealReadFile(int dirFd, SealListedFile& f, bool findDetritus, bool fileSystemRemembered) {
    UniqueFd fd = std::move(f.opened);
    struct stat st = f.listed;
    bool memoryKnewNothing = false;
    // The status the memory was last asked about and knew nothing for.
    const struct stat* unknownAt = f.memoryKeptNone ? &f.listed : nullptr;
    struct stat looked {};
    if (fd.fd < 0 && f.lookLeftToReader) {
        bool wasLooked = false;
        if (auto unopened = sealReadLooked(dirFd, f, looked, wasLooked)) return std::move(*unopened);
        if (wasLooked && S_ISREG(looked.st_mode) && looked.st_dev == f.listed.st_dev &&
            looked.st_ino == f.listed.st_ino)
            unknownAt = &looked;
    } else if (fd.fd < 0) {
        if (auto unopened = sealReadUnopened(dirFd, f, findDetritus, memoryKnewNothing)) return std::move(*unopened);
        if (memoryKnewNothing) unknownAt = &f.listed;
    }
    if (fd.fd < 0) {
        fd = UniqueFd(::openat(dirFd, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.fd < 0) throw lastPosixError(f.rel);
        if (::fstat(fd.fd, &st) != 0) throw lastPosixError(f.rel);
        if (st.st_dev != f.listed.st_dev || st.st_ino != f.listed.st_ino || !S_ISREG(st.st_mode))
            throw posixError(EAGAIN, f.rel);
    }
    SealReadFile read;
    read.detritus = findDetritus && sealCarriesDetritus(fd.fd);
    read.sealed = SealedFile{Sha256::toHex(sealContentDigest(fd.fd, st, f.rel, fileSystemRemembered, unknownAt)),
                             static_cast<uint32_t>(st.st_mode & 07777)};
    return read;
}

// A folder's names in byte order, each with the inode and type its listing
// gave (a hint, proven or disproven by an open).
struct SealListedName {
    std::string name;
    ino_t inode = 0;
    unsigned char type = DT_UNKNOWN;
};

std::optional<std::vector<SealListedName>> listedNames(int folder) {
    UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (copy.fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy.fd);
    if (!dir) return std::nullopt;
    copy.fd = -1;  // the stream's now
    ::rewinddir(dir);
    std::vector<SealListedName> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back({std::move(name), entry->d_ino, entry->d_type});
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        errno = readError;
        return std::nullopt;
    }
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return names;
}

void sealReadRun(SealRun& run) {
    run.read.reserve(run.files.size());
    try {
        for (auto& f : run.files)
            run.read.push_back(sealReadFile(run.folder->fd, f, run.findDetritus, run.fileSystemRemembered));
    } catch (...) {
        run.failure = std::current_exception();
    }
    run.folder.reset();
}

// Threads start as runs wait for them, up to a fixed number, and live until
// the scan ends; a scan of a few files never starts one.
class SealReaderPool {
public:
    SealReaderPool() = default;
    SealReaderPool(const SealReaderPool&) = delete;
    SealReaderPool& operator=(const SealReaderPool&) = delete;
    ~SealReaderPool() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    void submit(std::shared_ptr<SealRun> run) {
        std::unique_lock guard(lock_);
        // Too much handed over already: the walk reads a waiting run itself,
        // or waits for one to end, before it lists on.
        readOrWaitWhile(guard, [this] { return inFlight_ >= kSealRunsInFlight; });
        ++inFlight_;
        queue_.push_back(std::move(run));
        if (idle_ == 0 && threads_.size() < kSealReaders) {
            // Without a thread more, the walk reads what waits itself.
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
            }
        } else {
            wake_.notify_one();
        }
    }

    // Every run handed over has been read.
    void drain() {
        std::unique_lock guard(lock_);
        readOrWaitWhile(guard, [this] { return inFlight_ > 0; });
    }

    // Whether a run has failed: whatever the walk finds later cannot be the
    // scan's first failure.
    bool anyFailed() const { return failed_.load(std::memory_order_relaxed); }

private:
    // While `busy` holds, the caller reads a waiting run itself, or waits
    // for one to end when all are being read.
    template <typename Busy>
    void readOrWaitWhile(std::unique_lock<std::mutex>& guard, Busy busy) {
        while (busy()) {
            if (!queue_.empty()) {
                auto own = std::move(queue_.front());
                queue_.pop_front();
                guard.unlock();
                sealReadRun(*own);
                guard.lock();
                finished(*own);
            } else {
                done_.wait(guard);
            }
        }
    }

    void finished(const SealRun& run) {
        if (run.failure) failed_.store(true, std::memory_order_relaxed);
        --inFlight_;
        done_.notify_all();
    }

    void work() {
        std::unique_lock guard(lock_);
        for (;;) {
            if (queue_.empty()) {
                if (stopping_) return;
                ++idle_;
                wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
                --idle_;
                continue;
            }
            auto run = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            sealReadRun(*run);
            guard.lock();
            finished(*run);
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<SealRun>> queue_;
    std::vector<std::thread> threads_;
    size_t inFlight_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
};

// Thrown by the walk once a run has failed: the scan's failure is known.
struct SealWalkStopped {};

struct Walk {
    dev_t device = 0;
    std::string signatureFolder;  // relative
    bool findDetritus = true;
    bool fileSystemRemembered = false;
    // The folders being walked, one inside the other: the bundle's first.
    size_t foldersOpen = 1;
    // Files a run holds open from the walk to its reading, within a small
    // share of what the process may open, as every run in flight holds its
    // own; past it a run's files are opened by their readers.
    size_t openedPerRun = std::clamp<size_t>(fs_calls::openFileLimit() / (8 * (kSealRunsInFlight + 1)), 0, kSealRunFiles);
    BundleContents out;
    SealReaderPool readers;
    // What the walk handed over and what it found itself, in walk order:
    // booked in that order once every run is read, so that the first
    // failure met is the one reported, as when files are read one by one.
    std::vector<std::variant<std::shared_ptr<SealRun>, std::string>> booked;

    bool isNested(int parentFd, const std::string& rel, const std::string& name) const {
        if (!isCodeFolderName(name)) return false;
        bool inResources = startsWith(rel, "Contents/Resources/") || startsWith(rel, "Resources/");
        if (!inResources) return true;
        // A bundle among the resources is nested code only when it is signed itself.
        struct stat st {};
        return ::fstatat(parentFd, (name + "/Contents/_CodeSignature/CodeResources").c_str(), &st,
                         AT_SYMLINK_NOFOLLOW) == 0 ||
               ::fstatat(parentFd, (name + "/_CodeSignature/CodeResources").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    void handOver(std::shared_ptr<SealRun>& run, int64_t& bytes) {
        if (!run || run->files.empty()) return;
        booked.emplace_back(run);
        readers.submit(std::move(run));
        run.reset();
        bytes = 0;
    }

    // A name its folder's listing calls a regular file is opened at once and
    // held to the listed inode by the descriptor's own status, which then
    // stands for the look by name. Anything else (another kind, a name
    // replaced since, a mount) is looked up by name, as every name once was.
    UniqueFd openListedFile(int dirFd, const SealListedName& listed, struct stat& st) const {
        if (listed.type != DT_REG) return UniqueFd();
        UniqueFd fd(::openat(dirFd, listed.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != listed.inode ||
            st.st_dev != device)
            return UniqueFd();
        return fd;
    }

    void folder(const std::shared_ptr<UniqueFd>& dir, const std::string& prefix) {
        if (readers.anyFailed()) throw SealWalkStopped{};
        const int dirFd = dir->fd;
        auto names = listedNames(dirFd);
        if (!names) throw lastPosixError(prefix);
        std::shared_ptr<SealRun> run;
        int64_t runBytes = 0;
        size_t runOpened = 0;
        for (auto& listed : *names) {
            const std::string& name = listed.name;
            std::string rel = joinRelative(prefix, name);
            if (rel == signatureFolder) continue;
            struct stat st {};
            UniqueFd opened;
            // While the digest memory lives, a file it may answer for is
            // looked at by name and left unopened, its reader proving it by
            // a second look after reading its attributes (sealReadUnopened);
            // a check, which reads none, leaves its one look to the reader
            // (sealReadLooked).
            // One it keeps nothing for (asked by the listing's inode, with no
            // call to the kernel) is read in any case: opened at once, as
            // when nothing is remembered, which spares a look by name.
            std::optional<timespec> clockBeforeListed;
            bool memoryKeptNone = false;
            bool lookLeftToReader = false;
            if (listed.type == DT_REG && content_digest_memo::isActive()) {
                if (!content_digest_memo::keepsDigestFor(device, listed.inode)) {
                    memoryKeptNone = true;
                } else if (!findDetritus) {
                    // Its reader's one look tells its kind, device and state.
                    lookLeftToReader = true;
                    st.st_dev = device;
                    st.st_ino = listed.inode;
                    st.st_mode = S_IFREG;
                } else {
                    timespec clock {};
                    if (::clock_gettime(CLOCK_REALTIME_COARSE, &clock) == 0) clockBeforeListed = clock;
                }
            }
            if (!clockBeforeListed && !lookLeftToReader && (run ? runOpened : 0) < openedPerRun)
                opened = openListedFile(dirFd, listed, st);
            if (opened.fd < 0 && !lookLeftToReader && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int failure = errno;
                handOver(run, runBytes);
                throw posixError(failure, rel);
            }
            if (S_ISREG(st.st_mode) && st.st_dev == device) {
                if (!run) {
                    run = std::make_shared<SealRun>();
                    run->folder = dir;
                    run->findDetritus = findDetritus;
                    run->fileSystemRemembered = fileSystemRemembered;
                    run->files.reserve(kSealRunFiles);
                    runOpened = 0;
                }
                runBytes += st.st_size;
                if (opened.fd >= 0) ++runOpened;
                const bool keptNone = memoryKeptNone && opened.fd >= 0;
                // The listing's own name is taken: nothing reads it after.
                run->files.push_back({std::move(listed.name), std::move(rel), st, std::move(opened), clockBeforeListed,
                                      keptNone, lookLeftToReader});
                if (run->files.size() >= kSealRunFiles || runBytes >= kSealRunBytes) handOver(run, runBytes);
                continue;
            }
            handOver(run, runBytes);
            entry(dirFd, prefix, name, rel, st);
        }
        handOver(run, runBytes);
    }

    // Books what the readers gave in walk order; the first failure met is
    // thrown.
    void book() {
        readers.drain();
        for (auto& item : booked) {
            if (auto* detritus = std::get_if<std::string>(&item)) {
                out.detritus.push_back(std::move(*detritus));
                continue;
            }
            auto& run = *std::get<std::shared_ptr<SealRun>>(item);
            for (size_t i = 0; i < run.read.size(); ++i) {
                if (run.read[i].detritus) out.detritus.push_back(run.files[i].rel);
                // The walk lists each folder in byte order, so each name
                // mostly goes last: placed there without a search.
                out.files.emplace_hint(out.files.end(), std::move(run.files[i].rel), std::move(run.read[i].sealed));
            }
            if (run.failure) std::rethrow_exception(run.failure);
        }
        booked.clear();
    }

    void entry(int dirFd, const std::string& prefix, const std::string& name, const std::string& rel,
               const struct stat& st) {
        if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
            if (n < 0) throw lastPosixError(rel);
            if (static_cast<size_t>(n) >= target.size()) throw posixError(EAGAIN, rel);
            target.resize(static_cast<size_t>(n));
            out.links[rel] = target;
            return;
        }
        if (st.st_dev != device) throw posixError(EXDEV, rel);
        if (!S_ISDIR(st.st_mode)) {
            out.unsupported.push_back(rel);
            return;
        }
        if (isNested(dirFd, prefix.empty() ? name : prefix + "/", name)) {
            out.nested.push_back(rel);
            return;
        }
        if (foldersOpen == deepestSealedFolderLevel) throw posixError(ENAMETOOLONG, rel);
        auto child = std::make_shared<UniqueFd>(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child->fd < 0) throw lastPosixError(rel);
        struct stat opened {};
        if (::fstat(child->fd, &opened) != 0) throw lastPosixError(rel);
        if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) throw posixError(EAGAIN, rel);
        if (findDetritus && sealCarriesDetritus(child->fd)) booked.emplace_back(rel);
        const folder_depth::Descent descent(foldersOpen);
        folder(child, rel);
    }
};

}  // namespace

bool isCodeFolderName(const std::string& name) {
    for (const char* ext : {"app", "framework", "appex", "xpc", "plugin", "bundle"}) {
        if (hasExtension(name, ext)) return true;
    }
    return false;
}

std::string signatureFolderPath(const std::string& bundle) {
    struct stat st {};
    if (::stat((bundle + "/Contents").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return bundle + "/Contents/_CodeSignature";
    return bundle + "/_CodeSignature";
}

std::string signatureFilePath(const std::string& bundle) { return signatureFolderPath(bundle) + "/CodeResources"; }

std::string cdhashOf(const std::string& encodedDirectory) {
    auto digest = Sha256::digest(encodedDirectory);
    return Sha256::toHex(digest).substr(0, 40);
}

std::string CodeDirectory::encode() const {
    plist::Dictionary d;
    d["format"] = formatVersion;
    d["identifier"] = identifier;
    if (teamIdentifier) d["teamIdentifier"] = *teamIdentifier;
    d["adhoc"] = adhoc;
    d["mainExecutable"] = mainExecutable;
    plist::Dictionary f;
    for (const auto& [path, sealed] : files) {
        f[path] = plist::Dictionary{{"hash", sealed.sha256}, {"mode", static_cast<int64_t>(sealed.mode)}};
    }
    d["files"] = std::move(f);
    plist::Dictionary l;
    for (const auto& [path, target] : links) l[path] = target;
    d["links"] = std::move(l);
    plist::Dictionary n;
    for (const auto& [path, sealed] : nested) {
        n[path] = plist::Dictionary{{"cdhash", sealed.cdhash}, {"identifier", sealed.identifier}};
    }
    d["nested"] = std::move(n);
    if (entitlements) d["entitlements"] = *entitlements;
    d["requirement"] = designatedRequirement;
    return plist::Value(std::move(d)).serialize(plist::Format::binary);
}

CodeDirectory CodeDirectory::decode(const std::string& bytes) {
    plist::Value v = plist::Value::parse(bytes);
    if (!v.isDictionary()) throw corrupt("directory");
    if (v.integer("format") != formatVersion) throw corrupt("format");
    CodeDirectory cd;
    cd.identifier = requireString(v, "identifier");
    cd.teamIdentifier = v.string("teamIdentifier");
    auto adhoc = v.boolean("adhoc");
    if (!adhoc) throw corrupt("adhoc");
    cd.adhoc = *adhoc;
    cd.mainExecutable = requireString(v, "mainExecutable");
    // Signing records the bundle's own executable or none; anything else
    // (a path leading out of the bundle, such as "../../../../bin/sh") is a
    // forged seal, never a place to run.
    if (!cd.mainExecutable.empty()) {
        const std::string folder = "Contents/MacOS/";
        const std::string name = cd.mainExecutable.substr(std::min(folder.size(), cd.mainExecutable.size()));
        if (cd.mainExecutable.compare(0, folder.size(), folder) != 0 || name.empty() || name == "." || name == ".." ||
            name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
            throw corrupt("mainExecutable");
    }
    // The dictionary is in the map's own order: each file goes last.
    for (const auto& [path, entry] : requireDictionary(v.find("files"), "files")) {
        auto mode = entry.integer("mode");
        if (!mode || *mode < 0 || *mode > 07777) throw corrupt(path);
        cd.files.emplace_hint(cd.files.end(), path, SealedFile{requireString(entry, "hash"), static_cast<uint32_t>(*mode)});
    }
    for (const auto& [path, entry] : requireDictionary(v.find("links"), "links")) {
        if (!entry.stringValue()) throw corrupt(path);
        cd.links[path] = *entry.stringValue();
    }
    for (const auto& [path, entry] : requireDictionary(v.find("nested"), "nested")) {
        cd.nested[path] = SealedNested{requireString(entry, "cdhash"), requireString(entry, "identifier")};
    }
    if (const auto* e = v.find("entitlements")) cd.entitlements = *e;
    cd.designatedRequirement = requireString(v, "requirement");
    return cd;
}

std::string SignatureFile::encode() const {
    plist::Dictionary d;
    d["CodeDirectory"] = toData(directoryBytes);
    if (!signature.empty()) d["Signature"] = toData(signature);
    plist::Array chain;
    for (const auto& der : certificates) chain.emplace_back(toData(der));
    if (!chain.empty()) d["Certificates"] = std::move(chain);
    return plist::Value(std::move(d)).serialize(plist::Format::xml);
}

SignatureFile SignatureFile::decode(const std::string& bytes) {
    plist::Value v = plist::Value::parse(bytes);
    const auto* directory = v.find("CodeDirectory");
    if (!directory || !directory->dataValue()) throw corrupt("CodeDirectory");
    SignatureFile file;
    file.directoryBytes = fromData(*directory->dataValue());
    if (const auto* s = v.find("Signature")) {
        if (!s->dataValue()) throw corrupt("Signature");
        file.signature = fromData(*s->dataValue());
    }
    if (const auto* c = v.find("Certificates")) {
        if (!c->arrayValue()) throw corrupt("Certificates");
        for (const auto& der : *c->arrayValue()) {
            if (!der.dataValue()) throw corrupt("Certificates");
            file.certificates.push_back(fromData(*der.dataValue()));
        }
    }
    return file;
}

BundleContents scanBundle(const std::string& bundle, bool findDetritus) {
    auto root = std::make_shared<UniqueFd>(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root->fd < 0) throw lastPosixError(bundle);
    struct stat st {};
    if (::fstat(root->fd, &st) != 0) throw lastPosixError(bundle);
    Walk walk;
    walk.device = st.st_dev;
    walk.findDetritus = findDetritus;
    walk.fileSystemRemembered = content_digest_memo::remembersOn(root->fd);
    std::string folder = signatureFolderPath(bundle);
    walk.signatureFolder = folder.substr(bundle.size() + 1);
    // A failure of the walk comes after every file it handed over: theirs
    // are booked first, and one of them failing is the scan's failure.
    std::exception_ptr walkFailure;
    try {
        walk.folder(root, "");
    } catch (const SealWalkStopped&) {
    } catch (...) {
        walkFailure = std::current_exception();
    }
    walk.book();
    if (walkFailure) std::rethrow_exception(walkFailure);
    std::sort(walk.out.nested.begin(), walk.out.nested.end());
    return std::move(walk.out);
}

std::string bundleIdentifierForSigning(const std::string& bundle) {
    for (const char* place : {"/Contents/Info.plist", "/Resources/Info.plist"}) {
        if (auto info = plist::Value::tryReadFile(bundle + place))
            if (auto id = info->string("CFBundleIdentifier"); id && !id->empty()) return *id;
    }
    std::string name = bundle.substr(bundle.find_last_of('/') + 1);
    auto dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string mainExecutableOf(const std::string& bundle) {
    auto info = plist::Value::tryReadFile(bundle + "/Contents/Info.plist");
    if (!info) return {};
    auto exe = info->string("CFBundleExecutable");
    if (exe && !exe->empty() && exe->find('/') == std::string::npos) {
        std::string rel = "Contents/MacOS/" + *exe;
        struct stat st {};
        if (::lstat((bundle + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return rel;
    }
    return {};
}

}  // namespace moorwick::codesigning
