#include "tools/host/broker/Broker.hpp"

#include "tools/host/broker/FileFlagsRequest.hpp"
#include "tools/host/client/BrokerConnection.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/SessionKeyring.hpp"
#include "tools/host/world/WorldRunner.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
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

}  // namespace

Broker::Broker(DiskManager& disks, const ElevationPolicy& elevation, WorldUser user, Populate populate,
               std::string diskCommandPolicyPath)
    : disks_(disks),
      elevation_(elevation),
      diskCommands_(std::move(diskCommandPolicyPath)),
      user_(std::move(user)),
      populate_(std::move(populate)) {}

Broker::~Broker() { stop(); }

void Broker::start(const std::string& socketPath) {
    socketPath_ = socketPath;
    ::unlink(socketPath.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw systemFailure("cannot create the broker socket", errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw systemFailure("cannot bind the broker socket " + socketPath, errno);
    ::chmod(socketPath.c_str(), 0666);
    if (::listen(listenFd_, 64) != 0) throw systemFailure("cannot listen on the broker socket", errno);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Broker::stop() {
    if (stopping_.exchange(true)) return;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

void Broker::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void Broker::serve(int fd) {
    BrokerConnection connection(fd);
    nlohmann::json answer;
    try {
        ucred peer{};
        socklen_t length = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            throw systemFailure("cannot identify the caller", errno);
        std::string line;
        if (!connection.readLine(line)) return;
        nlohmann::json request;
        try {
            request = nlohmann::json::parse(line);
        } catch (const nlohmann::json::exception&) {
            throw HostError(HostErrorCode::invalidRequest, "the request is not JSON");
        }
        answer = {{"ok", true}, {"result", handle(request, peer, fd)}};
    } catch (const HostError& e) {
        answer = {{"ok", false}, {"code", hostErrorCodeName(e.hostCode())}, {"message", e.message()}};
    } catch (const std::exception& e) {
        answer = {{"ok", false}, {"code", "system-failure"}, {"message", e.what()}};
    }
    try {
        connection.writeLine(answer.dump());
    } catch (const HostError&) {
        // The caller is gone; nothing to tell.
    }
}

nlohmann::json Broker::handle(const nlohmann::json& request, const ucred& peer, int connection) {
    // Only root and the world's own user may ask; other accounts (services
    // running under their own uid) get nothing.
    if (peer.uid != 0 && peer.uid != user_.uid)
        throw HostError(HostErrorCode::notPermitted, "uid " + std::to_string(peer.uid) + " may not use the sandbox broker");
    // A process outside the world's PID namespace shows as pid 0. Only the
    // host's root may reach in: a host account that happens to have the
    // world user's uid must not get what the world's user gets.
    if (peer.uid != 0 && peer.pid == 0)
        throw HostError(HostErrorCode::notPermitted, "only processes of the world (or root) may use the sandbox broker");
    if (!request.is_object()) throw HostError(HostErrorCode::invalidRequest, "the request must be a JSON object");
    const std::string verb = requireString(request, "verb");

    if (verb == "ping") return {{"user", user_.name}, {"uid", user_.uid}};
    // On a system whose disk utility wants administrator rights for changes,
    // the user's own requests are refused as the disk arbitration refuses
    // them; root (an approved administrator prompt) still may.
    static const char* const administrativeVerbs[] = {"add-volume", "delete-volume", "mount", "unmount",
                                                      "update-mount"};
    if (peer.uid != 0 && diskCommands_.current() == DiskCommandRights::administrator)
        for (const char* administrative : administrativeVerbs)
            if (verb == administrative)
                throw HostError(HostErrorCode::notPermitted, verb + " needs administrator rights on this system");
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
        if (request.value("encrypted", false) && !attach.passphrase)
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
    if (verb == "add-volume")
        return disks_.addVolume(requireString(request, "container"), requireString(request, "name"),
                                optionalString(request, "passphrase"), request.value("mount", true));
    if (verb == "delete-volume") {
        disks_.deleteVolume(requireString(request, "volume"));
        return nullptr;
    }
    if (verb == "mount") {
        MountRequest mount{requireString(request, "volume"), optionalString(request, "mountPoint"),
                           stringList(request, "options")};
        return disks_.mount(mount, peer.uid);
    }
    if (verb == "unmount") {
        disks_.unmount(requireString(request, "target"), request.value("force", false), peer.uid);
        return nullptr;
    }
    if (verb == "update-mount")
        return disks_.updateMount(requireString(request, "mountPoint"), stringList(request, "options"), peer.uid);
    if (verb == "unlock")
        return disks_.unlock(requireString(request, "volume"), requireString(request, "passphrase"),
                             request.value("verify", false));
    if (verb == "lock") return disks_.lock(requireString(request, "volume"));
    if (verb == "policy") {
        if (auto answer = optionalString(request, "elevation")) elevation_.set(elevationAnswerFromName(*answer));
        if (auto rights = optionalString(request, "diskCommands"))
            diskCommands_.set(diskCommandRightsFromName(*rights));
        return {{"elevation", elevationAnswerName(elevation_.current())},
                {"diskCommands", diskCommandRightsName(diskCommands_.current())}};
    }
    if (verb == "elevate") return elevate(request, peer, connection);
    if (verb == "populate") return populate_();
    if (verb == "keyring-password") return SessionKeyring::password();
    if (verb == "set-file-flags") return setFileFlags(request, peer.uid);
    throw HostError(HostErrorCode::invalidRequest, "unknown verb " + verb);
}

nlohmann::json Broker::elevate(const nlohmann::json& request, const ucred& peer, int connection) {
    std::vector<std::string> argv = stringList(request, "argv");
    if (argv.empty() || argv.front().empty() || argv.front()[0] != '/')
        throw HostError(HostErrorCode::invalidRequest, "elevate needs a command with an absolute path");
    const ElevationAnswer answer = elevation_.current();
    elevation_.record(peer.uid, argv, answer);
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
        std::string("MOORWICK_SANDBOX_STATE=") + world_paths::hostState, "MOORWICK_HOST=" + hostToolPath()};
    options.workingDirectory = optionalString(request, "workingDirectory").value_or("/");
    options.newSession = true;
    options.confineRoot = true;
    SubprocessResult result = runSubprocess(argv, options);
    return {{"status", result.status}, {"stdout", result.stdoutText}, {"stderr", result.stderrText}};
}

}  // namespace moorwick::host
