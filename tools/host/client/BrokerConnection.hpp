#pragma once
// One connected stream socket carrying newline-terminated messages; closes
// its descriptor when it goes away.
#include <chrono>
#include <cstddef>
#include <string>

namespace moorwick::host {

class BrokerConnection {
public:
    explicit BrokerConnection(int fd) : fd_(fd) {}
    ~BrokerConnection();
    BrokerConnection(const BrokerConnection&) = delete;
    BrokerConnection& operator=(const BrokerConnection&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Reads up to the next line feed (not included); false at end of stream.
    // Lines are capped at 16 MiB so a broken peer cannot exhaust memory.
    bool readLine(std::string& line);
    // The broker's side: the line may hold at most `maximum` bytes and must
    // be complete before `deadline`; otherwise HostError(invalidRequest).
    bool readLine(std::string& line, size_t maximum, std::chrono::steady_clock::time_point deadline);
    void writeLine(const std::string& line);
    // The same, handing the peer an open descriptor with the message's first
    // bytes (a file the peer is to act on exactly as the sender opened it).
    void writeLine(const std::string& line, int descriptor);
    // The descriptor the peer handed over with its message, now the
    // caller's to close; -1 when none came. Only the first is kept: every
    // further one is closed as it arrives.
    int takeDescriptor();

private:
    int fd_;
    int received_ = -1;
    std::string pending_;
};

}  // namespace moorwick::host
