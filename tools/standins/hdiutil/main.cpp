// Stand-in for the disk-image tool. A disk image here is an archive (zip or
// tar) of the volume's content. `hdiutil attach -readonly -nobrowse
// -noautoopen -mountpoint <folder> <image>` lays that content out in the
// (empty) folder and records the attachment; `hdiutil detach <folder>`
// removes the content again and forgets it. A world's user cannot mount
// file systems, so the content is not a volume of its own; what the program
// reads out of it is the same.
#include "../ditto/ArchiveExtraction.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: hdiutil attach -readonly -nobrowse -noautoopen -mountpoint <folder> <image>\n"
                 "       hdiutil detach <folder>\n");
    return 1;
}

// Where attachments are recorded: one file per mount folder, named after its
// device and inode.
std::string recordFor(const std::string& mount) {
    struct stat st{};
    if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/.hdiutil-attachments";
    ::mkdir(dir.c_str(), 0700);
    return dir + "/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

bool isEmptyFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) empty = false;
    ::closedir(dir);
    return empty;
}

void removeContents(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> children;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) children.push_back(e->d_name);
    ::closedir(dir);
    for (const auto& c : children) {
        const std::string child = path + "/" + c;
        struct stat st{};
        if (::lstat(child.c_str(), &st) != 0) continue;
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
    if (args.size() == 7 && args[0] == "attach" && args[1] == "-readonly" && args[2] == "-nobrowse" &&
        args[3] == "-noautoopen" && args[4] == "-mountpoint") {
        const std::string mount = args[5], image = args[6];
        const std::string record = recordFor(mount);
        if (record.empty() || !isEmptyFolder(mount)) {
            std::fprintf(stderr, "hdiutil: attach failed - mount point is not an empty folder\n");
            return 1;
        }
        if (moorwick::standins::extractArchive(image, mount, "hdiutil") != 0) {
            removeContents(mount);
            std::fprintf(stderr, "hdiutil: attach failed - image not recognized\n");
            return 1;
        }
        const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::write(fd, image.data(), image.size());
            ::close(fd);
        }
        std::printf("/dev/disk9s1\tApple_HFS\t%s\n", mount.c_str());
        return 0;
    }
    if (args.size() == 2 && args[0] == "detach") {
        const std::string record = recordFor(args[1]);
        if (record.empty() || ::access(record.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "hdiutil: detach failed - No such file or directory\n");
            return 1;
        }
        removeContents(args[1]);
        ::unlink(record.c_str());
        std::printf("\"disk9\" ejected.\n");
        return 0;
    }
    return usage();
}
