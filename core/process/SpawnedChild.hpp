#pragma once
// A child process started by path with an argument vector, in a process group
// of its own, with its standard streams on descriptors the caller gives. Shared
// by the command runner and the administrator runner.
#include <sys/types.h>

#include <string>
#include <vector>

namespace moorwick::spawned {

struct Child {
    pid_t pid = -1;
    bool ended = false;
    // False when the child was reaped elsewhere (a process that lets the
    // system reap its children): its end is known, its status is not.
    bool statusKnown = false;
    int waitStatus = 0;

    // Reaps the child when it has ended; never blocks.
    bool isRunning();
    // Signals the child's process group (helpers it started go too) and the child.
    void signal(int sig) const;
    // Leaves a child we stop waiting for to a reaper thread, so that it does not
    // stay a zombie once it ends.
    void abandon() const;
};

// Starts `executable`. `stdinFd` -1 means the null device. Throws the POSIX
// error of a failed start.
Child start(const std::string& executable, const std::vector<std::string>& arguments, int stdinFd, int stdoutFd,
            int stderrFd);

// A pipe whose descriptors do not leak into children started meanwhile by other threads.
void makePipe(int fds[2]);
// Throws the POSIX error of errno (EIO when none) when the mode cannot be set.
void setNonBlocking(int fd);
void closeQuietly(int& fd);

// Up to 16 non-blocking reads appended to `into`; sets `atEnd` on end of file.
// `append` receives each chunk.
template <typename Append>
void readAvailable(int fd, bool& atEnd, std::vector<char>& buffer, Append append);

}  // namespace moorwick::spawned

#include <unistd.h>

#include <cerrno>

namespace moorwick::spawned {

template <typename Append>
void readAvailable(int fd, bool& atEnd, std::vector<char>& buffer, Append append) {
    if (atEnd || fd < 0) return;
    for (int attempt = 0; attempt < 16; ++attempt) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            append(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            atEnd = true;
            return;
        }
        if (errno == EINTR) continue;
        return;
    }
}

}  // namespace moorwick::spawned
