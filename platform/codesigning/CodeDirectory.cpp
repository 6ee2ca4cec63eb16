#include "platform/codesigning/CodeDirectory.hpp"

#include "platform/portable/Error.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <variant>
#include <vector>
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

// Readers of one run of files, and the bytes a run must hold to be worth
// more than one: hashing, not opening, is what they share out.
constexpr size_t kReaders = 4;
constexpr int64_t kParallelHashBytes = 8 << 20;

struct Walk {
    dev_t device = 0;
    std::string signatureFolder;  // relative
    BundleContents out;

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

    static bool carriesDetritus(int fd) {
        for (const char* name : {"com.apple.FinderInfo", "com.apple.ResourceFork"}) {
            if (xattr::fget(fd, name, nullptr, 0) >= 0) return true;
        }
        return false;
    }

    // A regular file of the folder being walked, listed but not read yet.
    struct ListedFile {
        std::string name;
        std::string rel;
        struct stat listed;
    };
    // What reading one of them gave.
    struct ReadFile {
        SealedFile sealed;
        bool detritus = false;
    };

    static ReadFile readFile(int dirFd, const ListedFile& f) {
        UniqueFd fd(::openat(dirFd, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.fd < 0) throw lastPosixError(f.rel);
        struct stat st {};
        if (::fstat(fd.fd, &st) != 0) throw lastPosixError(f.rel);
        if (st.st_dev != f.listed.st_dev || st.st_ino != f.listed.st_ino || !S_ISREG(st.st_mode))
            throw posixError(EAGAIN, f.rel);
        ReadFile read;
        read.detritus = carriesDetritus(fd.fd);
        read.sealed = SealedFile{Sha256::toHex(contentDigest(fd.fd, st, f.rel)), static_cast<uint32_t>(st.st_mode & 07777)};
        return read;
    }

    // Reads the files listed in a row of one folder, on several threads
    // when there is enough to hash, and books them in listing order: the
    // first that fails is the failure, as when they are read one by one.
    void readFiles(int dirFd, std::vector<ListedFile>& files) {
        if (files.empty()) return;
        int64_t bytes = 0;
        for (const auto& f : files) bytes += f.listed.st_size;
        const size_t readers = bytes < kParallelHashBytes ? 1 : std::min(files.size(), kReaders);
        std::vector<std::variant<std::monostate, ReadFile, std::exception_ptr>> outcomes(files.size());
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();) {
                try {
                    outcomes[i] = readFile(dirFd, files[i]);
                } catch (...) {
                    outcomes[i] = std::current_exception();
                }
            }
        };
        if (readers > 1) {
            std::vector<std::thread> threads;
            for (size_t r = 1; r < readers; ++r) threads.emplace_back(work);
            work();
            for (auto& t : threads) t.join();
        } else {
            work();
        }
        for (size_t i = 0; i < files.size(); ++i) {
            if (auto* failure = std::get_if<std::exception_ptr>(&outcomes[i])) std::rethrow_exception(*failure);
            auto& read = std::get<ReadFile>(outcomes[i]);
            if (read.detritus) out.detritus.push_back(files[i].rel);
            out.files[files[i].rel] = std::move(read.sealed);
        }
        files.clear();
    }

    // A file this process hashed already and that provably has not changed
    // since is not read again (see ContentDigestMemo).
    static Sha256::Digest contentDigest(int fd, const struct stat& opened, const std::string& rel) {
        const auto before = content_digest_memo::FileStamp::of(opened);
        if (auto known = content_digest_memo::recall(before)) return *known;
        const int64_t startedAt = content_digest_memo::readingStarts();
        Sha256 hash;
        std::array<char, 1 << 16> buffer{};
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw lastPosixError(rel);
            }
            if (n == 0) break;
            hash.update(buffer.data(), static_cast<size_t>(n));
        }
        Sha256::Digest digest = hash.finish();
        struct stat after {};
        if (content_digest_memo::isActive() && ::fstat(fd, &after) == 0)
            content_digest_memo::remember(fd, before, content_digest_memo::FileStamp::of(after), startedAt, digest);
        return digest;
    }

    void folder(int dirFd, const std::string& prefix) {
        auto names = folder_names::listOf(dirFd);
        if (!names) throw lastPosixError(prefix);
        std::sort(names->begin(), names->end());
        // Files are read in runs between the folder's other entries, which
        // keep their place in the order.
        std::vector<ListedFile> files;
        for (const auto& name : *names) {
            std::string rel = joinRelative(prefix, name);
            if (rel == signatureFolder) continue;
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                readFiles(dirFd, files);
                throw lastPosixError(rel);
            }
            if (S_ISREG(st.st_mode) && st.st_dev == device) {
                files.push_back({name, std::move(rel), st});
                continue;
            }
            readFiles(dirFd, files);
            entry(dirFd, prefix, name, rel, st);
        }
        readFiles(dirFd, files);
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
        UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.fd < 0) throw lastPosixError(rel);
        struct stat opened {};
        if (::fstat(child.fd, &opened) != 0) throw lastPosixError(rel);
        if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) throw posixError(EAGAIN, rel);
        if (carriesDetritus(child.fd)) out.detritus.push_back(rel);
        folder(child.fd, rel);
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
    for (const auto& [path, entry] : requireDictionary(v.find("files"), "files")) {
        auto mode = entry.integer("mode");
        if (!mode || *mode < 0 || *mode > 07777) throw corrupt(path);
        cd.files[path] = SealedFile{requireString(entry, "hash"), static_cast<uint32_t>(*mode)};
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

BundleContents scanBundle(const std::string& bundle) {
    UniqueFd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) throw lastPosixError(bundle);
    struct stat st {};
    if (::fstat(root.fd, &st) != 0) throw lastPosixError(bundle);
    Walk walk;
    walk.device = st.st_dev;
    std::string folder = signatureFolderPath(bundle);
    walk.signatureFolder = folder.substr(bundle.size() + 1);
    walk.folder(root.fd, "");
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
