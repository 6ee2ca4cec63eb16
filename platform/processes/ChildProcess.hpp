#pragma once
// A child process started by path with an argument vector, its standard
// output and error read through pipes, and the one loop that supervises it:
// it sleeps until output arrives, the child ends, the caller's next check is
// due or a step of stopping the child is; it drains both pipes while it
// waits, so a child never blocks on a full pipe; and once the caller asks it
// to stop, it terminates the child, kills it if it does not go, and gives up
// waiting if even that is not seen. A Mac waits on a process with kqueue;
// Linux gives the child a process descriptor that poll reports ready when
// the child ends.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class ChildProcess {
public:
    struct Options {
        // Standard input through a pipe the caller writes with writeInput();
        // otherwise the null device.
        bool pipeInput = false;
        // Standard output through a pipe the supervisor drains; otherwise the
        // null device, and the child's end alone ends the supervision.
        bool captureOutput = true;
        // Standard error through a pipe of its own; otherwise the null device.
        bool captureError = true;
        // A process group of its own, so that stopping the child also stops
        // the helpers it started.
        bool ownProcessGroup = true;
        // A session of its own (which is also a process group of its own): the
        // child outlives the caller's process group and terminal.
        bool ownSession = false;
        // Where standard output and error go when they are not captured: this
        // open descriptor (the caller keeps and closes it); the null device
        // when negative.
        int outputDescriptor = -1;
        // The folder the child starts in, as an open descriptor; the caller's
        // current folder when negative.
        int workingDirectory = -1;
        // The child's whole environment ("NAME=value"); the caller's when unset.
        std::optional<std::vector<std::string>> environment;
        // Open descriptors the child gets, each under the number paired with
        // it (above standard error); the caller keeps and closes its own.
        std::vector<std::pair<int, int>> inheritedDescriptors;
    };

    struct Supervision {
        std::function<void(const char* bytes, size_t length)> onOutput;
        std::function<void(const char* bytes, size_t length)> onError;
        // Called after every wake-up with whether the child was already asked
        // to stop; answering true (while it was not) asks it to stop: SIGTERM now,
        // SIGKILL after `killAfter`, no more waiting after `giveUpAfter`.
        std::function<bool(bool stopRequested)> check;
        // How long the loop may sleep without calling `check`.
        double checkInterval = 0.02;
        double killAfter = 0.25;
        double giveUpAfter = 1.0;
    };

    // Starts `executable`. Throws the POSIX error of a failed start.
    static ChildProcess start(const std::string& executable, const std::vector<std::string>& arguments,
                              const Options& options);

    // Starts `executable` with none of the caller's streams and in the
    // caller's process group, and waits however long it takes for its end (a
    // dialog waiting for its answer, an opener handing the address over),
    // which alone ends the wait. Throws the POSIX error of a failed start.
    static ChildProcess runToItsEnd(const std::string& executable, const std::vector<std::string>& arguments);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    // Closes the pipes; a child still running is left to a reaper thread so
    // that it does not stay a zombie once it ends.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Writes all of `bytes` to the child's standard input and closes it. A
    // child that closes its input early neither blocks the write nor ends
    // this process with SIGPIPE.
    void writeInput(const std::string& bytes);

    // Runs until the child has ended and both pipes are at their end, or until
    // `giveUpAfter` has passed since the stop request. Output read last is
    // delivered before it returns.
    void supervise(const Supervision& supervision);

    // Reaps the child when it has ended; never blocks.
    bool isRunning();
    // False when the child was reaped elsewhere (a process that lets the
    // system reap its children): its end is known, its status is not.
    bool statusKnown() const { return statusKnown_; }
    int waitStatus() const { return waitStatus_; }

    // Signals the child's process group (when it has one) and the child.
    void signal(int sig) const;

private:
    ChildProcess() = default;
    void drain(int& fd, const std::function<void(const char*, size_t)>& deliver);
    void closeEndedWatch();

    pid_t pid_ = -1;
    bool ownGroup_ = true;
    bool ended_ = false;
    bool statusKnown_ = false;
    int waitStatus_ = 0;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    int endedWatch_ = -1;  // readable once the child has ended; -1 when none could be opened
    std::vector<char> buffer_;
};

}  // namespace moorwick
