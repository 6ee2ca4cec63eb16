/*
 * Passes events between two processes of one user as lines of JSON over a Unix stream socket: an
 * event goes one way, then its answer comes back as an object with an errn number. Both ends
 * derive the same socket path by hashing the bundle's resolved path, so they meet without any
 * registry. The receiver must claim the lock before it touches the socket path, then serves one
 * connection at a time. The sender waits for each answer before it writes the next event, and both
 * ends read through the same line reader. A change to the encoding has to be matched in the
 * decoder.
 */
#include "platform/events/AppleEvents.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/Error.hpp"
#include "platform/files/FileURLText.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <utility>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace moorwick {
namespace {

// A sender that writes more than this in one event is not an event sender.
constexpr size_t maximumMessage = 1 << 20;
// Allowed for each line, not for the whole connection: the time starts again after every answer,
// and the handler's own time is not counted.
constexpr auto serveTimeout = std::chrono::seconds(5);

// Uses lstat, so a link is refused even when it leads to a private folder. Mode 0700 passes; 0750
// fails, since 0750 & 0077 leaves 0050.
bool isPrivateFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0077) == 0;
}

// The result is hashed into the channel's name, so sender and receiver must get the same text for
// one bundle. realpath fails for a path that does not exist; the standardized text is used then.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return buffer;
    return volume_facts::standardizedPath(path);
}

// The hash gives a name of fixed length however long the bundle's path is. With ".sock" it adds 17
// + 32 + 5 = 54 characters to the folder, which matters because a socket address holds few.
std::string channelBase(const std::string& bundlePath) {
    return apple_event_channel::directory() + "/moorwick-events-" + Sha256::hex(resolved(bundlePath)).substr(0, 32);
}

sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below includes the terminating zero.
    if (path.size() >= sizeof a.sun_path)
        throw Error(error_domain::posix, ENAMETOOLONG, "The event channel's path is too long: %@", {path});
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// The process at the other end of a connected socket, when it is the user's.
std::optional<pid_t> sameUserPeer(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return std::nullopt;
    return peer.pid;
}

// Reads one line; nullopt at the end of the stream, on an error or past the deadline.
std::optional<std::string> readLine(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        if (auto newline = buffer.find('\n'); newline != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            return line;
        }
        // Tested only when the buffer holds no full line, and before each read, so the buffer
        // never grows beyond 1048576 + 4096 bytes.
        if (buffer.size() > maximumMessage) return std::nullopt;
        // Worked out anew on every turn, so interrupted polls and a line that arrives in small
        // pieces cannot extend the deadline. The cast rounds down: less than a millisecond left
        // counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is the end of the stream; an unfinished line in the buffer is dropped.
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::string workingFolder() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "/";
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an EPIPE error instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// An empty list still gives a direct object, present but without items; appleEventsFromArguments
// relies on that when it appends to it.
AppleEvent AppleEvent::openDocuments(const std::vector<std::string>& paths) {
    std::vector<Item> items;
    for (const auto& p : paths) items.push_back({file_url_text::fromPath(p), p});
    return {Kind::openDocuments, std::move(items), std::nullopt};
}

const char* AppleEvent::eventClass() const { return kind == Kind::getURL ? "GURL" : "aevt"; }

const char* AppleEvent::eventID() const {
    switch (kind) {
    case Kind::openApplication: return "oapp";
    case Kind::reopenApplication: return "rapp";
    case Kind::openDocuments: return "odoc";
    case Kind::getURL: return "GURL";
    }
    return "";
}

// An absent direct object leaves "items" out, while an empty one writes an empty array, and decode
// keeps the two apart.
std::string AppleEvent::encoded() const {
    nlohmann::json j{{"class", eventClass()}, {"id", eventID()}};
    if (directObject) {
        auto items = nlohmann::json::array();
        for (const auto& item : *directObject) {
            nlohmann::json i{{"text", item.text}};
            if (item.fileURL) i["fileURL"] = *item.fileURL;
            items.push_back(i);
        }
        j["items"] = items;
    }
    if (url) j["url"] = *url;
    // Without indentation the text is a single line, and newlines inside strings are escaped, so
    // the newline the callers add is the only one. Bytes that are not UTF-8, which a Linux file
    // name may hold, are replaced rather than making dump throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AppleEvent AppleEvent::decode(const std::string& line) {
    // With exceptions off, malformed text gives a discarded value, which fails the object test
    // below and so ends as std::invalid_argument like other bad messages.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("class") || !j.contains("id") || !j["class"].is_string() || !j["id"].is_string())
        throw std::invalid_argument("not an event");
    const std::string cls = j["class"], id = j["id"];
    AppleEvent e;
    if (cls == "aevt" && id == "oapp") e.kind = Kind::openApplication;
    else if (cls == "aevt" && id == "rapp") e.kind = Kind::reopenApplication;
    else if (cls == "aevt" && id == "odoc") e.kind = Kind::openDocuments;
    else if (cls == "GURL" && id == "GURL") e.kind = Kind::getURL;
    else throw std::invalid_argument("unknown event");
    // A wrong container or item type rejects the whole event, whereas a text, fileURL or url of
    // the wrong type is just left unset.
    if (j.contains("items")) {
        if (!j["items"].is_array()) throw std::invalid_argument("items");
        std::vector<Item> items;
        for (const auto& i : j["items"]) {
            if (!i.is_object()) throw std::invalid_argument("item");
            Item item;
            if (i.contains("text") && i["text"].is_string()) item.text = i["text"];
            if (i.contains("fileURL") && i["fileURL"].is_string()) item.fileURL = i["fileURL"].get<std::string>();
            items.push_back(std::move(item));
        }
        e.directObject = std::move(items);
    }
    if (j.contains("url") && j["url"].is_string()) e.url = j["url"].get<std::string>();
    return e;
}

std::vector<AppleEvent> appleEventsFromArguments(const std::vector<std::string>& arguments) {
    std::vector<AppleEvent> events;
    // The place of the one open-documents event, kept as an index because later push_backs may
    // move the vector's elements. For "/a", "--url", "x:y", "/b" it is 0: the result is one event
    // with /a and /b, then the URL event.
    std::optional<size_t> documents;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--url") {
            // Takes the next argument whatever it looks like, so it is not read as a document as
            // well. A last "--url" with nothing after it adds no event.
            if (i + 1 < arguments.size()) events.push_back(AppleEvent::getURL(arguments[++i]));
            continue;
        }
        // Empty arguments must be skipped here, since front() below is undefined on an empty
        // string.
        if (a.rfind("-psn_", 0) == 0 || a.empty()) continue;
        auto path = file_url_text::toPath(a.front() == '/' || a.rfind("file:", 0) == 0 ? a : workingFolder() + "/" + a);
        if (!path) continue;
        if (!documents) {
            documents = events.size();
            events.push_back(AppleEvent::openDocuments({}));
        }
        events[*documents].directObject->push_back({file_url_text::fromPath(*path), *path});
    }
    return events;
}

std::string apple_event_channel::directory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/' && isPrivateFolder(runtime))
        return runtime;
    const std::string fallback = user_paths::temporary() + "/moorwick-events-" + std::to_string(::getuid());
    // A folder that already exists is accepted only for the moment: the temporary folder may be
    // shared, so the check below decides whether what stands there is the user's own.
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) throw lastPosixError(fallback);
    if (!isPrivateFolder(fallback))
        throw Error(error_domain::posix, EPERM, "The event folder is not the user's private folder: %@", {fallback});
    return fallback;
}

std::string apple_event_channel::socketPath(const std::string& bundlePath) { return channelBase(bundlePath) + ".sock"; }

AppleEventServer::AppleEventServer(int lock, int listening, std::string socketPath)
    : lock_(lock), listening_(listening), socketPath_(std::move(socketPath)) {}

// The lock file itself stays behind. Removing it would let one process lock the old file while
// another creates and locks a new one at the same path, and both would believe they hold the
// channel.
AppleEventServer::~AppleEventServer() {
    // The lock is still held, so the socket at the path is the one this
    // process bound: no successor can have bound another meanwhile.
    ::unlink(socketPath_.c_str());
    ::close(listening_);
    ::flock(lock_, LOCK_UN);
    ::close(lock_);
}

std::unique_ptr<AppleEventServer> AppleEventServer::claim(const std::string& bundlePath) {
    const std::string base = channelBase(bundlePath);
    const std::string lockPath = base + ".lock", socketPath = base + ".sock";
    // Close-on-exec matters for more than tidiness: a flock belongs to the open file, so a program
    // started from here that inherited the descriptor would keep the channel claimed after this
    // process ended.
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (lock.fd < 0) throw lastPosixError(lockPath);
    struct stat st {};
    // Checks the opened descriptor rather than the path, which could name another file by now. A
    // link count of 1 rules out a second name elsewhere and a file already removed.
    if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_nlink != 1)
        throw Error(error_domain::posix, EPERM, "The event channel's lock is not the user's own file: %@", {lockPath});
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return nullptr;
        throw lastPosixError(lockPath);
    }
    // Holding the lock: whatever socket is left at the path belongs to a
    // process of this bundle that ended without removing it.
    struct stat left {};
    if (::lstat(socketPath.c_str(), &left) == 0) {
        // The leftover has to go because bind fails on a path that exists, even when no process
        // listens there.
        if (!S_ISSOCK(left.st_mode) || left.st_uid != ::getuid() || ::unlink(socketPath.c_str()) != 0)
            throw Error(error_domain::posix, EEXIST, "Something else stands at the event channel's path: %@", {socketPath});
    }
    // Non-blocking, so that accept in serveOne returns at once when no sender is waiting.
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un a = address(socketPath);
    if (listening.fd < 0 || ::bind(listening.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listening.fd, 16) != 0)
        throw lastPosixError(socketPath);
    // Ownership of both descriptors passes to the server; the -1 left in the guards keeps them
    // from closing what it now uses.
    return std::unique_ptr<AppleEventServer>(
        new AppleEventServer(std::exchange(lock.fd, -1), std::exchange(listening.fd, -1), socketPath));
}

// Runs the handler on the calling thread and keeps that thread until the sender closes, fails or
// stays silent for the time allowed.
void AppleEventServer::serveOne(const Handler& handler) {
    int connection = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    UniqueFd owner(connection);
    if (!sameUserPeer(connection)) return;
    std::string buffer;
    while (true) {
        auto line = readLine(connection, buffer, std::chrono::steady_clock::now() + serveTimeout);
        if (!line) return;
        int32_t answer;
        try {
            answer = handler(AppleEvent::decode(*line));
        } catch (const std::invalid_argument&) {
            answer = errAECoercionFail;
        }
        if (!writeAll(connection, nlohmann::json{{"errn", answer}}.dump() + "\n")) return;
    }
}

AppleEventDelivery deliverAppleEvents(const std::string& bundlePath, const std::vector<AppleEvent>& events,
                                      std::chrono::milliseconds timeout) {
    AppleEventDelivery delivery;
    std::string path;
    try {
        path = apple_event_channel::socketPath(bundlePath);
    } catch (const Error&) {
        return delivery;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return delivery;
    UniqueFd owner(fd);
    sockaddr_un a{};
    try {
        a = address(path);
    } catch (const Error&) {
        return delivery;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return delivery;
    // Events go only to a process of this user.
    auto receiver = sameUserPeer(fd);
    if (!receiver) return delivery;
    delivery.receiver = *receiver;
    // Set before anything is sent, so each early return below reports it. It does not mean the
    // event went unhandled: the receiver may have acted and answered too late.
    delivery.outcome = AppleEventDelivery::Outcome::noAnswer;
    // One deadline covers all the events together, not each of them.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buffer;
    for (const auto& event : events) {
        if (!writeAll(fd, event.encoded() + "\n")) return delivery;
        auto line = readLine(fd, buffer, deadline);
        if (!line) return delivery;
        nlohmann::json reply = nlohmann::json::parse(*line, nullptr, false);
        if (!reply.is_object() || !reply.contains("errn") || !reply["errn"].is_number_integer()) return delivery;
        // Answers gathered before a failure are kept: if the second of three events gets none, the
        // outcome is noAnswer with one answer in the list.
        delivery.answers.push_back(reply["errn"].get<int32_t>());
    }
    delivery.outcome = AppleEventDelivery::Outcome::delivered;
    return delivery;
}

}  // namespace moorwick
