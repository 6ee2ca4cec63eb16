#include "tests/support/InstalledProgram.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace moorwick::test {

namespace fsys = std::filesystem;

namespace {

using Identity = std::pair<dev_t, ino_t>;

std::optional<Identity> identityOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// The copies this process made, by destination: one that still has the
// identity it was made with is the same copy, unchanged by the test.
std::map<std::string, Identity>& copiesMade() {
    static std::map<std::string, Identity> made;
    return made;
}

// A copied file keeps its permission bits; a folder is made under the
// process's umask, so its bits are set again from the original's.
void copyTree(const std::string& from, const std::string& to, std::error_code& ec) {
    fsys::copy(from, to, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks, ec);
    if (ec) return;
    const auto top = fsys::status(from, ec);
    if (ec) return;
    fsys::permissions(to, top.permissions(), ec);
    for (auto it = fsys::recursive_directory_iterator(from, ec); !ec && it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
        const auto entry = it->symlink_status(ec);
        if (ec) return;
        if (entry.type() != fsys::file_type::directory) continue;
        fsys::permissions(fsys::path(to) / it->path().lexically_relative(from), entry.permissions(), ec);
    }
}

}  // namespace

std::string bundleOf(const std::string& executable) {
    const auto contents = executable.rfind("/Contents/");
    if (contents == std::string::npos || contents == 0)
        throw std::runtime_error("not the executable of a bundle: " + executable);
    return executable.substr(0, contents);
}

std::string installedProgram(const std::string& builtExecutable, const std::string& applications) {
    const std::string built = bundleOf(builtExecutable);
    const std::string name = fsys::path(built).filename();
    const std::string installed = applications + "/" + name;
    const std::string executable = installed + builtExecutable.substr(built.size());

    auto& made = copiesMade();
    if (const auto it = made.find(installed); it != made.end() && identityOf(installed) == it->second) return executable;
    made.erase(installed);

    // Copied beside its place and renamed into it: the bundle at its place is
    // whole or absent, never half copied.
    const std::string partial = applications + "/." + name + ".copying-" + std::to_string(::getpid());
    std::error_code ec;
    fsys::create_directories(applications, ec);
    if (ec) throw std::runtime_error("cannot create " + applications + ": " + ec.message());
    fsys::remove_all(partial, ec);
    copyTree(built, partial, ec);
    if (ec) {
        std::error_code ignored;
        fsys::remove_all(partial, ignored);
        throw std::runtime_error("cannot copy " + built + " to " + applications + ": " + ec.message());
    }
    // What stands at the place is replaced, as the Finder replaces it when asked.
    fsys::remove_all(installed, ec);
    if (!ec) fsys::rename(partial, installed, ec);
    if (ec) throw std::runtime_error("cannot install " + installed + ": " + ec.message());
    if (::access(executable.c_str(), X_OK) != 0)
        throw std::runtime_error("the installed copy has no executable at " + executable);
    made[installed] = *identityOf(installed);
    return executable;
}

}  // namespace moorwick::test
