/*
 * Forks a child that takes hold of a file or folder and then obeys commands from the test over a
 * stream socket. The constructor waits for the child's 'y'; after that, write and release each
 * send one Command and wait for a 'k'. The child's side is serve, which works from a Plan filled
 * in before the fork. A holder of kind runs has no channel: it executes the program and is watched
 * through /proc instead.
 */
#include "tests/support/FileHolder.hpp"
#include "tests/support/ChildChannel.hpp"
#include "tests/support/Eventually.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::test {
namespace {

// Longer text is cut to this many bytes, and the reply then speaks only for the part that was
// sent.
constexpr size_t kMostText = 256;

// Sent as raw bytes of a fixed size, so the reader needs no framing to find where a message ends
// on the stream; length tells how much of text counts.
struct Command {
    char op;  // 'w' write, 'r' release and end
    uint32_t length;
    char text[kMostText];
};



// One write call for the whole text, as the kernel takes an id map in a single write; a short
// write counts as failure.
bool writeText(int fd, const char* text) { return ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text)); }

// Everything the child needs, made before the fork: it makes only system
// calls, as a child forked from a process with other threads may.
struct Plan {
    FileHolder::Kind kind;
    std::string path;        // as the child opens it
    std::string bindFolder;  // bound kinds
    std::string bindAt;
    // Inside id, outside id and count, so user 1000 gets "1000 1000 1"; stays empty for kinds that
    // are not bound.
    std::string uidMap;
    std::string gidMap;
};

bool enterOwnNamespace(const Plan& plan) {
    // Both at once: owning the new user namespace is what lets an unprivileged child mount in the
    // new mount namespace.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const int setgroups = ::open("/proc/self/setgroups", O_WRONLY | O_CLOEXEC);
    if (setgroups >= 0) {
        // Without privileges the kernel accepts a gid map only after setgroups is denied, so this
        // comes before the maps.
        writeText(setgroups, "deny");
        ::close(setgroups);
    }
    for (const auto& [file, map] : {std::pair{"/proc/self/uid_map", &plan.uidMap}, std::pair{"/proc/self/gid_map", &plan.gidMap}}) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || !writeText(fd, map->c_str())) return false;
        ::close(fd);
    }
    // Cuts mount propagation for the whole tree before binding, so the bind mount stays within
    // this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount(plan.bindFolder.c_str(), plan.bindAt.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A message of one byte with room for one descriptor.
struct DescriptorMessage {
    char byte = 'f';
    iovec data{&byte, 1};
    // Aligned because the control bytes are accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    // The message points into its own object, so a copy would still refer to the original's
    // buffers.
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// A descriptor sent over `sockets[0]` and closed: it waits in the socket
// until received from `sockets[1]`.
bool sendAway(int fd, const int sockets[2]) {
    // Takes over fd and closes it whether or not the sending worked; the message in the socket
    // keeps the open file alive.
    DescriptorMessage m;
    cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    const bool sent = ::sendmsg(sockets[0], &m.message, 0) == 1;
    ::close(fd);
    return sent;
}

// Returns -1 when no descriptor came with the message; otherwise the caller owns the new
// descriptor.
int receive(int socket) {
    DescriptorMessage m;
    if (::recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// The child's whole life: take hold, report, obey until released or the channel closes. It leaves
// through _exit, so the exit handlers and stream buffers copied from the test process do not run a
// second time.
[[noreturn]] void serve(const Plan& plan, int channel) {
    using Kind = FileHolder::Kind;
    const Kind kind = plan.kind;
    bool ready = true;
    // Must come before the opening below, since plan.path exists only under the bind mount.
    if (kind == Kind::boundDescriptor || kind == Kind::boundMapping) ready = enterOwnNamespace(plan);
    // For a mapping, a working folder and a descriptor in flight this is only a mark, 0 for
    // success; otherwise it is the descriptor held.
    int fd = -1;
    int sockets[2] = {-1, -1};
    char* mapped = nullptr;
    size_t mappedSize = 0;
    size_t stored = 0;
    if (ready) {
        switch (kind) {
            case Kind::descriptor:
            case Kind::boundDescriptor: fd = ::open(plan.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); break;
            case Kind::mapping:
            case Kind::boundMapping: {
                const int file = ::open(plan.path.c_str(), O_RDWR | O_CLOEXEC);
                struct stat st {};
                // An empty file cannot be mapped, so it leaves mapped null and the child answers
                // 'n'.
                if (file >= 0 && ::fstat(file, &st) == 0 && st.st_size > 0) {
                    void* at = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
                    if (at != MAP_FAILED) {
                        mapped = static_cast<char*>(at);
                        mappedSize = static_cast<size_t>(st.st_size);
                    }
                }
                // The mapping alone writes on: the descriptor goes.
                if (file >= 0) ::close(file);
                fd = mapped ? 0 : -1;
                break;
            }
            case Kind::inFlight: {
                const int file = ::open(plan.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                // Both ends stay in this child, which is thus sender and later receiver.
                if (file >= 0 && ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets) == 0 && sendAway(file, sockets))
                    fd = 0;
                break;
            }
            case Kind::workingFolder: fd = ::chdir(plan.path.c_str()) == 0 ? 0 : -1; break;
            case Kind::folderDescriptor: fd = ::open(plan.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); break;
            case Kind::runs: break;
        }
        ready = fd >= 0;
    }
    const char answer = ready ? 'y' : 'n';
    if (!child_channel::sendAll(channel, &answer, 1) || !ready) ::_exit(1);
    Command command{};
    // Ends as well when the test closes its end of the channel, so a child does not outlive its
    // holder for want of a command.
    while (child_channel::readAll(channel, &command, sizeof command)) {
        if (command.op == 'r') {
            if (mapped) ::munmap(mapped, mappedSize);
            const char done = 'k';
            child_channel::sendAll(channel, &done, 1);
            ::_exit(0);
        }
        // Bounds the length again on this side, so nothing past the end of text is read.
        const size_t length = command.length < kMostText ? command.length : kMostText;
        bool written = false;
        switch (kind) {
            case Kind::descriptor:
            case Kind::boundDescriptor: written = ::write(fd, command.text, length) == static_cast<ssize_t>(length); break;
            case Kind::mapping:
            case Kind::boundMapping:
                // Writes go one after the other and cannot grow the file: with 10 bytes mapped, a
                // first text of 6 fills bytes 0 to 5, and a second of 6 is refused because 12
                // exceeds 10.
                if (stored + length <= mappedSize) {
                    std::memcpy(mapped + stored, command.text, length);
                    stored += length;
                    written = ::msync(mapped, mappedSize, MS_SYNC) == 0;
                }
                break;
            case Kind::inFlight:
                // Only the first write takes the descriptor out of the socket; the ends are then
                // marked -1 and later writes reuse fd.
                if (sockets[1] >= 0) {
                    fd = receive(sockets[1]);
                    ::close(sockets[0]);
                    ::close(sockets[1]);
                    sockets[0] = sockets[1] = -1;
                }
                written = fd > 0 && ::write(fd, command.text, length) == static_cast<ssize_t>(length);
                break;
            case Kind::workingFolder:
            case Kind::folderDescriptor: {
                const int at = kind == Kind::workingFolder ? AT_FDCWD : fd;
                // Opened anew for each write and relative to the folder held, not to its path, so
                // a renamed folder still receives the text, while a deleted one makes this fail.
                const int file = ::openat(at, "held.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                written = file >= 0 && ::write(file, command.text, length) == static_cast<ssize_t>(length);
                if (file >= 0) ::close(file);
                break;
            }
            case Kind::runs: break;
        }
        // A failed write is reported but does not end the child; the next command is still served.
        const char done = written ? 'k' : 'f';
        if (!child_channel::sendAll(channel, &done, 1)) break;
    }
    ::_exit(0);
}


}  // namespace

const char* FileHolder::name(Kind kind) {
    switch (kind) {
        case Kind::descriptor: return "a descriptor open for writing";
        case Kind::mapping: return "a shared writable mapping";
        case Kind::boundDescriptor: return "a descriptor through a bind mount of its own namespace";
        case Kind::boundMapping: return "a mapping through a bind mount of its own namespace";
        case Kind::inFlight: return "a descriptor in flight over a unix socket";
        case Kind::workingFolder: return "a working folder inside";
        case Kind::folderDescriptor: return "a folder descriptor inside";
        case Kind::runs: return "a program running from inside";
    }
    return "";
}

// Does not throw when taking hold fails: valid() is then false, and the destructor still reaps any
// child.
FileHolder::FileHolder(Kind kind, const std::string& path, const std::string& bindFolder, const std::string& bindAt)
    : kind_(kind) {
    Plan plan{kind, path, bindFolder, bindAt, {}, {}};
    if (kind == Kind::boundDescriptor || kind == Kind::boundMapping) {
        // With path "/a/b/f", bindFolder "/a/b" and bindAt "/m" this gives "/m/f". The prefix is
        // cut by length alone, so path must begin with bindFolder, written without a trailing
        // slash.
        plan.path = bindAt + path.substr(bindFolder.size());
        // The same ids inside, so the files show their owners as outside.
        plan.uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
        plan.gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
    }
    if (kind == Kind::runs) {
        const std::string program = path;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Running once its executable is the program.
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        // Until the exec succeeds the link names the test's own executable. The link holds a
        // resolved path, so path must be absolute and free of symbolic links, and a script would
        // show its interpreter and never match.
        ready_ = pid_ > 0 && eventually([&] {
                     char target[4096];
                     const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
                     return n > 0 && std::string(target, static_cast<size_t>(n)) == program;
                 });
        return;
    }
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(channel[0]);
        // Does not return, so the child never runs on into the test's code.
        serve(plan, channel[1]);
    }
    ::close(channel[1]);
    // With the child's end closed here, a child that dies ends the stream and the wait for a reply
    // stops early with 0.
    channel_ = channel[0];
    if (pid_ > 0) ready_ = child_channel::reply(channel_, kReplyLimit) == 'y';
}

FileHolder::~FileHolder() {
    if (channel_ >= 0) ::close(channel_);
    // Also keeps a failed fork's -1 from kill, where it would signal every process the user may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Sends nothing and returns false when the holder was never ready or has been released.
bool FileHolder::command(char op, const std::string& text) {
    if (!valid() || channel_ < 0) return false;
    Command c{};
    c.op = op;
    c.length = static_cast<uint32_t>(std::min(text.size(), kMostText));
    std::memcpy(c.text, text.data(), c.length);
    return child_channel::sendAll(channel_, &c, sizeof c) && child_channel::reply(channel_, kReplyLimit) == 'k';
}

bool FileHolder::write(const std::string& text) { return command('w', text); }

bool FileHolder::release() {
    // The program is only asked to end; this does not wait for it, and the destructor reaps it.
    if (kind_ == Kind::runs) {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        return true;
    }
    const bool done = command('r', {});
    // Cleared even when no reply came, so later writes are refused by valid().
    ready_ = false;
    return done;
}

bool fileBelowHolds(const std::string& root, const std::string& text) {
    std::error_code error;
    namespace fs = std::filesystem;
    // With the error code nothing is thrown by the walk; an error ends it, and the result is then
    // false as if the text were absent.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Links are tested first because is_regular_file follows them.
        if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        // Reads the file whole, so a text that spans lines is found too.
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace moorwick::test
