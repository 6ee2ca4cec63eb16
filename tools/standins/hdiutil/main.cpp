// Stand-in for the disk-image tool, for two kinds of image.
//
// A sparse bundle (`hdiutil create -type SPARSEBUNDLE -fs APFS`) is a real
// disk of the world: attached (`attach -plist -noautofsck -nomount`), it is a
// loop device with its whole disk, APFS partition, container and volumes,
// listed by `info -plist` and by the disk utility, and `detach /dev/diskN`
// takes it away (see tools/standins/diskfacts/DiskImages.hpp).
//
// A read-only image (.dmg) here is an archive (zip or tar) of the volume's
// content. `hdiutil attach -readonly -nobrowse -noautoopen -mountpoint
// <folder> <image>` lays that content out in the (empty) folder and records
// the attachment; `hdiutil detach <folder>` removes the content again and
// forgets it. What the program reads out of it is the same as from a volume.
#include "../ditto/ArchiveExtraction.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tools/host/client/BrokerClient.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/standins/diskfacts/DiskFacts.hpp"
#include "tools/standins/diskfacts/DiskImages.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace images = moorwick::standin::disk_images;

int usage() {
    std::fprintf(stderr,
                 "Usage: hdiutil <verb> <options>\n"
                 "  create -size <size> -type SPARSEBUNDLE -fs APFS -volname <name> <image>\n"
                 "  attach [-plist] [-noautofsck] [-nomount] <image>\n"
                 "  attach -readonly -nobrowse -noautoopen -mountpoint <folder> <image>\n"
                 "  detach [-force] <device | folder>\n"
                 "  info [-plist]\n");
    return 1;
}

// Turns a refusal into its message and exit status. The verbs throw from wherever they are, and
// main's catch brings the refusal here.
int refused(const images::Refusal& refusal) {
    std::fprintf(stderr, "hdiutil: %s\n", refusal.what());
    return refusal.status;
}

void printPlist(const moorwick::plist::Value& value) {
    std::fputs(value.serialize(moorwick::plist::Format::xml).c_str(), stdout);
}

// Goes by what the folder holds, not by its extension. For an ordinary file neither path below it
// can exist, so an archive image gives false.
bool isSparseBundle(const std::string& path) {
    struct stat st{};
    return ::stat((path + "/Info.plist").c_str(), &st) == 0 && ::stat((path + "/bands").c_str(), &st) == 0;
}

int create(const std::vector<std::string>& args) {
    std::string size, type, fs, name, path;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps i onto the option's value so that the loop does not take it for the image path:
        // for -size at index 1 it returns argument 2, and the loop goes on at 3. An option at the
        // very end is refused instead of reading past the list.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw images::Refusal("create: " + a + " needs a value");
            return args[++i];
        };
        if (a == "-size") size = value();
        else if (a == "-type") type = value();
        else if (a == "-fs") fs = value();
        else if (a == "-volname") name = value();
        else if (!a.empty() && a[0] == '-') throw images::Refusal("create: unknown option " + a);
        else if (path.empty()) path = a;
        else return usage();
    }
    // A missing -type or -fs is not caught here; it stays empty and is refused by the next check.
    if (path.empty() || size.empty()) return usage();
    if (type != "SPARSEBUNDLE" || fs != "APFS")
        throw images::Refusal("create failed - this system makes APFS sparse bundles only");
    const std::string made = images::create(path, images::parseSize(size), name.empty() ? "untitled" : name);
    std::printf("created: %s\n", made.c_str());
    return 0;
}

// Options may come in any order, and the last argument that is not an option is the image. The
// image is attached first and its volumes are mounted afterwards, unless -nomount was given.
int attachBundle(const std::vector<std::string>& args) {
    bool plist = false, mount = true;
    std::string path;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-plist") plist = true;
        else if (a == "-nomount") mount = false;
        else if (a == "-noautofsck" || a == "-nobrowse" || a == "-noautoopen" || a == "-noverify") continue;
        else if (a == "-readonly") throw images::Refusal("attach failed - a sparse bundle attaches read-write here");
        else if (!a.empty() && a[0] == '-') throw images::Refusal("attach: unknown option " + a);
        else path = a;
    }
    moorwick::host::DiskRecord image = images::attach(path);
    if (mount) {
        for (const auto& volume : image.volumes) {
            // Volumes that already have a mount point are left alone. A broker error is rethrown
            // as a Refusal because that is the only type main catches.
            if (volume.mountPoint) continue;
            try {
                moorwick::host::BrokerClient().call({{"verb", "mount"}, {"volume", volume.uuid}});
            } catch (const moorwick::host::HostError& e) {
                throw images::Refusal("attach failed - " + e.message());
            }
        }
        // The record returned by attach is older than the mounts, so the image is looked up again
        // to get its mount points; if it is not listed, the earlier record is used. It is copied
        // because the pointer leads into registry, which ends with this block.
        auto registry = moorwick::standin::loadRegistry();
        if (const auto* attached = images::imageNamed(registry, "/dev/" + image.identifier.value_or(""))) image = *attached;
    }
    const auto entities = images::systemEntities(image);
    if (plist) {
        printPlist(moorwick::plist::Value(moorwick::plist::Dictionary{{"system-entities", entities}}));
    } else {
        // One line per entity with tabs between the fields. The last field is left empty for an
        // entity without a mount point, so the number of columns stays the same.
        for (const auto& entity : entities) {
            const auto& e = *entity.dictionaryValue();
            std::printf("%s\t%s\t%s\n", e.at("dev-entry").stringValue()->c_str(), e.at("content-hint").stringValue()->c_str(),
                        e.count("mount-point") ? e.at("mount-point").stringValue()->c_str() : "");
        }
    }
    return 0;
}

// Where attachments are recorded: one file per mount folder, named after its
// device and inode.
std::string recordFor(const std::string& mount) {
    // Device and inode identify the folder however its path is spelled, so x and x/ lead to the
    // same record. A path that is missing or not a folder gives an empty string, which callers
    // must test for.
    struct stat st{};
    if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    const char* tmp = std::getenv("TMPDIR");
    // Attach and detach have to run with the same TMPDIR, or detach looks for the record in
    // another place.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/.hdiutil-attachments";
    ::mkdir(dir.c_str(), 0700);
    return dir + "/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

// A folder that cannot be opened counts as not empty, so attach refuses it.
bool isEmptyFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) empty = false;
    ::closedir(dir);
    return empty;
}

// Empties the folder but keeps the folder itself, since it is the caller's mount point.
void removeContents(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    // The names are collected first so that nothing is deleted while the folder is still being
    // read.
    std::vector<std::string> children;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) children.push_back(e->d_name);
    ::closedir(dir);
    for (const auto& c : children) {
        const std::string child = path + "/" + c;
        struct stat st{};
        if (::lstat(child.c_str(), &st) != 0) continue;
        // lstat reports a link to a folder as a link, so it is unlinked and its target is not
        // entered. A real folder is opened up to 0700 first, because unpacking keeps modes and
        // children cannot be removed from one with 0555.
        if (S_ISDIR(st.st_mode)) {
            ::chmod(child.c_str(), 0700);
            removeContents(child);
            ::rmdir(child.c_str());
        } else {
            ::unlink(child.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "create") return create(args);
        if (!args.empty() && args[0] == "info") {
            auto registry = moorwick::standin::loadRegistry();
            const auto listing = images::info(registry);
            if (args.size() == 2 && args[1] == "-plist") {
                printPlist(moorwick::plist::Value(listing));
            } else {
                for (const auto& image : *listing.at("images").arrayValue())
                    std::printf("image-path      : %s\n", image.string("image-path").value_or("").c_str());
            }
            return 0;
        }
        // Both kinds of image share the verb attach, and the last argument decides. Anything that
        // is not a bundle falls through to the archive form after the try block.
        if (!args.empty() && args[0] == "attach" && !args.back().empty() && isSparseBundle(args.back()))
            return attachBundle(args);
        if (!args.empty() && args[0] == "detach" && args.size() >= 2) {
            const bool force = std::find(args.begin(), args.end(), "-force") != args.end();
            auto registry = moorwick::standin::loadRegistry();
            if (const auto* image = images::imageNamed(registry, args.back())) {
                // Taken before detaching, so that the message does not depend on what detach
                // leaves in the registry.
                const std::string name = image->identifier.value_or("");
                images::detach(*image, force);
                std::printf("\"%s\" ejected.\n", name.c_str());
                return 0;
            }
            // rfind with position 0 can match only at the start, so this is a prefix test. A
            // device such as /dev/disk7 that the registry does not know ends here, while a folder
            // goes on to the lookup by record.
            if (args.back().rfind("/dev/disk", 0) == 0) {
                std::fprintf(stderr, "hdiutil: detach failed - No such file or directory\n");
                return 1;
            }
        }
    } catch (const images::Refusal& refusal) {
        return refused(refusal);
    }
    if (args.size() == 7 && args[0] == "attach" && args[1] == "-readonly" && args[2] == "-nobrowse" &&
        args[3] == "-noautoopen" && args[4] == "-mountpoint") {
        const std::string mount = args[5], image = args[6];
        const std::string record = recordFor(mount);
        // The folder must be empty because detaching later deletes everything in it, which would
        // include files that were there before.
        if (record.empty() || !isEmptyFolder(mount)) {
            std::fprintf(stderr, "hdiutil: attach failed - mount point is not an empty folder\n");
            return 1;
        }
        if (moorwick::standins::extractArchive(image, mount, "hdiutil") != 0) {
            // Unpacking can stop halfway, and leftover entries would make the next attach refuse
            // the folder as not empty.
            removeContents(mount);
            std::fprintf(stderr, "hdiutil: attach failed - image not recognized\n");
            return 1;
        }
        // Written only once unpacking has succeeded. Detach tests that this file exists and does
        // not read the image path stored in it.
        const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::write(fd, image.data(), image.size());
            ::close(fd);
        }
        // The device name is the same for every archive image; detaching one goes by its folder.
        std::printf("/dev/disk9s1\tApple_HFS\t%s\n", mount.c_str());
        return 0;
    }
    if (args.size() == 2 && args[0] == "detach") {
        const std::string record = recordFor(args[1]);
        // Without a record the folder was not attached here, and stopping now keeps removeContents
        // from wiping an ordinary folder.
        if (record.empty() || ::access(record.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "hdiutil: detach failed - No such file or directory\n");
            return 1;
        }
        // The record goes last: if the run is interrupted during the removal, the folder still
        // counts as attached and can be detached again.
        removeContents(args[1]);
        ::unlink(record.c_str());
        std::printf("\"disk9\" ejected.\n");
        return 0;
    }
    return usage();
}
