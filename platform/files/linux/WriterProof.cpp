#include "platform/files/WriterProof.hpp"

#include "platform/files/FileSystemCalls.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace moorwick::writer_proof {
namespace {

int askForLease(int fd) {
    // The break of a lease is announced with a signal, by default one that
    // ends the process; this one is ignored unless someone catches it.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return errno;
    return ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno;
}

// Asked again as the file's owner, for a process whose fsuid may be set to
// another user's (the administrator's modes): only an owner's lease is
// granted without the system's own right to leases. The fsuid is this
// thread's alone and comes back before anything else runs on it.
int askAsOwner(int fd) {
    struct stat st{};
    if (::geteuid() != 0 || ::fstat(fd, &st) != 0) return EACCES;
    const auto previous = static_cast<uid_t>(::setfsuid(st.st_uid));
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != st.st_uid) {
        ::setfsuid(previous);
        return EACCES;
    }
    const int error = askForLease(fd);
    ::setfsuid(previous);
    return error;
}

}  // namespace

Lease Lease::take(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Lease(-1, Answer::unknown, errno);
    const int own = fs_calls::openForReading(fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    if (own < 0) return Lease(-1, Answer::unknown, errno);
    return askOn(own, true);
}

Lease Lease::takeOnOwnOpenFile(int fd) { return askOn(fd, false); }

Lease Lease::askOn(int fd, bool ownsDescriptor) {
    int error = askForLease(fd);
    if (error == EACCES) error = askAsOwner(fd);
    if (error == 0) return Lease(fd, Answer::noWriter, 0, ownsDescriptor);
    if (ownsDescriptor) ::close(fd);
    if (error == EAGAIN || error == EWOULDBLOCK) return Lease(-1, Answer::writer, error);
    return Lease(-1, Answer::unknown, error);
}

void Lease::giveBack() {
    if (fd_ < 0) return;
    const int leased = std::exchange(fd_, -1);
    ::fcntl(leased, F_SETLEASE, F_UNLCK);
    if (ownsDescriptor_) ::close(leased);
}

Lease::Lease(Lease&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), answer_(other.answer_), error_(other.error_),
      ownsDescriptor_(other.ownsDescriptor_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        giveBack();
        fd_ = std::exchange(other.fd_, -1);
        answer_ = other.answer_;
        error_ = other.error_;
        ownsDescriptor_ = other.ownsDescriptor_;
    }
    return *this;
}

Lease::~Lease() { giveBack(); }

void Lease::forgetClosed() {
    if (!ownsDescriptor_) fd_ = -1;
}

bool Lease::holds() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }

}  // namespace moorwick::writer_proof
