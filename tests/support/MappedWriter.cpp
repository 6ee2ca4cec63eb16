#include "tests/support/MappedWriter.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::test {
namespace {

struct Command {
    char op;  // 's' store, 'u' unmap and end
    char byte;
    uint64_t offset;
};

// Sent, never raising SIGPIPE when the other end is gone.
bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child: system calls only, as a child forked from a process with other
// threads may make.
[[noreturn]] void serve(const char* path, int channel) {
    const int commands = channel, replies = channel;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0)
        mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping alone writes on: the descriptor goes.
    if (fd >= 0) ::close(fd);
    const char ready = mapped == MAP_FAILED ? 'n' : 'y';
    if (!writeAll(replies, &ready, 1) || mapped == MAP_FAILED) ::_exit(1);
    Command command{};
    while (readAll(commands, &command, sizeof command)) {
        if (command.op == 's' && command.offset < static_cast<uint64_t>(st.st_size)) {
            static_cast<char*>(mapped)[command.offset] = command.byte;
        } else if (command.op == 'u') {
            ::munmap(mapped, static_cast<size_t>(st.st_size));
            const char done = 'k';
            writeAll(replies, &done, 1);
            ::_exit(0);
        }
        const char done = 'k';
        if (!writeAll(replies, &done, 1)) break;
    }
    ::_exit(0);
}

// One byte from `fd` within the limit; 0 when none came.
char reply(int fd, std::chrono::seconds limit) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    while (ready < 0 && errno == EINTR);
    char byte = 0;
    if (ready == 1 && readAll(fd, &byte, 1)) return byte;
    return 0;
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
    if (pid_ > 0) mapped_ = reply(channel_, kReplyLimit) == 'y';
}

MappedWriter::~MappedWriter() {
    if (channel_ >= 0) ::close(channel_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool MappedWriter::command(char op, size_t offset, char byte) {
    if (!valid()) return false;
    const Command c{op, byte, static_cast<uint64_t>(offset)};
    return writeAll(channel_, &c, sizeof c) && reply(channel_, kReplyLimit) == 'k';
}

bool MappedWriter::store(size_t offset, char byte) { return command('s', offset, byte); }

bool MappedWriter::unmap() {
    const bool done = command('u', 0, 0);
    mapped_ = false;
    return done;
}

}  // namespace moorwick::test
