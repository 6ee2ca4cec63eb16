#include "tools/host/broker/Broker.hpp"

#include "tools/host/broker/FileFlagsRequest.hpp"
#include "tools/host/broker/PolicyFile.hpp"
#include "tools/host/client/BrokerClient.hpp"
#include "tools/host/client/BrokerConnection.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/SessionKeyring.hpp"
#include "tools/host/world/WorldRunner.hpp"
#include "tools/host/world/Subprocess.hpp"
#include "tools/host/world/WorldNamespace.hpp"

#include "platform/portable/Base64.hpp"
#include "platform/portable/JsonShape.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace moorwick::host {

namespace {

std::string requireString(const nlohmann::json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string() || it->get<std::string>().empty())
        throw HostError(HostErrorCode::invalidRequest, std::string("the request needs \"") + key + "\"");
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw HostError(HostErrorCode::invalidRequest, std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

std::vector<std::string> stringList(const nlohmann::json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || it->is_null()) return {};
    if (!it->is_array()) throw HostError(HostErrorCode::invalidRequest, std::string("\"") + key + "\" must be a list");
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string()) throw HostError(HostErrorCode::invalidRequest, std::string("\"") + key + "\" holds a non-string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool optionalBool(const nlohmann::json& request, const char* key, bool fallback) {
    auto it = request.find(key);
    if (it == request.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw HostError(HostErrorCode::invalidRequest, std::string("\"") + key + "\" must be true or false");
    return it->get<bool>();
}

// Waits until the peer closes its end: a hung prompt ends only when the
// program that asked gives up (its time-out kills the stand-in).
void waitForHangUp(int connection) {
    if (connection < 0) return;
    for (;;) {
        pollfd fd{connection, POLLRDHUP, 0};
        int rc = ::poll(&fd, 1, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (fd.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
        char byte;
        if (::recv(connection, &byte, 1, MSG_DONTWAIT) == 0) return;
    }
}


// No text of a request may hold a NUL: the system calls would see it cut short.
void refuseNul(const nlohmann::json& value) {
    if (value.is_string()) {
        if (value.get_ref<const std::string&>().find('\0') != std::string::npos)
            throw HostError(HostErrorCode::invalidRequest, "the request holds a NUL character");
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (key.find('\0') != std::string::npos)
                throw HostError(HostErrorCode::invalidRequest, "the request holds a NUL character");
            refuseNul(item);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) refuseNul(item);
    }
}

enum class VerbKind {
    query,        // anyone the broker serves
    bench,        // the machine's owner: the host's root or the test bench
    diskCommand,  // the disk utility's changes: the user only as the policy allows
    userCommand,  // the disk utility's work that needs no administrator
    elevate,
    keyring,      // the user's own keyring daemon
};

VerbKind kindOf(const std::string& verb, const nlohmann::json& request) {
    static const std::map<std::string, VerbKind> kinds = {
        {"ping", VerbKind::query},           {"list", VerbKind::query},
        {"attach", VerbKind::bench},         {"detach", VerbKind::bench},
        {"power-cut", VerbKind::bench},      {"fail", VerbKind::bench},      {"populate", VerbKind::bench},
        {"elevation-log", VerbKind::bench},
        {"add-volume", VerbKind::diskCommand}, {"delete-volume", VerbKind::diskCommand},
        {"mount", VerbKind::diskCommand},    {"unmount", VerbKind::diskCommand},
        {"update-mount", VerbKind::diskCommand}, {"eject", VerbKind::diskCommand},
        {"lock", VerbKind::diskCommand},     {"unlock", VerbKind::userCommand},
        {"elevate", VerbKind::elevate},      {"keyring-password", VerbKind::keyring},
        {"set-file-flags", VerbKind::userCommand},
        // A user's own disk images need no administrator, as with hdiutil.
        {"format-image", VerbKind::userCommand}, {"attach-image", VerbKind::userCommand},
        {"detach-image", VerbKind::userCommand},
        // A share is mounted for the user with the user's own credentials.
        {"mount-share", VerbKind::userCommand},
    };
    // Anyone may read the policies; only the machine's owner sets them.
    if (verb == "policy")
        return request.contains("elevation") || request.contains("diskCommands") || request.contains("automation") ||
               request.contains("volumeDeletion") || request.contains("diskImageTool")
                   ? VerbKind::bench
                   : VerbKind::query;
    auto it = kinds.find(verb);
    if (it == kinds.end()) throw HostError(HostErrorCode::invalidRequest, "unknown verb " + verb);
    return it->second;
}

void answerAndClose(BrokerConnection& connection, const nlohmann::json& answer) {
    try {
        // A text of the answer that is not UTF-8 (a helper's words about a
        // crafted image) is mended rather than left to end the broker.
        connection.writeLine(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception&) {
        // The caller is gone; nothing to tell.
    }
}

nlohmann::json refusal(const HostError& e) {
    return {{"ok", false}, {"code", hostErrorCodeName(e.hostCode())}, {"message", e.message()}};
}

}  // namespace

Broker::Broker(DiskManager& disks, const ElevationPolicy& elevation, WorldUser user, Populate populate,
               std::string diskCommandPolicyPath, BrokerLimits limits)
    : disks_(disks),
      elevation_(elevation),
      diskCommands_(diskCommandPolicyPath),
      automation_(diskCommandPolicyPath.substr(0, diskCommandPolicyPath.rfind('/') + 1) + "automation-policy"),
      diskImageToolPolicy_(diskCommandPolicyPath.substr(0, diskCommandPolicyPath.rfind('/') + 1) + "disk-image-tool-policy"),
      user_(std::move(user)),
      populate_(std::move(populate)),
      limits_(limits) {}

Broker::~Broker() { stop(); }

void Broker::start(const std::string& socketPath, const std::string& benchPath) {
    // Connections beyond the limits are answered and closed, never left to
    // run the broker out of descriptors; the ceiling goes as high as allowed.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    for (const auto& [path, bench] : {std::pair{socketPath, false}, std::pair{benchPath, true}}) {
        if (path.empty()) continue;
        auto listener = std::make_unique<Listener>();
        listener->path = path;
        listener->bench = bench;
        if (bench) {
            // Only root may enter the bench's folder: the socket is reached
            // through a descriptor opened by root, never by its path.
            const std::string folder = path.substr(0, path.rfind('/'));
            ::mkdir(folder.c_str(), 0700);
            struct stat st{};
            if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
                throw HostError(HostErrorCode::systemFailure, "the bench's folder " + folder + " is not root's");
            ::chmod(folder.c_str(), 0700);
        }
        ::unlink(path.c_str());
        listener->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener->fd < 0) throw systemFailure("cannot create the broker socket", errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw systemFailure("cannot bind the broker socket " + path, errno);
        ::chmod(path.c_str(), 0666);
        if (::listen(listener->fd, 128) != 0) throw systemFailure("cannot listen on the broker socket", errno);
        Listener& ref = *listener;
        listeners_.push_back(std::move(listener));
        ref.thread = std::thread([this, &ref] { acceptLoop(ref); });
    }
}

void Broker::stop() {
    if (stopping_.exchange(true)) return;
    for (auto& listener : listeners_)
        if (listener->fd >= 0) ::shutdown(listener->fd, SHUT_RDWR);
    for (auto& listener : listeners_) {
        if (listener->thread.joinable()) listener->thread.join();
        if (listener->fd >= 0) ::close(listener->fd);
        listener->fd = -1;
        ::unlink(listener->path.c_str());
    }
}

void Broker::acceptLoop(Listener& listener) {
    while (!stopping_) {
        int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the connections that hold them
            // end by themselves (each has a deadline); serve again then.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;  // the listening socket was shut down
        }
        // Who asks, and whether their share of connections allows one more,
        // is settled here, in the order they came: a connection turned away
        // costs no thread.
        ucred peer{};
        socklen_t length = sizeof(peer);
        std::optional<Slot> slot;
        try {
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
                throw systemFailure("cannot identify the caller", errno);
            const CallerRole role = roleOf(peer);
            if (listener.bench && role != CallerRole::hostRoot && !inBenchSession(peer))
                throw HostError(HostErrorCode::notPermitted,
                                "the bench belongs to the command it was given to; this process is not of its session");
            slot = takeSlot(role, listener.bench);
        } catch (const HostError& e) {
            BrokerConnection turnedAway(fd);
            answerAndClose(turnedAway, refusal(e));
            continue;
        }
        try {
            std::thread([this, fd, peer, slot = *slot] { serve(fd, peer, slot); }).detach();
        } catch (const std::system_error&) {
            giveBack(*slot);
            ::close(fd);  // no thread to be had: this caller tries again later
        }
    }
}

void Broker::admitBenchSession(pid_t session) {
    {
        std::lock_guard lock(benchMutex_);
        benchSession_ = session;
    }
    benchTold_.notify_all();
}

bool Broker::inBenchSession(const ucred& peer) {
    pid_t bench = 0;
    {
        std::unique_lock lock(benchMutex_);
        benchTold_.wait_for(lock, limits_.timeToSend, [&] { return benchSession_ != 0; });
        bench = benchSession_;
    }
    if (bench <= 0 || peer.pid <= 0) return false;
    // "pid (name) state ppid pgrp session ...": the name may hold anything
    // but is followed by the last parenthesis. A session is the kernel's to
    // keep: a process may leave its own, never join another, and the
    // session's number is not given to anyone else while it has members.
    std::ifstream in("/proc/" + std::to_string(peer.pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0, session = 0;
    return (fields >> state >> parent >> group >> session) && session == bench;
}

CallerRole Broker::roleOf(const ucred& peer) const {
    const bool mapped = world_namespace::descriptor() >= 0;
    // The machine's root: outside the world's PID namespace (shown as pid 0)
    // or, once the world's root is an id of its own, anywhere.
    if (peer.uid == 0 && (peer.pid == 0 || mapped)) return CallerRole::hostRoot;
    // A process outside the world's PID namespace shows as pid 0. Only the
    // host's root may reach in: a host account that happens to have the
    // world user's uid must not get what the world's user gets.
    if (peer.pid == 0)
        throw HostError(HostErrorCode::notPermitted, "only processes of the world (or root) may use the sandbox broker");
    if (peer.uid == world_namespace::hostId(0)) return CallerRole::worldRoot;
    if (peer.uid == world_namespace::hostId(user_.uid)) return CallerRole::worldUser;
    // Other accounts (services running under their own uid) get nothing.
    throw HostError(HostErrorCode::notPermitted, "uid " + std::to_string(peer.uid) + " may not use the sandbox broker");
}

Broker::Slot Broker::takeSlot(CallerRole role, bool bench) {
    // Each role has its own share of connections on each socket: the user's
    // programs cannot crowd out the administrator, the bench or the host.
    Slot slot{role, bench};
    std::lock_guard lock(slotsMutex_);
    int& open = slots_[{static_cast<int>(role), bench}];
    if (role != CallerRole::hostRoot && open >= limits_.connections)
        throw HostError(HostErrorCode::busy, "too many connections to the sandbox broker; try again");
    ++open;
    return slot;
}

void Broker::giveBack(const Slot& slot) {
    std::lock_guard lock(slotsMutex_);
    --slots_[{static_cast<int>(slot.role), slot.bench}];
}

void Broker::serve(int fd, const ucred& peer, Slot slot) {
    BrokerConnection connection(fd);
    const auto deadline = std::chrono::steady_clock::now() + limits_.timeToSend;
    nlohmann::json answer;
    try {
        std::string line;
        if (connection.readLine(line, limits_.requestBytes, deadline)) {
            // Measured before the parse: its recursion grows with the nesting,
            // and its memory with the values far more than with the bytes
            // that spell them (`{}` costs a map), so 1 MiB of small values
            // would cost tens of MiB, times every connection served at once.
            const json_shape::Shape shape = json_shape::of(line);
            if (shape.nesting > limits_.nesting)
                throw HostError(HostErrorCode::invalidRequest, "the request nests too deeply");
            if (shape.values > limits_.values)
                throw HostError(HostErrorCode::invalidRequest, "the request holds too many values");
            nlohmann::json request;
            try {
                request = nlohmann::json::parse(line);
            } catch (const nlohmann::json::exception&) {
                throw HostError(HostErrorCode::invalidRequest, "the request is not JSON");
            }
            struct Held {
                int fd;
                ~Held() {
                    if (fd >= 0) ::close(fd);
                }
            } passed{connection.takeDescriptor()};
            answer = {{"ok", true}, {"result", handle(request, peer, fd, slot.bench, passed.fd)}};
        }
    } catch (const HostError& e) {
        answer = refusal(e);
    } catch (const nlohmann::json::type_error& e) {
        // A value of the request that is not of the kind its verb reads.
        answer = refusal(HostError(HostErrorCode::invalidRequest, std::string("a value of the request has the wrong type: ") + e.what()));
    } catch (const std::exception& e) {
        answer = {{"ok", false}, {"code", "system-failure"}, {"message", e.what()}};
    }
    if (!answer.is_null()) answerAndClose(connection, answer);
    giveBack(slot);
}

nlohmann::json Broker::handle(const nlohmann::json& request, const ucred& peer, int connection, bool bench,
                              int descriptor) {
    const CallerRole role = roleOf(peer);
    if (!request.is_object()) throw HostError(HostErrorCode::invalidRequest, "the request must be a JSON object");
    refuseNul(request);
    const std::string verb = requireString(request, "verb");
    switch (kindOf(verb, request)) {
        case VerbKind::query:
        case VerbKind::userCommand:
        case VerbKind::elevate:
            break;
        case VerbKind::bench:
            // Plugging disks in, cutting power and answering the password
            // prompt are the machine owner's acts, not a program's.
            if (role != CallerRole::hostRoot && !bench)
                throw HostError(HostErrorCode::notPermitted, verb + " is for the machine's owner (the host's root or the test bench)");
            break;
        case VerbKind::diskCommand:
            // On a system whose disk utility wants administrator rights for
            // changes, the user's own requests are refused as the disk
            // arbitration refuses them; root (an approved prompt) still may.
            if (role == CallerRole::worldUser && diskCommands_.current() == DiskCommandRights::administrator)
                throw HostError(HostErrorCode::notPermitted, verb + " needs administrator rights on this system");
            break;
        case VerbKind::keyring:
            if (role == CallerRole::worldRoot)
                throw HostError(HostErrorCode::notPermitted, "the keyring belongs to the world's user");
            break;
    }
    const uid_t caller = role == CallerRole::worldUser ? user_.uid : 0;

    if (verb == "ping") return {{"user", user_.name}, {"uid", user_.uid}};
    if (verb == "list") return disks_.snapshot();
    if (verb == "attach") {
        AttachRequest attach;
        attach.name = requireString(request, "name");
        if (request.contains("size") && !request["size"].is_null()) {
            if (!request["size"].is_number_unsigned())
                throw HostError(HostErrorCode::invalidRequest, "\"size\" must be a byte count");
            attach.size = request["size"].get<unsigned long long>();
        }
        attach.format = optionalString(request, "format").value_or("apfs");
        attach.backing = optionalString(request, "backing");
        attach.passphrase = optionalString(request, "passphrase");
        attach.physical = optionalBool(request, "physical", false);
        if (optionalBool(request, "encrypted", false) && !attach.passphrase)
            throw HostError(HostErrorCode::invalidRequest, "an encrypted disk needs a passphrase");
        return disks_.attach(attach);
    }
    if (verb == "detach") {
        disks_.detach(requireString(request, "disk"));
        return nullptr;
    }
    if (verb == "power-cut") {
        disks_.powerCut(requireString(request, "disk"));
        return nullptr;
    }
    if (verb == "eject") {
        disks_.eject(requireString(request, "disk"));
        return nullptr;
    }
    if (verb == "fail") {
        disks_.failInPlace(requireString(request, "disk"));
        return nullptr;
    }
    if (verb == "add-volume")
        return disks_.addVolume(requireString(request, "container"), requireString(request, "name"),
                                optionalString(request, "passphrase"), optionalBool(request, "mount", true));
    if (verb == "delete-volume") {
        // The fault of a disk utility that reports the deletion done while the
        // volume stays: the caller must look again before it trusts the answer.
        if (keepDeletedVolumes_.load()) {
            requireString(request, "volume");
            return nullptr;
        }
        disks_.deleteVolume(requireString(request, "volume"));
        return nullptr;
    }
    if (verb == "mount") {
        MountRequest mount{requireString(request, "volume"), optionalString(request, "mountPoint"),
                           stringList(request, "options")};
        return disks_.mount(mount, caller);
    }
    if (verb == "unmount") {
        disks_.unmount(requireString(request, "target"), optionalBool(request, "force", false), caller);
        return nullptr;
    }
    if (verb == "update-mount")
        return disks_.updateMount(requireString(request, "mountPoint"), stringList(request, "options"), caller);
    if (verb == "unlock")
        return disks_.unlock(requireString(request, "volume"), requireString(request, "passphrase"),
                             optionalBool(request, "verify", false));
    if (verb == "lock") return disks_.lock(requireString(request, "volume"));
    if (verb == "policy") {
        if (auto answer = optionalString(request, "elevation")) elevation_.set(elevationAnswerFromName(*answer));
        if (auto rights = optionalString(request, "diskCommands"))
            diskCommands_.set(diskCommandRightsFromName(*rights));
        if (auto answer = optionalString(request, "automation")) automation_.set(automationAnswerFromName(*answer));
        if (auto tool = optionalString(request, "diskImageTool")) {
            if (*tool != "diskutil" && *tool != "hdiutil")
                throw HostError(HostErrorCode::invalidRequest, "disk-image-tool takes diskutil or hdiutil");
            policy_file::write(diskImageToolPolicy_, *tool, "disk image tool policy");
        }
        if (auto deletion = optionalString(request, "volumeDeletion")) {
            if (*deletion != "delete" && *deletion != "keep")
                throw HostError(HostErrorCode::invalidRequest, "volume-deletion takes delete or keep");
            keepDeletedVolumes_.store(*deletion == "keep");
        }
        return {{"elevation", elevationAnswerName(elevation_.current())},
                {"diskCommands", diskCommandRightsName(diskCommands_.current())},
                {"automation", automationAnswerName(automation_.current())},
                {"volumeDeletion", keepDeletedVolumes_.load() ? "keep" : "delete"},
                {"diskImageTool", policy_file::read(diskImageToolPolicy_).value_or("diskutil")}};
    }
    if (verb == "elevate") return elevate(request, role, connection);
    if (verb == "elevation-log") return elevation_.log(1u << 20);
    if (verb == "populate") return populate_(request);
    if (verb == "keyring-password") return SessionKeyring::password();
    if (verb == "set-file-flags") return setFileFlags(request, caller == 0 ? 0 : world_namespace::hostId(caller));
    if (verb == "format-image") {
        disks_.formatImage(descriptor, requireString(request, "bundle"), requireString(request, "name"));
        return nullptr;
    }
    if (verb == "attach-image") return disks_.attachImage(descriptor, requireString(request, "bundle"));
    if (verb == "mount-share") {
        ShareRequest share{requireString(request, "server"), optionalString(request, "port"), requireString(request, "share"),
                           optionalString(request, "user"), optionalString(request, "password")};
        return {{"mountPoint", disks_.mountShare(share)}};
    }
    if (verb == "detach-image") {
        disks_.detachImage(requireString(request, "disk"), optionalBool(request, "force", false));
        return nullptr;
    }
    throw HostError(HostErrorCode::invalidRequest, "unknown verb " + verb);
}

nlohmann::json Broker::elevate(const nlohmann::json& request, CallerRole role, int connection) {
    std::vector<std::string> argv = stringList(request, "argv");
    if (argv.empty() || argv.front().empty() || argv.front()[0] != '/')
        throw HostError(HostErrorCode::invalidRequest, "elevate needs a command with an absolute path");
    const ElevationAnswer answer = elevation_.current();
    elevation_.record(role == CallerRole::worldUser ? user_.uid : 0, argv, answer);
    if (answer == ElevationAnswer::cancel)
        throw HostError(HostErrorCode::userCancelled, "execution error: User canceled. (-128)");
    if (answer == ElevationAnswer::hang) {
        waitForHangUp(connection);
        throw HostError(HostErrorCode::userCancelled, "the administrator prompt was abandoned");
    }
    SubprocessOptions options;
    options.standardInput = optionalString(request, "stdin");
    options.environment = std::vector<std::string>{
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/root", "USER=root", "LOGNAME=root",
        "SHELL=/bin/sh", "TMPDIR=/private/tmp/", "MOORWICK_SANDBOX=1",
        std::string("MOORWICK_SANDBOX_STATE=") + world_paths::hostState, "MOORWICK_HOST=" + worldToolPath()};
    options.workingDirectory = optionalString(request, "workingDirectory").value_or("/");
    options.newSession = true;
    options.confineRoot = true;
    options.outputLimit = elevatedOutputLimit;
    SubprocessResult result = runSubprocess(argv, options);
    // What a command prints is bytes, not text: it travels in base64.
    return {{"status", result.status},
            {"stdout", base64::encoded(result.stdoutText)},
            {"stderr", base64::encoded(result.stderrText)},
            {"truncated", result.outputCut}};
}

}  // namespace moorwick::host
