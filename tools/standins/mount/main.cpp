// Stand-in for /sbin/mount. Without arguments it lists the mounted file
// systems in the BSD form ("/dev/disk5s1 on /Volumes/X (apfs, local, nodev,
// nosuid, journaled, noowners, nobrowse)"); with -u it changes the options of
// a mounted volume, and with a device and a folder it mounts a volume there.
// Changes are requests to the world's root broker, which checks the caller;
// a refusal exits 77 (no permission) as the real mount helpers do.
#include "tools/host/client/BrokerClient.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/standins/diskfacts/DiskFacts.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using moorwick::host::BrokerClient;
using moorwick::host::HostError;
using moorwick::host::HostErrorCode;
using moorwick::host::Registry;
using moorwick::host::VolumeRecord;
using namespace moorwick::standin;

namespace {

constexpr int exitUsage = 64;     // EX_USAGE
constexpr int exitNoPermission = 77;  // EX_NOPERM

bool hasOption(const VolumeRecord& v, const std::string& option) {
    return std::find(v.mountOptions.begin(), v.mountOptions.end(), option) != v.mountOptions.end();
}

// Builds the bracketed part of a listing line from the volume's record and, where it is mounted,
// the live flags of its mount point. An external apfs volume recorded with nodev and nosuid,
// writable, with ownership respected and a registry user "u", gives "apfs, local, nodev, nosuid,
// journaled, mounted by u".
std::string describe(const VolumeRecord& v, bool internal, const std::string& user) {
    // The words in the order the BSD mount prints its flags.
    std::vector<std::string> words{v.fsType, "local"};
    struct statvfs st{};
    // A volume without a mount point, or one statvfs fails on, is described from its record alone.
    const bool known = v.mountPoint && ::statvfs(v.mountPoint->c_str(), &st) == 0;
    // nodev and nosuid are what the volume was given as a Mac gives them;
    // the sandbox keeps its own mounts nodev and nosuid for everyone.
    if (hasOption(v, "nodev")) words.push_back("nodev");
    // Either source is enough: the live flag shows a restriction the record does not name, and the
    // record one the live mount does not show. The read-only word below works the same way.
    if ((known && (st.f_flag & ST_NOEXEC)) || hasOption(v, "noexec")) words.push_back("noexec");
    if (hasOption(v, "nosuid")) words.push_back("nosuid");
    if ((known && (st.f_flag & ST_RDONLY)) || hasOption(v, "rdonly")) words.push_back("read-only");
    if (v.fsType == "apfs") words.push_back("journaled");
    if (v.ignoreOwnership) words.push_back("noowners");
    if (hasOption(v, "nobrowse")) words.push_back("nobrowse");
    if (!internal && !user.empty()) words.push_back("mounted by " + user);
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : ", ") + w;
    return text;
}

int listMounts() {
    Registry registry = loadRegistry();
    for (auto* disk : attachedDisks(registry)) {
        for (const auto& volume : disk->volumes) {
            if (!volume.mountPoint) continue;
            std::printf("/dev/%s on %s (%s)\n", volume.identifier.c_str(), volume.mountPoint->c_str(),
                        describe(volume, disk->internal, registry.user).c_str());
        }
        // This line is fixed text, not a registry entry; it follows the volumes of an internal
        // disk.
        if (disk->internal) std::printf("devfs on /dev (devfs, local, nobrowse)\n");
    }
    return 0;
}

// Splits a comma list and drops empty pieces: "nodev,,rdonly," gives nodev and rdonly, and an
// empty text gives nothing.
std::vector<std::string> splitOptions(const std::string& text) {
    std::vector<std::string> out;
    // start may equal the size for one last, empty piece; the step past end then makes it size +
    // 1, which ends the loop.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Turns a broker error into messages on standard error and the exit status that main returns. Both
// callers pass the mount point as target; with an empty fsType the helper is named mount_apfs.
int failure(const HostError& e, const std::string& target, const std::string& fsType) {
    const std::string helper = "mount_" + (fsType.empty() ? std::string("apfs") : fsType);
    switch (e.hostCode()) {
    case HostErrorCode::notPermitted:
        std::fprintf(stderr, "%s: volume could not be mounted: Operation not permitted\n", helper.c_str());
        std::fprintf(stderr, "mount: %s failed with %d\n", target.c_str(), exitNoPermission);
        return exitNoPermission;
    case HostErrorCode::invalidRequest:
        std::fprintf(stderr, "mount: %s\n", e.message().c_str());
        return exitUsage;
    case HostErrorCode::notFound:
        std::fprintf(stderr, "mount: %s: unknown special file or file system.\n", target.c_str());
        return 1;
    case HostErrorCode::busy:
        std::fprintf(stderr, "mount: %s: Resource busy\n", target.c_str());
        return 1;
    default:
        std::fprintf(stderr, "%s: %s\nmount: %s failed with 1\n", helper.c_str(), e.message().c_str(), target.c_str());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return listMounts();
    bool update = false;
    std::vector<std::string> options;
    std::vector<std::string> operands;
    // Options and operands may be mixed, and the options reach the broker in the order given. -r
    // becomes "rdonly", the word describe looks for too. A trailing -o or -t without a value
    // misses its own branch and ends as an illegal option, while a lone "-" counts as an operand.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-u") update = true;
        else if (a == "-r") options.push_back("rdonly");
        else if (a == "-w") options.push_back("rw");
        else if (a == "-o" && i + 1 < args.size()) {
            for (auto& o : splitOptions(args[++i])) options.push_back(o);
        } else if (a == "-t" && i + 1 < args.size()) ++i;  // the type comes from the volume itself
        else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "mount: illegal option -- %s\n", a.c_str() + 1);
            std::fprintf(stderr, "usage: mount [-dfrkuvw] [-o options] [-t type] special | node\n");
            return exitUsage;
        } else operands.push_back(a);
    }
    try {
        if (update) {
            if (operands.size() != 1) {
                std::fprintf(stderr, "usage: mount -u [-o options] node\n");
                return exitUsage;
            }
            Registry registry = loadRegistry();
            // Looked up just to name the helper in a failure message. An operand that does not
            // resolve leaves fsType empty and the request still goes out, so the broker decides.
            auto device = resolve(registry, operands[0]);
            const std::string fsType = device && device->volume ? device->volume->fsType : "";
            try {
                BrokerClient().call({{"verb", "update-mount"}, {"mountPoint", operands[0]}, {"options", options}});
            } catch (const HostError& e) {
                return failure(e, operands[0], fsType);
            }
            return 0;
        }
        if (operands.size() != 2) {
            std::fprintf(stderr, "usage: mount [-dfrkuvw] [-o options] [-t type] special | node\n");
            return exitUsage;
        }
        Registry registry = loadRegistry();
        auto device = resolve(registry, operands[0]);
        // A device of another kind has to stop here, since the lines below dereference
        // device->volume.
        if (!device || device->kind != DeviceKind::volume) {
            std::fprintf(stderr, "mount: %s: unknown special file or file system.\n", operands[0].c_str());
            return 1;
        }
        try {
            // The volume is named to the broker by the uuid found in the registry, not by the
            // device operand; the folder goes as it was typed.
            BrokerClient().call({{"verb", "mount"}, {"volume", device->volume->uuid},
                                 {"mountPoint", operands[1]}, {"options", options}});
        } catch (const HostError& e) {
            return failure(e, operands[1], device->volume->fsType);
        }
        return 0;
    } catch (const std::exception& e) {
        // Reached by what the inner handlers do not cover, such as an exception thrown while the
        // registry is loaded or the device resolved.
        std::fprintf(stderr, "mount: %s\n", e.what());
        return 1;
    }
}
