// Stand-in for the command that opens files and applications, for what the
// portals ask of it:
//
//   open PATH        PATH an application bundle: start it
//
// As the system does for an application, the bundle's executable (named by
// CFBundleExecutable in Contents/Info.plist) is started in a session of its
// own with standard input on /dev/null, and the command returns at once.
// Anything it cannot open prints the tool's message and exits 1.
#include "platform/plist/PropertyList.hpp"

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: open PATH (this sandbox opens application bundles)\n");
        return 1;
    }
    std::string path = argv[1];
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "The file %s does not exist.\n", path.c_str());
        return 1;
    }
    std::string executable;
    try {
        auto info = moorwick::plist::Value::readFile(path + "/Contents/Info.plist");
        if (auto name = info.string("CFBundleExecutable")) executable = path + "/Contents/MacOS/" + *name;
    } catch (...) {
    }
    if (executable.empty() || ::access(executable.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "The application cannot be opened because its executable is missing.\n");
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    char* childArgv[] = {executable.data(), nullptr};
    int err = posix_spawn(&pid, executable.c_str(), &actions, &attributes, childArgv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) {
        std::fprintf(stderr, "LSOpenURLsWithRole() failed with error %d for the file %s.\n", err, path.c_str());
        return 1;
    }
    return 0;
}
