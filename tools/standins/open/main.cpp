// Stand-in for the command that opens files and applications, for what the
// portals ask of it:
//
//   open [-n] PATH [--args ARGUMENT...]
//                    PATH an application bundle: start it (a new instance
//                    with -n), handing it the arguments after --args
//
// As the system does for an application, the bundle's executable (named by
// CFBundleExecutable in Contents/Info.plist) is started in a session of its
// own with standard input on /dev/null and none of the caller's other
// descriptors (the sandbox's test bench among them: an application the
// system starts is nobody's bench), and the command returns at once.
// Anything it cannot open prints the tool's message and exits 1.
#include "platform/plist/PropertyList.hpp"

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <algorithm>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t at = 0;
    if (at < args.size() && args[at] == "-n") ++at;
    if (at >= args.size() || (at + 1 < args.size() && args[at + 1] != "--args")) {
        std::fprintf(stderr, "Usage: open [-n] PATH [--args ARGUMENT...] (this sandbox opens application bundles)\n");
        return 1;
    }
    std::string path = args[at];
    const std::vector<std::string> forwarded(args.begin() + static_cast<long>(std::min(at + 2, args.size())), args.end());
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
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::string(*entry).rfind("MOORWICK_BENCH_FD=", 0) != 0) environment.push_back(*entry);
    environment.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    std::vector<char*> childArgv{executable.data()};
    for (const auto& a : forwarded) childArgv.push_back(const_cast<char*>(a.c_str()));
    childArgv.push_back(nullptr);
    int err = posix_spawn(&pid, executable.c_str(), &actions, &attributes, childArgv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) {
        std::fprintf(stderr, "LSOpenURLsWithRole() failed with error %d for the file %s.\n", err, path.c_str());
        return 1;
    }
    return 0;
}
