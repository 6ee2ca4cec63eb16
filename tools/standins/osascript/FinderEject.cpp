/*
 * Turns a mount path into the drive that holds it and asks the broker to eject that drive. The
 * path is resolved first, then matched against the mount points in the registry; the drive's uuid,
 * not the volume's, goes into the request. Refusals found here and errors thrown by the broker
 * both end as an execution error with exit status 1, and success prints nothing.
 */
#include "tools/standins/osascript/FinderEject.hpp"

#include "tools/host/client/BrokerClient.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/Registry.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/standins/osascript/FinderConsent.hpp"
#include "tools/standins/osascript/ScriptString.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace moorwick::standin {
namespace {

constexpr const char* kPrefix = "tell application id \"com.apple.finder\" to eject (POSIX file ";
constexpr const char* kSuffix = " as alias)";

// The position printed after "0:" is the prefix's length, 60, where the quoted path begins.
int error(const std::string& text, int number) {
    std::fprintf(stderr, "0:%zu: execution error: Finder got an error: %s (%d)\n", std::strlen(kPrefix), text.c_str(),
                 number);
    return 1;
}

}  // namespace

std::optional<std::string> parseFinderEject(const std::string& script) {
    if (script.rfind(kPrefix, 0) != 0) return std::nullopt;
    size_t pos = std::strlen(kPrefix);
    auto path = quotedScriptString(script, pos);
    // Compares the whole rest of the script with the suffix, so both a missing ")" and extra text
    // after it are refused.
    if (!path || script.compare(pos, std::string::npos, kSuffix) != 0) return std::nullopt;
    return path;
}

int finderEject(const std::string& path) {
    if (!finderConsented()) {
        std::fprintf(stderr, "0:%zu: execution error: Not authorized to send Apple events to Finder. (-1743)\n",
                     std::strlen(kPrefix));
        return 1;
    }
    char resolved[PATH_MAX];
    // realpath removes symbolic links, "..", and trailing slashes, because the mount points are
    // compared as plain text below. It needs a buffer of PATH_MAX bytes.
    if (path.empty() || path[0] != '/' || !::realpath(path.c_str(), resolved)) {
        std::fprintf(stderr, "0:%zu: execution error: File %s wasn’t found. (-43)\n", std::strlen(kPrefix),
                     path.c_str());
        return 1;
    }
    // `drive` and `volume` point into this object, so it must stay alive and unchanged until the
    // last message is built.
    host::Registry registry = host::Registry::load(host::world_paths::registryPath());
    const host::DiskRecord* drive = nullptr;
    const host::VolumeRecord* volume = nullptr;
    for (const auto& disk : registry.disks)
        for (const auto& v : disk.volumes)
            if (v.mountPoint && *v.mountPoint == resolved) drive = &disk, volume = &v;
    // Only a mounted volume is a disk the Finder can eject.
    if (!drive) return error(std::string("Can’t make alias \"") + resolved + "\" into type disk.", -1700);
    // An internal drive is turned down here, before the broker is asked.
    if (drive->internal)
        return error("The operation can’t be completed because the disk “" + volume->name + "” is in use.", -10000);
    try {
        host::BrokerClient().call({{"verb", "eject"}, {"disk", drive->uuid}});
    } catch (const host::HostError& e) {
        // Only the busy code has its own wording and number, -47; other host errors pass on their
        // message under -10000.
        if (e.hostCode() == host::HostErrorCode::busy)
            return error("The disk “" + volume->name + "” wasn’t ejected because one or more programs may be using it.",
                         -47);
        return error(e.message(), -10000);
    }
    return 0;
}

}  // namespace moorwick::standin
