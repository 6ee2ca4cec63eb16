/*
 * Makes, attaches, lists and detaches sparse-bundle images, doing the file work here and leaving
 * the device work to the broker. Both create and attach open the single band themselves and pass
 * its descriptor with the request, while detach sends just the disk's UUID. Broker errors in these
 * three reach the caller as a Refusal with a reworded message. The functions info and imageNamed
 * read a registry the caller has loaded, so they show the disks as they were at that load.
 */
#include "tools/standins/diskfacts/DiskImages.hpp"

#include "tools/host/client/BrokerClient.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/standins/diskfacts/DiskFacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace moorwick::standin::disk_images {
namespace {

using host::HostError;
using host::HostErrorCode;
using plist::Array;
using plist::Dictionary;
using plist::Value;

// Written by create and required by attach: if it changes, bundles made earlier are no longer
// recognized.
constexpr const char* bundleType = "com.apple.diskimage.sparsebundle";
// These three type strings go out as content hints in systemEntities; no code here compares
// against them.
constexpr const char* apfsPartition = "7C3457EF-0000-11AA-AA11-00306543ECAC";
constexpr const char* apfsContainer = "EF57347C-0000-11AA-AA11-00306543ECAC";
constexpr const char* apfsVolume = "41504653-0000-11AA-AA11-00306543ECAC";
// Upper bound in bytes for the Info.plist that attach reads into memory, since its length comes
// from the bundle itself.
constexpr size_t infoLimit = 65536;

// Owns one descriptor and closes it when the scope ends, also when a Refusal is thrown. It may
// hold -1, so the result of an open can be wrapped first and checked afterwards.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name must be new: O_EXCL refuses an existing entry. A short write counts as failure, and
// empty content passes because writing 0 bytes returns 0.
void writeAll(int dir, const char* name, const std::string& bytes) {
    Fd file(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0 || ::write(file.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(file.fd) != 0)
        throw Refusal(std::string("create failed - ") + std::strerror(errno));
}

// Best effort, for cleaning up after a failed create: errors are ignored so that the first failure
// stays the one reported.
void removeTree(int parent, const std::string& name) {
    int dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        // From here the listing owns the descriptor and closedir closes it; only when fdopendir
        // fails is it closed directly.
        if (DIR* listing = ::fdopendir(dir)) {
            // Names are gathered before anything is removed, because deleting entries while
            // readdir walks them makes it unspecified which ones it still returns.
            std::vector<std::string> children;
            while (dirent* e = ::readdir(listing))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) children.push_back(e->d_name);
            // A plain unlink handles files and symbolic links, so links are removed and not
            // followed. It fails on a directory, which is then emptied by recursion.
            for (const auto& child : children)
                if (::unlinkat(dirfd(listing), child.c_str(), 0) != 0) removeTree(dirfd(listing), child);
            ::closedir(listing);
        } else {
            ::close(dir);
        }
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Codes without fixed wording keep the broker's own message.
std::string hostMessage(const HostError& e) {
    switch (e.hostCode()) {
    case HostErrorCode::busy: return "Resource busy";
    case HostErrorCode::notFound: return "No such file or directory";
    case HostErrorCode::notPermitted: return "Operation not permitted";
    default: return e.message();
    }
}

// Unlike the helper of the same name in DiskFacts.cpp, this one refuses a path that does not
// resolve.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) throw Refusal(std::string("attach failed - ") + std::strerror(errno));
    return buffer;
}

}  // namespace

// strtod leaves the end pointer at the unit: "1.5g" is 1.5 times 1073741824, so 1610612736 bytes,
// and "8b" is 4096. A number with no unit counts bytes.
std::uint64_t parseSize(const std::string& text) {
    if (text.empty()) throw Refusal("create: the size is missing");
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    const std::string unit = end ? std::string(end) : "";
    double factor = 1;
    if (unit == "b" || unit == "B") factor = 512;
    else if (unit == "k" || unit == "K") factor = 1024.0;
    else if (unit == "m" || unit == "M") factor = 1024.0 * 1024;
    else if (unit == "g" || unit == "G") factor = 1024.0 * 1024 * 1024;
    else if (unit == "t" || unit == "T") factor = 1024.0 * 1024 * 1024 * 1024;
    else if (!unit.empty()) throw Refusal("create: invalid size " + text);
    // Written as a negation so that NaN is refused along with zero and negative numbers. A bare
    // "m" also ends here, since strtod finds no number and returns 0.
    if (!(number > 0)) throw Refusal("create: invalid size " + text);
    // The conversion drops the fraction: "0.3k" is 307.2 and becomes 307.
    return static_cast<std::uint64_t>(number * factor);
}

std::string bundlePath(const std::string& path) {
    // Trailing slashes go first, so "/a/x.sparsebundle/" is seen to have its extension and does
    // not get a second one.
    std::string out = path;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return endsWith(out, ".sparsebundle") ? out : out + ".sparsebundle";
}

std::string create(const std::string& path, std::uint64_t size, const std::string& volumeName) {
    const std::string bundle = bundlePath(path);
    // "/tmp/x.sparsebundle" splits into "/tmp" and "x.sparsebundle". A bundle directly under the
    // root leaves an empty parent, which is opened as "/" below.
    const std::string parentPath = bundle.substr(0, bundle.rfind('/'));
    const std::string leaf = bundle.substr(bundle.rfind('/') + 1);
    Fd parent(::open(parentPath.empty() ? "/" : parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) throw Refusal(std::string("create failed - ") + std::strerror(errno));
    // This stays outside the try block: if the name is already taken, the cleanup must not run, or
    // it would delete what was there before.
    if (::mkdirat(parent.fd, leaf.c_str(), 0755) != 0) throw Refusal(std::string("create failed - ") + std::strerror(errno));
    try {
        Fd dir(::openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0 || ::mkdirat(dir.fd, "bands", 0755) != 0)
            throw Refusal(std::string("create failed - ") + std::strerror(errno));
        // Both sizes are the same because the one band holds the whole image; attach refuses a
        // bundle where they differ.
        const std::string info =
            Value(Dictionary{{"CFBundleInfoDictionaryVersion", "6.0"},
                             {"band-size", static_cast<int64_t>(size)},
                             {"bundle-backingstore-version", 1},
                             {"diskimage-bundle-type", bundleType},
                             {"size", static_cast<int64_t>(size)}})
                .serialize(plist::Format::xml);
        writeAll(dir.fd, "Info.plist", info);
        writeAll(dir.fd, "Info.bckup", info);
        writeAll(dir.fd, "token", "");
        Fd bands(::openat(dir.fd, "bands", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Skipping the second open when the first failed keeps the first errno for the message.
        Fd band(bands.fd < 0 ? -1 : ::openat(bands.fd, "0", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        // Sets the length without writing data, so a file system with sparse files need not
        // allocate the blocks. The length must equal the recorded size, which attach checks.
        if (band.fd < 0 || ::ftruncate(band.fd, static_cast<off_t>(size)) != 0)
            throw Refusal(std::string("create failed - ") + std::strerror(errno));
        try {
            // The band already has its full length at this point and stays open until the broker
            // has answered.
            host::BrokerClient().call({{"verb", "format-image"}, {"bundle", realPath(bundle)}, {"name", volumeName}}, band.fd);
        } catch (const HostError& e) {
            throw Refusal("create failed - " + hostMessage(e));
        }
        ::fsync(dir.fd);
    } catch (...) {
        // Unwinding has already closed the descriptors opened inside the try block; parent was
        // opened before it and is still valid for the removal.
        removeTree(parent.fd, leaf);
        throw;
    }
    return bundle;
}

// Checks the bundle's form before the broker is asked. Whatever is wrong with that form, the user
// sees the same "image not recognized".
host::DiskRecord attach(const std::string& path) {
    const std::string bundle = realPath(path);
    Fd dir(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) throw Refusal("attach failed - image not recognized");
    // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO; the S_ISREG test
    // then rejects it. The band is opened the same way.
    Fd infoFile(::openat(dir.fd, "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (infoFile.fd < 0 || ::fstat(infoFile.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(infoLimit))
        throw Refusal("attach failed - image not recognized");
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (::read(infoFile.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw Refusal("attach failed - image not recognized");
    auto parsed = Value::tryParse(text);
    const auto bandSize = parsed ? parsed->integer("band-size") : std::nullopt;
    const auto size = parsed ? parsed->integer("size") : std::nullopt;
    // Only band 0 is opened below, so an image split into smaller bands has to be refused here.
    if (!parsed || parsed->string("diskimage-bundle-type") != std::string(bundleType) || !bandSize || !size ||
        *bandSize != *size)
        throw Refusal("attach failed - image not recognized");
    Fd bands(::openat(dir.fd, "bands", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Opened for writing as well, so a user who may not write the band cannot attach the image.
    Fd band(bands.fd < 0 ? -1 : ::openat(bands.fd, "0", O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat bandStatus{};
    if (band.fd < 0 || ::fstat(band.fd, &bandStatus) != 0 || !S_ISREG(bandStatus.st_mode) ||
        bandStatus.st_size != static_cast<off_t>(*size))
        throw Refusal("attach failed - image not recognized");
    try {
        return host::BrokerClient().call({{"verb", "attach-image"}, {"bundle", bundle}}, band.fd).get<host::DiskRecord>();
    } catch (const HostError& e) {
        // The broker's invalidRequest is worded like the local checks, so a rejected image reads
        // the same wherever it was found out.
        throw Refusal("attach failed - " + (e.hostCode() == HostErrorCode::invalidRequest ? "image not recognized"
                                                                                             : hostMessage(e)));
    }
}

Array systemEntities(const host::DiskRecord& image) {
    const std::string whole = image.identifier.value_or("");
    Array out{Value(Dictionary{{"content-hint", "GUID_partition_scheme"},
                               {"dev-entry", "/dev/" + whole},
                               {"potentially-mountable", false},
                               {"unmapped-content-hint", "GUID_partition_scheme"}})};
    // An image without a container record lists its whole disk alone, without volumes.
    if (!image.container) return out;
    out.push_back(Value(Dictionary{{"content-hint", "Apple_APFS"},
                                   {"dev-entry", "/dev/" + image.container->physicalStore},
                                   {"potentially-mountable", false},
                                   {"unmapped-content-hint", apfsPartition}}));
    out.push_back(Value(Dictionary{{"content-hint", apfsContainer},
                                   {"dev-entry", "/dev/" + image.container->identifier},
                                   {"potentially-mountable", false},
                                   {"unmapped-content-hint", apfsContainer}}));
    for (const auto& volume : image.volumes) {
        Dictionary entity{{"content-hint", apfsVolume},
                          {"dev-entry", "/dev/" + volume.identifier},
                          {"potentially-mountable", true},
                          {"unmapped-content-hint", apfsVolume},
                          {"volume-kind", "apfs"}};
        // The key is left out for an unmounted volume, not set to an empty string.
        if (volume.mountPoint) entity["mount-point"] = *volume.mountPoint;
        out.push_back(Value(std::move(entity)));
    }
    return out;
}

Dictionary info(host::Registry& registry) {
    Array images;
    for (auto* disk : attachedDisks(registry)) {
        // A disk with no bundle path is not an image and is not listed.
        if (!disk->bundle) continue;
        // The block count is in 512-byte units: an image of 1073741824 bytes has 2097152 blocks.
        images.push_back(Value(Dictionary{{"autodiskmount", true},
                                          {"blockcount", static_cast<int64_t>(disk->size / 512)},
                                          {"blocksize", 512},
                                          {"image-encrypted", false},
                                          {"image-path", *disk->bundle},
                                          {"image-type", "sparse bundle disk image"},
                                          {"owner-uid", static_cast<int64_t>(registry.uid)},
                                          {"removable", true},
                                          {"system-entities", systemEntities(*disk)},
                                          {"writeable", true}}));
    }
    return Dictionary{{"framework", "671.100.2"}, {"images", images}, {"revision", "671.100.2"}, {"vendor", "Apple"}};
}

// Naming a volume, partition or container of an image gives the whole image. The result is null
// for an unknown key and for a disk that is not an image; otherwise it points into the registry.
const host::DiskRecord* imageNamed(host::Registry& registry, const std::string& key) {
    auto device = resolve(registry, key);
    if (device && device->disk->bundle) return device->disk;
    return nullptr;
}

void detach(const host::DiskRecord& image, bool force) {
    try {
        // The UUID tells the broker which disk is meant; the identifier serves only for the
        // message below.
        host::BrokerClient().call({{"verb", "detach-image"}, {"disk", image.uuid}, {"force", force}});
    } catch (const HostError& e) {
        // A busy device gives exit status 16, and other broker errors give 1.
        throw Refusal("couldn't unmount \"" + image.identifier.value_or("") + "\" - " + hostMessage(e),
                      e.hostCode() == HostErrorCode::busy ? 16 : 1);
    }
}

}  // namespace moorwick::standin::disk_images
