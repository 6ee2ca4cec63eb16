/*
 * Lays out a world of sample macOS applications, with their frameworks, links, receipts and data
 * files, and returns a JSON list of the bundles and stubs it made. populate drives the work: the
 * make... methods compose bundles out of dir, file, executable and link, which leave an existing
 * entry alone, so a second run fills gaps and overwrites nothing. While building, makeBundle and
 * makeFramework add to two shared lists, made_ for the answer and toSeal_ for signing. Outer
 * bundles must be queued before what they contain, because seal walks toSeal_ backwards at the
 * end, after the bundles' contents are in place.
 */
#include "tools/host/samples/SamplePopulation.hpp"

#include "platform/plist/PropertyList.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/world/Subprocess.hpp"
#include "tools/host/world/WorldNamespace.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <functional>
#include <string_view>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace moorwick::host {

namespace {

// The developer identities of the build's test authority that seal the
// samples: most are the first team's; a vendor's suite is the second's, so
// that a person can try what the signing tests do with two teams (an
// official copy of another team is refused as the original).
const char* const sealingIdentity = "MWTEST0001";
const char* const secondTeamIdentity = "MWTEST0002";

}  // namespace

namespace {

using plist::Dictionary;
using plist::Value;

// Owner ids are those seen inside the world. They go through world_namespace::hostId just before a
// chown, so a raw 0 from here must not reach the disk directly.
constexpr uid_t root = 0;
constexpr gid_t wheel = 0;
// What the updater plugin leaves in a Tauri program's binary.
constexpr char tauriUpdaterMarker[] =
    "\0/rustc/registry/src/index.crates.io/tauri-plugin-updater-2.10.0/src/updater.rs\0";

}  // namespace

// A linear congruential generator: the same count and seed give the same bytes on each run, and a
// shorter count gives a prefix of a longer one. Seeds must differ where contents should differ.
// The arithmetic relies on unsigned wraparound.
std::string fillerBytes(size_t count, unsigned seed) {
    std::string out(count, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& c : out) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly (the lowest just alternates), so the
        // byte is taken from bits 16 to 23.
        c = static_cast<char>(state >> 16);
    }
    return out;
}

// The reflected CRC-32 that PNG chunks carry, worked out bit by bit without a table. Empty input
// gives 0.
uint32_t crc32Of(const std::string& bytes) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied or skipped without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG and icns both store their numbers with the highest byte first: 28 becomes 00 00 00 1c.
void appendBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// A 28-pixel PNG: a rounded tile in a colour of the application's own, with
// a white bar across, so every sample shows a real icon of its own and the
// window's icon loader decodes one. Stored deflate blocks: no zlib needed.
std::string sampleIconPNG(const std::string& identifier) {
    const int side = 28;
    // The look is derived from the identifier alone, so a sample keeps its icon from run to run,
    // and two bundles sharing an identifier share the icon.
    const uint32_t hash = crc32Of(identifier);
    // Each channel takes seven bits of the hash plus 60, giving 60 to 187: never near black, and
    // always distinct from the white bar.
    const unsigned char red = 60 + (hash & 0x7f), green = 60 + ((hash >> 8) & 0x7f), blue = 60 + ((hash >> 16) & 0x7f);
    // The bar starts on row 9 to 16 and is three rows high, so it ends on row 18 at the latest,
    // inside the 28 rows.
    const int barTop = 9 + static_cast<int>((hash >> 24) % 8);
    std::string raw;
    for (int y = 0; y < side; ++y) {
        // PNG expects a filter byte ahead of each row. With it a row is 1 + 28 * 4 = 113 bytes,
        // and the whole image 3164.
        raw += '\0';  // no filter
        for (int x = 0; x < side; ++x) {
            // Distances to the nearest edge fold the four corners into one, so a single test
            // rounds them all.
            const int dx = std::min(x, side - 1 - x), dy = std::min(y, side - 1 - y);
            // Cuts what lies outside a circle of radius 4. Pixel (1,1) gives 9 + 9 = 18, above 16,
            // and turns transparent; pixel (1,2) gives 9 + 4 = 13 and stays opaque.
            const bool corner = dx < 4 && dy < 4 && (4 - dx) * (4 - dx) + (4 - dy) * (4 - dy) > 16;
            const bool bar = y >= barTop && y < barTop + 3 && x >= 6 && x < side - 6;
            const unsigned char pixel[4] = {bar ? 255 : red, bar ? 255 : green, bar ? 255 : blue,
                                            static_cast<unsigned char>(corner ? 0 : 255)};
            for (unsigned char c : pixel) raw += static_cast<char>(c);
        }
    }
    std::string zlib = "\x78\x01";
    // The two running sums of Adler-32, taken over the uncompressed bytes. zlib readers check them
    // against the trailer, so they must cover raw and not the block headers.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes because its length is a 16-bit field, and that
    // length is followed by its complement. The present image fits in one block: 3164 is 0x0c5c,
    // so the header reads 01 5c 0c a3 f3, where the leading 1 marks the last block.
    for (size_t at = 0; at < raw.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        zlib += static_cast<char>(at + n == raw.size() ? 1 : 0);
        zlib += static_cast<char>(n & 0xff);
        zlib += static_cast<char>(n >> 8);
        zlib += static_cast<char>(~n & 0xff);
        zlib += static_cast<char>((~n >> 8) & 0xff);
        zlib += raw.substr(at, n);
    }
    appendBigEndian(zlib, (b << 16) | a);
    // The length field counts the data alone, while the checksum covers the type and the data.
    // Mixing the two up makes decoders reject the image.
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string out;
        appendBigEndian(out, static_cast<uint32_t>(data.size()));
        out += type + data;
        appendBigEndian(out, crc32Of(type + data));
        return out;
    };
    std::string header;
    appendBigEndian(header, side);
    appendBigEndian(header, side);
    // The explicit length is needed because the literal contains zero bytes, at which a plain C
    // string would end.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", "");
}

// The icon file of a sample: the PNG as the icns container's one image,
// padded with an entry of no known type to the size samples always had.
std::string sampleIconFile(const std::string& identifier) {
    // Both the total in the header and the padding are derived from this size. The PNG may take at
    // most 4096 - 16 - 8 = 4072 bytes; beyond that the unsigned subtraction for the padding would
    // wrap around. Enlarging the icon therefore means raising this too.
    const size_t size = 4096;
    const std::string png = sampleIconPNG(identifier);
    std::string out = "icns";
    appendBigEndian(out, static_cast<uint32_t>(size));
    out += "icp5";
    // Entry lengths in an icns file include the entry's own eight-byte header, hence the 8 added
    // here and the 8 taken off the padding below.
    appendBigEndian(out, static_cast<uint32_t>(8 + png.size()));
    out += png;
    // With the present 3232-byte PNG, 3248 bytes are used and 848 remain: an eight-byte header and
    // 840 zeros.
    const size_t rest = size - out.size();
    out += "xpad";
    appendBigEndian(out, static_cast<uint32_t>(rest));
    out += std::string(rest - 8, '\0');
    return out;
}

// What makeBundle needs for one application. The samples fill it by position, so a new field
// belongs at the end, with a default, or the existing initialisers shift.
struct SamplePopulation::Bundle {
    std::string path;            // the .app folder
    std::string identifier;
    std::string executable;
    std::string version;
    // Owner and group as the world numbers them, applied to everything makeBundle creates for the
    // bundle.
    uid_t uid;
    gid_t gid;
    // Info.plist keys set after the standard ones, so an entry here replaces a standard key of the
    // same name.
    Dictionary extraKeys;
    std::string appendedToExecutable;  // bytes after the program (an embedded marker)
    // Initialisers that leave this out get the first team.
    std::string team = sealingIdentity;  // the identity that seals it
};

// An empty program is accepted here and refused by populate, before anything is created.
SamplePopulation::SamplePopulation(WorldUser user, std::string sampleProgram)
    : user_(std::move(user)), sampleProgram_(std::move(sampleProgram)) {}

namespace {

// Owns one file descriptor and closes it on every way out, exceptions included; -1 means there is
// nothing to close. It is built in place and not copied, since a copy would close the same number
// again.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The folder holding `path` (absolute), opened without following any link
// on the way, and the name in it. Populate runs as root in folders the user
// may change: a link of the user's must never lead it elsewhere.
int openParent(const std::string& path, std::string& leaf) {
    // Splits at the last slash: /Applications/TextPad.app gives the parent /Applications and the
    // leaf TextPad.app. A trailing slash would leave an empty leaf and is refused, as is a
    // relative path.
    const auto slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash + 1 >= path.size())
        throw HostError(HostErrorCode::invalidRequest, path + " is no absolute path");
    leaf = path.substr(slash + 1);
    open_how how{};
    // O_PATH is enough, since the descriptor only serves as the starting point for the *at calls
    // of the callers.
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // O_NOFOLLOW would guard the last component alone; these flags make the kernel refuse a link
    // at any step of the path.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // For an entry directly under the root, such as /opt, the text before the slash is empty and
    // the parent is the root itself.
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof(how)));
    if (fd < 0) {
        // Saved at once, because building the message strings can overwrite errno.
        int err = errno;
        // ELOOP is the answer for a refused link and ENOTDIR for a file where a folder should be.
        // Both get the clearer message; other errors, such as a missing parent, go out as system
        // failures.
        if (err == ELOOP || err == ENOTDIR)
            throw HostError(HostErrorCode::notPermitted, "cannot create " + path + ": a link or file is in the way");
        throw systemFailure("cannot reach " + parent, err);
    }
    // The caller owns the descriptor and wraps it in a Descriptor straight away.
    return fd;
}

// Whether `leaf` exists in the folder (whatever it is: a link is left alone).
bool exists(int folder, const std::string& leaf) {
    // Any failure of fstatat reads as absent, not just a missing name; the creation that follows
    // then reports the real error.
    struct stat st{};
    return ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// Makes one level only, so callers work from the outermost folder inward. The mode and owner
// passed in apply to a newly made folder.
void SamplePopulation::dir(const std::string& path, uid_t uid, gid_t gid, unsigned mode) {
    std::string leaf;
    Descriptor parent{openParent(path, leaf)};
    // Whatever already has the name is kept with its own owner, mode and kind. If it is a link or
    // a file, the next call that builds beneath it fails in openParent.
    if (exists(parent.fd, leaf)) return;
    // The umask may strip bits from the mode given here: 0775 becomes 0755 under a umask of 022.
    // The later fchmod sets the exact mode.
    if (::mkdirat(parent.fd, leaf.c_str(), mode) != 0) {
        if (errno == EEXIST) return;  // a second populate running beside this one
        throw systemFailure("cannot create " + path, errno);
    }
    // The folder made is handed over by descriptor; one the user swapped in
    // meanwhile is not root's, and stays as it is.
    Descriptor made{::openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st{};
    // Between mkdirat and openat another process may have swapped the entry. A folder just made
    // still belongs to the world's root, so another owner shows that this is not the one made
    // above.
    if (made.fd < 0 || ::fstat(made.fd, &st) != 0 || st.st_uid != world_namespace::hostId(root))
        throw HostError(HostErrorCode::notPermitted, "cannot create " + path + ": it was replaced while being made");
    ::fchmod(made.fd, mode);
    // The handover comes last, so until then the folder belongs to the identity that made it,
    // which is what the owner check above rests on.
    if (::fchown(made.fd, world_namespace::hostId(uid), world_namespace::hostId(gid)) != 0)
        throw systemFailure("cannot hand over " + path, errno);
}

// Creates a file with the given bytes, then sets its mode and owner through the still open
// descriptor, so neither change can land on something else put under the name. Existing content is
// never refreshed: after a change to a sample's bytes, the old file has to go before a new one is
// written.
void SamplePopulation::file(const std::string& path, const std::string& bytes, uid_t uid, gid_t gid, unsigned mode) {
    std::string leaf;
    Descriptor parent{openParent(path, leaf)};
    if (exists(parent.fd, leaf)) return;
    // O_EXCL guarantees that the file was made by this very call, so the bytes cannot end up in a
    // file or behind a link that someone else placed there.
    Descriptor out{::openat(parent.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (out.fd < 0) {
        if (errno == EEXIST) return;
        throw systemFailure("cannot create " + path, errno);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than offered, so the loop carries on from the count done.
        // Empty content skips the loop and leaves an empty file.
        ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) throw systemFailure("cannot write " + path, errno);
        done += static_cast<size_t>(n);
    }
    ::fchmod(out.fd, mode);
    if (::fchown(out.fd, world_namespace::hostId(uid), world_namespace::hostId(gid)) != 0)
        throw systemFailure("cannot hand over " + path, errno);
}

// All executables of the samples are the same program. Appended bytes follow its end, where a
// search through the binary can find them.
void SamplePopulation::executable(const std::string& path, uid_t uid, gid_t gid, const std::string& appended) {
    file(path, sampleProgram_ + appended, uid, gid, 0755);
}

// The target is stored as given and not checked, so it may be missing; a relative one resolves
// from the link's own folder. The owner is changed on the link itself, not on what it points to.
void SamplePopulation::link(const std::string& path, const std::string& target, uid_t uid, gid_t gid) {
    std::string leaf;
    Descriptor parent{openParent(path, leaf)};
    if (exists(parent.fd, leaf)) return;
    if (::symlinkat(target.c_str(), parent.fd, leaf.c_str()) != 0) {
        if (errno == EEXIST) return;
        throw systemFailure("cannot create " + path, errno);
    }
    ::fchownat(parent.fd, leaf.c_str(), world_namespace::hostId(uid), world_namespace::hostId(gid),
               AT_SYMLINK_NOFOLLOW);
}

// Many small files, laid out fast: each data folder is opened once without
// following any link, and its files are made by name inside it, by a few
// threads at once. File k is the (k div F)-th of data folder k mod F, in its
// "blobs/<number div 256>", so a count always gives the same files and a
// second run makes none.
void SamplePopulation::makeDataFiles(long long count) {
    const long long folders = static_cast<long long>(dataFolders_.size());
    // With no data folders this does nothing and raises no error, so dataFolders_ has to be filled
    // before the call.
    if (folders == 0 || count <= 0) return;
    constexpr long long perBucket = 256;
    // One buffer, read by all threads and written by none after this line. It must be at least as
    // long as the largest file, which is 64 + 4032 = 4096 bytes.
    const std::string filler = fillerBytes(4096, 77);
    const uid_t uid = world_namespace::hostId(user_.uid);
    const gid_t gid = world_namespace::hostId(user_.gid);
    // The folder `name` in `parent`, made the user's when missing; never a link.
    auto subfolder = [&](int parent, const std::string& name, const std::string& path) {
        // Remembers whether this call made the folder, since only a new one gets its mode and
        // owner set; one that was there keeps them.
        const bool made = ::mkdirat(parent, name.c_str(), 0755) == 0;
        if (!made && errno != EEXIST) throw systemFailure("cannot create " + path, errno);
        // Opening by name inside the parent's descriptor, with both flags, turns away a link or a
        // file that took the name.
        const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            throw HostError(HostErrorCode::notPermitted, "cannot use " + path + ": a link or file is in the way");
        // No Descriptor holds fd yet, so it is closed by hand before the throw.
        if (made && (::fchmod(fd, 0755) != 0 || ::fchown(fd, uid, gid) != 0)) {
            ::close(fd);
            throw systemFailure("cannot hand over " + path, errno);
        }
        return fd;
    };
    auto fill = [&](long long f) {
        // Shares the count out evenly, the remainder going to the first folders. Ten files over
        // three folders make 4, 3 and 3, and folder 0 gets numbers 0, 3, 6 and 9.
        const long long files = count / folders + (f < count % folders ? 1 : 0);
        // When there are fewer files than folders, the later folders are left untouched, without
        // even an empty blobs folder.
        if (files == 0) return;
        const std::string& folder = dataFolders_[static_cast<size_t>(f)];
        std::string leaf;
        Descriptor parent{openParent(folder, leaf)};
        Descriptor base{subfolder(parent.fd, leaf, folder)};
        Descriptor blobs{subfolder(base.fd, "blobs", folder + "/blobs")};
        for (long long first = 0; first < files; first += perBucket) {
            char bucketName[24];
            // Bucket and file names are hexadecimal: file 300 of a folder is
            // blobs/0001/0000012c.bin.
            std::snprintf(bucketName, sizeof bucketName, "%04llx", first / perBucket);
            Descriptor bucket{subfolder(blobs.fd, bucketName, folder + "/blobs/" + bucketName)};
            for (long long i = first; i < std::min(files, first + perBucket); ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "%08llx.bin", i);
                Descriptor out{::openat(bucket.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
                if (out.fd < 0) {
                    // An existing file is kept whatever its size, so a repeated run, or one with a
                    // larger count, adds just the missing ones.
                    if (errno == EEXIST) continue;
                    throw systemFailure("cannot create " + folder + "/blobs/" + bucketName + "/" + name, errno);
                }
                // The file's number across all folders, the inverse of the sharing out above. It
                // settles the size, so sizes do not depend on which thread runs first, but they do
                // depend on the number of folders.
                const unsigned long long k = static_cast<unsigned long long>(i * folders + f);
                // Spreads the sizes over 64 to 4096 bytes: number 0 gets 64, and number 1 gets 64
                // + 3887 = 3951.
                const size_t size = 64 + static_cast<size_t>((k * 2654435761ull) % 4033);
                for (size_t done = 0; done < size;) {
                    const ssize_t n = ::write(out.fd, filler.data() + done, size - done);
                    if (n < 0) throw systemFailure("cannot write into " + folder, errno);
                    done += static_cast<size_t>(n);
                }
                if (::fchmod(out.fd, 0644) != 0 || ::fchown(out.fd, uid, gid) != 0)
                    throw systemFailure("cannot hand over a file in " + folder, errno);
            }
        }
    };
    // Hands out folder indices, so each index goes to one thread and the threads share no bucket
    // descriptor.
    std::atomic<long long> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto worker = [&] {
        try {
            // The failure flag is looked at between folders, not within one: after an error, the
            // other threads finish the folder they are in and then stop.
            for (long long f; !failed && (f = next++) < folders;) fill(f);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is caught and
            // kept. The lock is needed because several threads may fail at once; the first failure
            // wins.
            std::lock_guard guard(failureLock);
            if (!failure) failure = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> threads;
    // Four threads at most, and no more than there are folders to fill.
    for (long long t = 0; t < std::min<long long>(4, folders); ++t) threads.emplace_back(worker);
    // After the joins no worker runs any more, so failure can be read without the lock and
    // rethrown on the caller's thread.
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// The folder that will hold the bundle must exist already. Calling this again for a finished
// bundle changes no file, yet still lists it in made_ and, when sealing, queues it again.
void SamplePopulation::makeBundle(const Bundle& b) {
    dir(b.path, b.uid, b.gid);
    const std::string contents = b.path + "/Contents";
    dir(contents, b.uid, b.gid);
    dir(contents + "/MacOS", b.uid, b.gid);
    dir(contents + "/Resources", b.uid, b.gid);
    dir(contents + "/_CodeSignature", b.uid, b.gid);
    // The display name is the folder name without its extension, not the executable's name:
    // /Applications/Tauri Board.app shows as Tauri Board while it runs tauri-board. The 5 stands
    // for the slash plus .app, so b.path must end in .app.
    Value info{Dictionary{
        {"CFBundleIdentifier", b.identifier},
        {"CFBundleExecutable", b.executable},
        {"CFBundleName", b.executable},
        {"CFBundleDisplayName", b.path.substr(b.path.rfind('/') + 1, b.path.size() - b.path.rfind('/') - 5)},
        {"CFBundleShortVersionString", b.version},
        {"CFBundleVersion", b.version + ".100"},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"CFBundleIconFile", "AppIcon"},
        {"LSMinimumSystemVersion", "12.0"},
        {"NSHighResolutionCapable", true},
    }};
    for (const auto& [key, value] : b.extraKeys) info.set(key, value);
    file(contents + "/Info.plist", info.serialize(plist::Format::xml), b.uid, b.gid);
    file(contents + "/PkgInfo", "APPL????", b.uid, b.gid);
    file(contents + "/Resources/AppIcon.icns", sampleIconFile(b.identifier), b.uid, b.gid);
    // A fixed list, the same for each sample and not computed from the icon.
    file(contents + "/_CodeSignature/CodeResources",
         Value(Dictionary{{"files", Dictionary{{"Resources/AppIcon.icns", plist::Data(20, 7)}}}})
             .serialize(plist::Format::xml),
         b.uid, b.gid);
    executable(contents + "/MacOS/" + b.executable, b.uid, b.gid, b.appendedToExecutable);
    made_.push_back({{"path", b.path}, {"identifier", b.identifier}, {"owner", b.uid}});
    // Must happen before nested code is added to the bundle, so that the outer bundle stands
    // earlier in the queue than its contents.
    if (sealing_) toSeal_.push_back({b.path, b.uid, b.gid, b.team});
}

void SamplePopulation::makeFramework(const std::string& frameworksDir, const std::string& name, uid_t uid, gid_t gid,
                                     const std::vector<std::pair<std::string, std::string>>& extraFiles) {
    // Real files live in Versions/A and the top level consists of links into it. The name needs at
    // least three characters, since the identifier is made from its first three: Sparkle gives
    // com.example.framework.Spa.
    const std::string fw = frameworksDir + "/" + name + ".framework";
    dir(fw, uid, gid);
    dir(fw + "/Versions", uid, gid);
    dir(fw + "/Versions/A", uid, gid);
    dir(fw + "/Versions/A/Resources", uid, gid);
    executable(fw + "/Versions/A/" + name, uid, gid);
    file(fw + "/Versions/A/Resources/Info.plist",
         Value(Dictionary{{"CFBundleIdentifier", "com.example.framework." + std::string(name.begin(), name.begin() + 3)},
                          {"CFBundlePackageType", "FMWK"},
                          {"CFBundleExecutable", name}})
             .serialize(plist::Format::xml),
         uid, gid);
    for (const auto& [relative, bytes] : extraFiles) {
        const std::string path = fw + "/Versions/A/" + relative;
        std::string partial = fw + "/Versions/A";
        // Takes the folders of the relative path, or nothing when there is no slash.
        // Updater.app/Contents/MacOS/Updater makes Updater.app, then Updater.app/Contents, then
        // Updater.app/Contents/MacOS; Autoupdate makes none.
        std::stringstream parts(relative.substr(0, relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/')));
        for (std::string part; std::getline(parts, part, '/');) dir(partial += "/" + part, uid, gid);
        file(path, bytes, uid, gid, relative.find('.') == std::string::npos ? 0755 : 0644);
    }
    // The targets are relative, so the framework stays whole when its bundle is moved or copied.
    // The two links below go through Current and would follow it to another version.
    link(fw + "/Versions/Current", "A", uid, gid);
    link(fw + "/" + name, "Versions/Current/" + name, uid, gid);
    link(fw + "/Resources", "Versions/Current/Resources", uid, gid);
    if (!sealing_) return;
    // The framework goes in first and the applications inside it after, since the queue is worked
    // from its end.
    toSeal_.push_back({fw, uid, gid, sealingIdentity});
    // Applications inside the framework (an updater) are sealed before it.
    for (const auto& [relative, bytes] : extraFiles)
        if (auto app = relative.find(".app/"); app != std::string::npos) {
            // Keeps the path up to and including .app, so Updater.app/Contents/Info.plist yields
            // the bundle folder.
            const std::string path = fw + "/Versions/A/" + relative.substr(0, app + 4);
            // Two files of one application would queue it twice. Comparing with the last entry is
            // enough as long as the files of one application stand next to each other in
            // extraFiles.
            if (toSeal_.back().path != path) toSeal_.push_back({path, uid, gid, sealingIdentity});
        }
}

// Turns a request into options. A missing key leaves its default, and unknown keys are ignored; a
// present key with a wrong type or range raises an error instead of being adjusted.
SamplePopulation::Options SamplePopulation::Options::fromRequest(const nlohmann::json& request) {
    Options options;
    if (auto it = request.find("apps"); it != request.end()) {
        // The type is tested before the value is read, and the range as a 64-bit number before it
        // is narrowed to int. So 3.0, "3" and -1 are all refused.
        if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 10000)
            throw HostError(HostErrorCode::invalidRequest, "apps must be a count from 0 to 10000");
        options.generatedApps = it->get<int>();
    }
    if (auto it = request.find("large"); it != request.end()) {
        if (!it->is_boolean()) throw HostError(HostErrorCode::invalidRequest, "large must be true or false");
        options.large = it->get<bool>();
    }
    if (auto it = request.find("dataFiles"); it != request.end()) {
        if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > maximumDataFiles)
            throw HostError(HostErrorCode::invalidRequest,
                            "dataFiles must be a count from 0 to " + std::to_string(maximumDataFiles));
        options.dataFiles = it->get<int64_t>();
    }
    if (auto it = request.find("external"); it != request.end()) {
        if (!it->is_string()) throw HostError(HostErrorCode::invalidRequest, "external must be a path");
        // Only a volume mounted directly under /Volumes, named by one plain component.
        const std::string path = it->get<std::string>();
        // Nine is the length of /Volumes/. From /Volumes/Disk the name Disk remains, while
        // /Volumes/Disk/ and /Volumes/Disk/Sub still hold a slash and are refused below.
        const std::string name = path.rfind("/Volumes/", 0) == 0 ? path.substr(9) : std::string();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            throw HostError(HostErrorCode::invalidRequest, "external must name a volume under /Volumes");
        struct stat volume{}, volumes{};
        // A mounted volume has another device number than /Volumes itself; a plain folder there
        // shares it and is refused, which keeps the samples off the system disk. lstat also turns
        // away a link posing as a volume.
        if (::lstat(path.c_str(), &volume) != 0 || !S_ISDIR(volume.st_mode) || ::lstat("/Volumes", &volumes) != 0 ||
            volume.st_dev == volumes.st_dev)
            throw HostError(HostErrorCode::notFound, "no volume is mounted at " + path);
        options.externalVolume = path;
    }
    return options;
}

// Builds the whole set in one pass. Errors while building propagate and leave what was made so far
// in place, which a later run then completes.
nlohmann::json SamplePopulation::populate(const Options& options) {
    if (sampleProgram_.empty())
        throw HostError(HostErrorCode::notFound, "the sample applications' program (moorwick-sample-app) is not in the build folder");
    // What root makes here is root of the world's, on the disk.
    world_namespace::ActingAsWorldRoot asWorldRoot;
    const uid_t me = user_.uid;
    const gid_t admin = adminGroup;

    makeBundle({"/Applications/TextPad.app", "com.example.TextPad", "TextPad", "2.4.1", me, admin, {}, {}});

    Bundle sparkle{"/Applications/Sparkly Notes.app", "com.example.SparklyNotes", "Sparkly Notes", "5.0.2", me, admin,
                   Dictionary{{"SUFeedURL", "https://updates.example.com/sparkly-notes/appcast.xml"},
                              {"SUPublicEDKey", "pPnzmO6R4VxsIa1Ij4Jd7mXz2hQjuV1tQzL0bcK0m8Q="},
                              {"SUEnableAutomaticChecks", true}},
                   {}};
    // Comes before the frameworks for two reasons: it creates the Contents folder they go into,
    // and it queues the outer bundle ahead of them for sealing.
    makeBundle(sparkle);
    dir(sparkle.path + "/Contents/Frameworks", me, admin);
    makeFramework(sparkle.path + "/Contents/Frameworks", "Sparkle", me, admin,
                  {{"Autoupdate", sampleProgram_},
                   {"Updater.app/Contents/Info.plist",
                    Value(Dictionary{{"CFBundleIdentifier", "org.sparkle-project.Sparkle.Updater"},
                                     {"CFBundleExecutable", "Updater"}})
                        .serialize(plist::Format::xml)},
                   {"Updater.app/Contents/MacOS/Updater", sampleProgram_}});

    Bundle electron{"/Applications/Chatterbox.app", "com.example.chatterbox", "Chatterbox", "1.18.0", me, admin,
                    Dictionary{{"ElectronAsarIntegrity",
                                Dictionary{{"Resources/app.asar",
                                            Dictionary{{"algorithm", "SHA256"}, {"hash", std::string(64, 'a')}}}}},
                               {"NSPrincipalClass", "AtomApplication"}},
                    {}};
    makeBundle(electron);
    const std::string frameworks = electron.path + "/Contents/Frameworks";
    dir(frameworks, me, admin);
    makeFramework(frameworks, "Electron Framework", me, admin,
                  {{"Resources/icudtl.dat", fillerBytes(64 * 1024, 3)}});
    makeFramework(frameworks, "Squirrel", me, admin, {{"Resources/ShipIt", sampleProgram_}});
    makeFramework(frameworks, "ReactiveObjC", me, admin, {});
    makeFramework(frameworks, "Mantle", me, admin, {});
    // A nested application goes through makeBundle too, so it appears in the returned list as a
    // bundle of its own and is sealed before Chatterbox.
    makeBundle({frameworks + "/Chatterbox Helper.app", "com.example.chatterbox.helper", "Chatterbox Helper", "1.18.0",
                me, admin, {}, {}});
    file(electron.path + "/Contents/Resources/app.asar", fillerBytes(256 * 1024, 4), me, admin);

    // The marker starts with a zero byte, so it is copied by range; taken as a C string it would
    // be empty. The - 1 drops the terminator the compiler adds and keeps the marker's own closing
    // zero.
    makeBundle({"/Applications/Tauri Board.app", "com.example.tauriboard", "tauri-board", "0.9.3", me, admin,
                Dictionary{{"CSResourcesFileMapped", true}, {"LSRequiresCarbon", true}},
                std::string(std::begin(tauriUpdaterMarker), std::end(tauriUpdaterMarker) - 1)});

    Bundle appStore{"/Applications/Numbers Deluxe.app", "com.example.NumbersDeluxe", "Numbers Deluxe", "14.1", root,
                    wheel, Dictionary{{"LSApplicationCategoryType", "public.app-category.productivity"}}, {}};
    makeBundle(appStore);
    dir(appStore.path + "/Contents/_MASReceipt", root, wheel);
    file(appStore.path + "/Contents/_MASReceipt/receipt", "0\x82\x10\x00" + fillerBytes(4096, 5), root, wheel);

    // Sandboxed, from the App Store: its accounts' data live in its container.
    Bundle weChat{"/Applications/WeChat.app", "com.tencent.xinWeChat", "WeChat", "4.0.5", root, wheel,
                  Dictionary{{"LSApplicationCategoryType", "public.app-category.social-networking"}}, {}};
    makeBundle(weChat);
    dir(weChat.path + "/Contents/_MASReceipt", root, wheel);
    file(weChat.path + "/Contents/_MASReceipt/receipt", "0\x82\x10\x00" + fillerBytes(4096, 8), root, wheel);

    // An iPhone application on a Mac: a wrapper folder around the real bundle.
    const std::string wrapper = "/Applications/Pocket Quest.app";
    // The wrapper is made with plain dir calls because it has no Contents of its own. The returned
    // list and the seal queue therefore name the inner PocketQuest.app, not this outer folder.
    dir(wrapper, root, wheel);
    dir(wrapper + "/Wrapper", root, wheel);
    makeBundle({wrapper + "/Wrapper/PocketQuest.app", "com.example.pocketquest", "PocketQuest", "3.2", root, wheel,
                Dictionary{{"UIDeviceFamily", plist::Array{Value(1), Value(2)}}, {"MinimumOSVersion", "15.0"}}, {}});
    link(wrapper + "/WrappedBundle", "Wrapper/PocketQuest.app", root, wheel);
    file(wrapper + "/Wrapper/iTunesMetadata.plist",
         Value(Dictionary{{"itemName", "Pocket Quest"}, {"softwareVersionBundleId", "com.example.pocketquest"},
                          {"bundleShortVersionString", "3.2"}, {"itemId", int64_t{1234567890}}})
             .serialize(plist::Format::xml),
         root, wheel);
    file(wrapper + "/Wrapper/BundleMetadata.plist",
         Value(Dictionary{{"bundleIdentifier", "com.example.pocketquest"}}).serialize(plist::Format::xml), root, wheel);

    // A plain folder holding two applications: it gets no Info.plist and no entry in the returned
    // list.
    dir("/Applications/Orbit Suite", me, admin);
    makeBundle({"/Applications/Orbit Suite/Orbit Writer.app", "com.example.orbit.writer", "Orbit Writer", "7.3", me,
                admin, {}, {}, secondTeamIdentity});
    makeBundle({"/Applications/Orbit Suite/Orbit Sheets.app", "com.example.orbit.sheets", "Orbit Sheets", "7.3", me,
                admin, {}, {}, secondTeamIdentity});

    makeBundle({"/System/Applications/Calculator.app", "com.apple.calculator", "Calculator", "11.0", root, wheel, {}, {}});
    makeBundle({"/System/Applications/Utilities/Terminal.app", "com.apple.Terminal", "Terminal", "2.14", root, wheel,
                {}, {}});

    makeMoreKinds();
    makeSystemVersion();
    makeUserData();
    if (options.large) makeLargeApp();
    if (options.generatedApps > 0) {
        // Made for scale, not for their signatures: left without a seal.
        sealing_ = false;
        // makeBundle and makeFramework read sealing_ when they queue, so it has to be off for the
        // whole call and on again for the external samples below.
        makeGeneratedApps(options.generatedApps);
        sealing_ = true;
        makeGeneratedAppData(options.generatedApps);
    }
    if (options.dataFiles > 0) makeDataFiles(options.dataFiles);
    if (options.externalVolume) makeExternalSamples(*options.externalVolume);
    // Runs last because a signature covers the bundle's contents: a file added to a bundle
    // afterwards would no longer match it.
    seal();
    return made_;
}

// Applications of a Mac come signed: each sample gets a readable seal made
// with the build's test authority, by the world's code signing tool. It runs
// in the world's user namespace as the bundle's owner (the user, or root of
// the world), never as the machine's root; inner bundles are sealed before
// the ones that hold them.
void SamplePopulation::seal() {
    // Backwards, because bundles were queued from the outside in: for Sparkly Notes the order
    // becomes Updater.app, the Sparkle framework, then the application.
    for (auto it = toSeal_.rbegin(); it != toSeal_.rend(); ++it) {
        const auto& [path, owner, group, team] = *it;
        SubprocessOptions options;
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
        options.workingDirectory = "/";
        // Owner 0 is the world's root and is run confined. Any other owner is the user, who gets
        // the groups of the account along with the bundle's uid and gid.
        if (owner == 0) {
            options.confineRoot = true;
        } else {
            options.uid = owner;
            options.gid = group;
            options.groups = user_.groups;
        }
        // The arguments go over as a list, not as a shell line, so names with spaces or an
        // apostrophe need no quoting. -f replaces an earlier signature, which a repeated run needs
        // because it queues finished bundles again.
        SubprocessResult result = runSubprocess({"/usr/bin/codesign", "-s", team, "-f", path}, options);
        // One bundle that cannot be sealed does not stop the rest: it stays in place, the reason
        // goes to stderr, and populate still succeeds.
        if (result.status != 0)
            std::fprintf(stderr, "moorwick-host: populate: cannot seal %s: %s", path.c_str(), result.stderrText.c_str());
    }
    toSeal_.clear();
}

void SamplePopulation::makeMoreKinds() {
    const uid_t me = user_.uid;
    const gid_t admin = adminGroup;
    // Installed by Homebrew: the cask's record of the installation beside the application.
    makeBundle({"/Applications/Brewed Tool.app", "com.example.brewedtool", "Brewed Tool", "1.4.0", me, admin, {}, {}});
    // From the outside in, since dir makes a single level and needs the parent to exist.
    for (const char* folder : {"/opt", "/opt/homebrew", "/opt/homebrew/Caskroom"}) dir(folder, root, wheel);
    // The cask folder as Homebrew leaves it: the receipt naming the version and
    // its one application, a copy of the cask definition taken at install
    // time, the application directory settings, and the staged path of the
    // application, a link to where it was installed.
    const std::string cask = "/opt/homebrew/Caskroom/brewed-tool";
    dir(cask, me, admin);
    dir(cask + "/1.4.0", me, admin);
    link(cask + "/1.4.0/Brewed Tool.app", "/Applications/Brewed Tool.app", me, admin);
    dir(cask + "/.metadata", me, admin);
    dir(cask + "/.metadata/1.4.0", me, admin);
    dir(cask + "/.metadata/1.4.0/20261201093000.000", me, admin);
    dir(cask + "/.metadata/1.4.0/20261201093000.000/Casks", me, admin);
    // Shared by the cask definition and the receipt below so that the two agree. The lists are
    // spelled with json::array because nlohmann::json turns a brace list of string-led pairs into
    // an object.
    const auto artifacts = nlohmann::json::array(
        {nlohmann::json{{"app", nlohmann::json::array({"Brewed Tool.app"})}},
         nlohmann::json{{"zap", nlohmann::json::array({nlohmann::json{{"trash", "~/Library/Caches/com.example.brewedtool"}}})}}});
    file(cask + "/.metadata/1.4.0/20261201093000.000/Casks/brewed-tool.json",
         nlohmann::json{{"token", "brewed-tool"}, {"version", "1.4.0"}, {"url_specs", nlohmann::json::object()},
                        {"artifacts", artifacts}}
             .dump(2),
         me, admin);
    file(cask + "/.metadata/config.json",
         nlohmann::json{{"default", nlohmann::json{{"appdir", "/Applications"}}},
                        {"env", nlohmann::json::object()},
                        {"explicit", nlohmann::json::object()}}
             .dump(),
         me, admin);
    file(cask + "/.metadata/INSTALL_RECEIPT.json",
         nlohmann::json{{"token", "brewed-tool"},
                        {"source", nlohmann::json{{"version", "1.4.0"}, {"path", "/opt/homebrew/Library/Taps/brewed-tool.rb"}}},
                        {"uninstall_flight_blocks", false},
                        {"uninstall_artifacts", artifacts}}
             .dump(2),
         me, admin);
    // An administrator's installation the user cannot change.
    makeBundle({"/Applications/Admin Console.app", "com.example.adminconsole", "Admin Console", "3.0", root, wheel, {},
                {}});
    // A name a shell script must quote with care.
    makeBundle({"/Applications/Writer's Desk.app", "com.example.writersdesk", "Writer's Desk", "1.2", me, admin, {},
                {}, secondTeamIdentity});
}

void SamplePopulation::makeSystemVersion() {
    // What the system reports of itself; the scans' App Store gate reads it.
    dir("/System/Library", root, wheel);
    dir("/System/Library/CoreServices", root, wheel);
    // An existing file is left alone, so a change to these values shows up only in a world that
    // has no such file yet.
    file("/System/Library/CoreServices/SystemVersion.plist",
         Value(Dictionary{{"ProductName", "macOS"}, {"ProductVersion", "15.2"}, {"ProductBuildVersion", "24C101"}})
             .serialize(plist::Format::xml),
         root, wheel);
}

void SamplePopulation::makeLargeApp() {
    const uid_t me = user_.uid;
    const gid_t admin = adminGroup;
    Bundle big{"/Applications/Big Studio.app", "com.example.bigstudio", "Big Studio", "12.0", me, admin, {}, {}};
    makeBundle(big);
    // Real bytes, not holes: copies and measurements must move every byte.
    const std::string resources = big.path + "/Contents/Resources/Content";
    dir(resources, me, admin);
    constexpr size_t chunk = 32u << 20;
    // 17 files of 32 MiB make 544 MiB. One pack is held in memory at a time, and the differing
    // seeds keep the packs from being equal. The bytes are generated before file looks for an
    // existing pack, so a repeated run still spends that time.
    for (unsigned i = 0; i < 17; ++i)
        file(resources + "/pack-" + std::to_string(i) + ".bin", fillerBytes(chunk, 1000 + i), me, admin);
}

void SamplePopulation::makeGeneratedApps(int count) {
    const uid_t me = user_.uid;
    const gid_t admin = adminGroup;
    // Names, versions and sizes follow from i alone, so a larger count extends the earlier set
    // without changing it. Number 15 is Generated App 0015, version 2.5.0.
    for (int i = 1; i <= count; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%04d", i);
        const std::string name = std::string("Generated App ") + number;
        Bundle app{"/Applications/" + name + ".app", std::string("com.example.generated.app") + number, name,
                   std::to_string(1 + i % 7) + "." + std::to_string(i % 10) + ".0", me, admin, {}, {}};
        makeBundle(app);
        // The shapes of real bundles: localized resources, a nib, assets and,
        // for some, a framework.
        const std::string resources = app.path + "/Contents/Resources";
        for (const char* language : {"en.lproj", "de.lproj", "ja.lproj", "zh-Hans.lproj"}) {
            dir(resources + "/" + language, me, admin);
            file(resources + "/" + language + "/Localizable.strings", fillerBytes(2000 + i % 500, i), me, admin);
            file(resources + "/" + language + "/InfoPlist.strings", fillerBytes(300, i + 1), me, admin);
        }
        dir(resources + "/Base.lproj", me, admin);
        dir(resources + "/Base.lproj/MainMenu.nib", me, admin);
        // Sizes vary from 20000 to 28999 bytes; application 300 gets 20000 + 11100 % 9000 = 22100.
        file(resources + "/Base.lproj/MainMenu.nib/keyedobjects.nib", fillerBytes(20000 + (i * 37) % 9000, i + 2), me,
             admin);
        // Between 100000 and 499999 bytes: application 100 gets 100000 + 791900 % 400000 = 491900.
        // At the allowed maximum of 10000 applications the product still fits an int.
        file(resources + "/Assets.car", fillerBytes(100000 + (i * 7919) % 400000, i + 3), me, admin);
        if (i % 3 == 0) {
            dir(app.path + "/Contents/Frameworks", me, admin);
            makeFramework(app.path + "/Contents/Frameworks", "Support", me, admin,
                          {{"Resources/data.bin", fillerBytes(50000, i + 4)}});
        }
    }
}

// Builds a small application that stands at path for a real one kept at target. The target is
// recorded twice, by identifier in Info.plist and by location in real_app_path.txt, and the two
// must describe the same application.
void SamplePopulation::makeStubPortal(const std::string& path, const std::string& target,
                                      const std::string& targetIdentifier) {
    const uid_t me = user_.uid;
    const gid_t admin = adminGroup;
    dir(path, me, admin);
    dir(path + "/Contents", me, admin);
    dir(path + "/Contents/MacOS", me, admin);
    dir(path + "/Contents/Resources", me, admin);
    file(path + "/Contents/Info.plist",
         Value(Dictionary{{"CFBundleIdentifier", targetIdentifier + ".moorwick.stub"},
                          {"CFBundleExecutable", "launcher"},
                          {"CFBundlePackageType", "APPL"},
                          {"CFBundleShortVersionString", "1.0"},
                          {"MoorwickTargetBundleIdentifier", targetIdentifier},
                          {"MoorwickPortalFormatVersion", 1}})
             .serialize(plist::Format::xml),
         me, admin);
    file(path + "/Contents/Resources/real_app_path.txt", target + "\n", me, admin);
    executable(path + "/Contents/MacOS/launcher", me, admin);
    // Built without makeBundle, so it has to report itself. It is not added to toSeal_ and stays
    // unsigned.
    made_.push_back({{"path", path}, {"identifier", targetIdentifier + ".moorwick.stub"}, {"owner", me}});
}

// Lays out a library on the volume with applications in different states of being moved out.
// Bundles are made before the link or stub that points to them, and a portal goes into
// /Applications only if nothing has that name there yet.
void SamplePopulation::makeExternalSamples(const std::string& volume) {
    const uid_t me = user_.uid;
    const gid_t admin = adminGroup;
    const std::string library = volume + "/" + externalLibraryName;
    // The library folder carries the user's own group, unlike the bundles in it, which carry the
    // admin group as those in /Applications do.
    dir(library, me, user_.gid);
    // Moved out and linked back: a link in place of the whole bundle.
    makeBundle({library + "/Relocated Notes.app", "com.example.relocatednotes", "Relocated Notes", "4.1", me, admin, {},
                {}});
    link("/Applications/Relocated Notes.app", library + "/Relocated Notes.app", me, admin);
    // Moved out with a stub application in its place.
    makeBundle({library + "/Stubbed Maps.app", "com.example.stubbedmaps", "Stubbed Maps", "2.2", me, admin, {}, {}});
    makeStubPortal("/Applications/Stubbed Maps.app", library + "/Stubbed Maps.app", "com.example.stubbedmaps");
    // Kept out of the search index, still linked.
    dir(library + "/Moorwick.noindex", me, admin);
    makeBundle({library + "/Moorwick.noindex/Hidden Player.app", "com.example.hiddenplayer", "Hidden Player", "8.0", me,
                admin, {}, {}});
    link("/Applications/Hidden Player.app", library + "/Moorwick.noindex/Hidden Player.app", me, admin);
    // In the library without a portal.
    makeBundle({library + "/Unlinked Paint.app", "com.example.unlinkedpaint", "Unlinked Paint", "1.0", me, admin, {}, {}});
    // A folder with a single application in it, and again no link or stub in /Applications.
    dir(library + "/Boxed Editor", me, admin);
    makeBundle({library + "/Boxed Editor/Boxed Editor.app", "com.example.boxededitor", "Boxed Editor", "5.5", me, admin,
                {}, {}});
    // A suite moved out as a whole, its folder linked back.
    dir(library + "/Toolbox", me, admin);
    makeBundle({library + "/Toolbox/Hammer.app", "com.example.toolbox.hammer", "Hammer", "2.0", me, admin, {}, {}});
    makeBundle({library + "/Toolbox/Saw.app", "com.example.toolbox.saw", "Saw", "2.0", me, admin, {}, {}});
    // One link for the folder serves both applications, so neither has an entry of its own in
    // /Applications.
    link("/Applications/Toolbox", library + "/Toolbox", me, admin);
    // An older copy of a local application: the local one waits to be moved out.
    makeBundle({library + "/TextPad.app", "com.example.TextPad", "TextPad", "2.3.0", me, admin, {}, {}});
    // The App Store keeps this one in the volume's own Applications folder.
    dir(volume + "/Applications", root, wheel, 0775);
    // Owned by root like the store samples in /Applications, so sealing it takes the confined root
    // branch even though it lies on the external volume.
    Bundle store{volume + "/Applications/Store Puzzle.app", "com.example.storepuzzle", "Store Puzzle", "6.0", root,
                 wheel, {}, {}};
    makeBundle(store);
    dir(store.path + "/Contents/_MASReceipt", root, wheel);
    file(store.path + "/Contents/_MASReceipt/receipt", "0\x82\x10\x00" + fillerBytes(4096, 6), root, wheel);
}

}  // namespace moorwick::host
