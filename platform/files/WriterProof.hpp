#pragma once
// What the system itself says of a file about to go: whether anyone can
// still write it. A read lease is granted only while nobody has the file open
// for writing anywhere (a writable shared mapping whose descriptor was
// closed and a descriptor in flight between two processes included, which no
// look at the processes' tables finds), and is broken the moment anyone
// opens it for writing or truncates it. So a file is removed only under a
// lease that held from before its last check to its removal.
#include <cstdint>
#include <sys/types.h>

namespace moorwick::writer_proof {

enum class Answer {
    noWriter,  // the lease is granted: nobody can write the file now
    writer,    // refused: someone has it open for writing
    unknown,   // refused for another reason (the file system, the owner): nothing is proven
};

class Lease {
public:
    // On the regular file open at `fd`, through a read-only descriptor of
    // its own: a lease belongs to the open file, which another reader of the
    // caller's descriptor (a duplicate of it) could give back. A process of
    // the administrator asks as the file's owner, whose lease it may take.
    static Lease take(int fd);
    // On the open file `fd` itself, with no descriptor of its own: for a
    // caller that opened `fd` read-only itself, keeps it open while this
    // lives and lets nothing else take or give back a lease on that open
    // file meanwhile (a digest memory's reading through it would end this
    // lease as it ends). Given back as this ends, before the caller closes
    // `fd`, so that a child forked meanwhile does not keep it.
    static Lease takeOnOwnOpenFile(int fd);

    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    // Gives the lease back.
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Answer answer() const { return answer_; }
    // The system's reason for an unknown answer (an errno value).
    int error() const { return error_; }
    // Whether the lease was granted and nobody has opened the file for
    // writing or truncated it since.
    bool holds() const;
    // For one taken on the caller's own open file (takeOnOwnOpenFile) whose
    // descriptor the caller has closed already: the lease went with that
    // open file, and its number, which another open may have been given
    // since, is not asked or given back.
    void forgetClosed();

private:
    Lease(int fd, Answer answer, int error, bool ownsDescriptor = true)
        : fd_(fd), answer_(answer), error_(error), ownsDescriptor_(ownsDescriptor) {}
    // The lease asked for on `fd`; a descriptor of its own is closed when refused.
    static Lease askOn(int fd, bool ownsDescriptor);
    void giveBack();
    int fd_ = -1;  // leased; closed with the lease when owned
    Answer answer_ = Answer::unknown;
    int error_ = 0;
    bool ownsDescriptor_ = true;
};

}  // namespace moorwick::writer_proof
