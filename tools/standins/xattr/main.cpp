// Stand-in for the extended-attribute tool: `xattr -d[r][s] <name> <path>`
// removes one attribute, from every item below the path with -r, from links
// themselves with -s. Attributes the program names N live as "user.N" here.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// main sets these before the first removeFrom call, and they stay unchanged through the recursion.
bool recursive = false, onLinks = false;
std::string attribute;

// Returns false if anything at or below the path failed, but carries on with the remaining items
// after a failure.
bool removeFrom(const std::string& path) {
    struct stat st{};
    if ((onLinks ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) {
        std::fprintf(stderr, "xattr: No such file: %s\n", path.c_str());
        return false;
    }
    bool ok = true;
    const int r = onLinks ? ::lremovexattr(path.c_str(), attribute.c_str()) : ::removexattr(path.c_str(), attribute.c_str());
    // An attribute that was not there counts as removed. Linux does not allow user attributes on
    // symbolic links, so EPERM on a link is no failure either.
    if (r != 0 && errno != ENODATA && !(S_ISLNK(st.st_mode) && errno == EPERM)) {
        std::fprintf(stderr, "xattr: [Errno %d] %s: '%s'\n", errno, std::strerror(errno), path.c_str());
        ok = false;
    }
    if (recursive && S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return false;
        // The names are collected and the folder closed before going deeper, so deep trees do not
        // hold a descriptor open for each level.
        std::vector<std::string> children;
        while (dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) children.push_back(e->d_name);
        ::closedir(dir);
        // The call stands before && ok so that it still runs after an earlier child has failed.
        for (const auto& c : children) ok = removeFrom(path + "/" + c) && ok;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // The options must form a single word containing d, such as -drs.
    if (argc != 4 || argv[1][0] != '-' || !std::strchr(argv[1], 'd')) {
        std::fprintf(stderr, "usage: xattr -d[rs] <attribute> <file>\n");
        return 1;
    }
    for (const char* f = argv[1] + 1; *f; ++f) {
        if (*f == 'r') recursive = true;
        else if (*f == 's') onLinks = true;
        else if (*f != 'd') {
            std::fprintf(stderr, "xattr: unknown option -%c\n", *f);
            return 1;
        }
    }
    attribute = std::string("user.") + argv[2];
    return removeFrom(argv[3]) ? 0 : 1;
}
