#pragma once
// The terminal a world's command runs on. The caller's own terminal never
// enters the world: a process holding it, or having it as the controlling
// terminal of its session, could push bytes into its input (TIOCSTI) that
// the caller's shell reads and runs, with the caller's rights, once the
// world ends. Where the caller's standard descriptors are a terminal, the
// world gets a pseudo-terminal of the host's own in their place, and the
// moorwick-host that runs the world copies bytes between the two, as a
// container runtime does.
#include <sys/types.h>
#include <termios.h>

namespace moorwick::host {

class TerminalRelay {
public:
    // What the caller's standard descriptors ask for: a pseudo-terminal when
    // any of them is a terminal (interactive when input and output are both
    // the terminal and this process is in its foreground), none otherwise.
    // Throws when a pseudo-terminal is needed and none can be had.
    static TerminalRelay forCaller();
    ~TerminalRelay();
    TerminalRelay(TerminalRelay&& other) noexcept;
    TerminalRelay& operator=(TerminalRelay&&) = delete;
    TerminalRelay(const TerminalRelay&) = delete;
    TerminalRelay& operator=(const TerminalRelay&) = delete;

    // In the process that becomes the world's side (the world's first
    // process, or a command joining a world), before anything of the world
    // runs: a session of its own, without a controlling terminal, and the
    // caller's terminal replaced on every descriptor (the pseudo-terminal on
    // the standard ones, /dev/null for input that is not relayed; any other
    // descriptor of a terminal is closed).
    void leaveCallersTerminal() const;
    // Here, once the world's side holds its end: that end is closed.
    void dropWorldsEnd();
    // Copies the caller's input to the world and the world's output to the
    // caller until `child` ends, forwarding window size changes; the
    // caller's terminal modes are restored at the end. The child's wait status.
    int relayUntilExit(pid_t child);

private:
    TerminalRelay() = default;
    void takeRawMode();
    void restoreModes();

    int master_ = -1;       // the pseudo-terminal's side of the host
    int slave_ = -1;        // the world's side, until the world holds it
    int callerOutput_ = -1; // where the world's output goes: the caller's terminal
    bool stdinIsTerminal_ = false;
    bool interactive_ = false;
    bool raw_ = false;
    termios saved_{};
};

// In a process about to run the world's command, after leaveCallersTerminal:
// a session of its own, whose controlling terminal is the world's
// pseudo-terminal when one stands on a standard descriptor.
void startOwnSession();

}  // namespace moorwick::host
