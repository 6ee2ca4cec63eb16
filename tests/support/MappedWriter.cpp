/*
 * Forks a child that maps the file shared and then obeys fixed-size commands over a socket pair,
 * with a one-byte answer to each. The constructor waits for the child's 'y' or 'n' about the
 * mapping; later commands wait for 'k'. The destructor closes the parent's end, kills the child
 * and reaps it.
 */
#include "tests/support/MappedWriter.hpp"
#include "tests/support/ChildChannel.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::test {
namespace {

// Sent as raw bytes, padding included; both ends are the same program after a fork, so they agree
// on the layout.
struct Command {
    char op;  // 's' store, 'u' unmap and end
    char byte;
    uint64_t offset;
};

// The child: system calls only, as a child forked from a process with other
// threads may make.
[[noreturn]] void serve(const char* path, int channel) {
    const int commands = channel, replies = channel;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    struct stat st {};
    void* mapped = MAP_FAILED;
    // An empty file is left unmapped, as mmap refuses a length of zero, and is answered with 'n'
    // like a file that cannot be opened.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0)
        mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping alone writes on: the descriptor goes.
    if (fd >= 0) ::close(fd);
    const char ready = mapped == MAP_FAILED ? 'n' : 'y';
    // The answer goes out before the exit on failure too, so the parent learns of it at once.
    if (!child_channel::sendAll(replies, &ready, 1) || mapped == MAP_FAILED) ::_exit(1);
    Command command{};
    while (child_channel::readAll(commands, &command, sizeof command)) {
        if (command.op == 's' && command.offset < static_cast<uint64_t>(st.st_size)) {
            static_cast<char*>(mapped)[command.offset] = command.byte;
        } else if (command.op == 'u') {
            ::munmap(mapped, static_cast<size_t>(st.st_size));
            const char done = 'k';
            child_channel::sendAll(replies, &done, 1);
            ::_exit(0);
        }
        const char done = 'k';
        if (!child_channel::sendAll(replies, &done, 1)) break;
    }
    ::_exit(0);
}


}  // namespace

MappedWriter::MappedWriter(const std::string& path) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
    const char* file = path.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(channel[0]);
        serve(file, channel[1]);
    }
    ::close(channel[1]);
    channel_ = channel[0];
    // After a failed fork pid_ is -1 and mapped_ stays false, so valid() is false; the destructor
    // then only closes the channel.
    if (pid_ > 0) mapped_ = child_channel::reply(channel_, kReplyLimit) == 'y';
}

MappedWriter::~MappedWriter() {
    if (channel_ >= 0) ::close(channel_);
    // Still right after unmap(): a child that has exited keeps its process number until it is
    // reaped, so the signal cannot reach another process.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool MappedWriter::command(char op, size_t offset, char byte) {
    if (!valid()) return false;
    const Command c{op, byte, static_cast<uint64_t>(offset)};
    return child_channel::sendAll(channel_, &c, sizeof c) && child_channel::reply(channel_, kReplyLimit) == 'k';
}

bool MappedWriter::store(size_t offset, char byte) { return command('s', offset, byte); }

bool MappedWriter::unmap() {
    const bool done = command('u', 0, 0);
    // Cleared whatever the answer was, so later commands return false without touching the
    // channel, while pid_ stays for the destructor to reap.
    mapped_ = false;
    return done;
}

}  // namespace moorwick::test
