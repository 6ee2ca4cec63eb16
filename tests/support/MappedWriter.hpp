#pragma once
// A process of its own that holds a file mapped shared and writable and
// stores through the mapping when told, as a program keeping a database in a
// mapped file writes. Once a page is written, later stores into it move
// neither the file's modification nor its change time until the page is
// written back: only its bytes tell.
#include <chrono>
#include <cstddef>
#include <string>

#include <sys/types.h>

namespace moorwick::test {

class MappedWriter {
public:
    // Maps the whole of `path` (not empty) in a new process; valid() tells
    // whether it could.
    explicit MappedWriter(const std::string& path);
    // Ends the process and reaps it.
    ~MappedWriter();
    MappedWriter(const MappedWriter&) = delete;
    MappedWriter& operator=(const MappedWriter&) = delete;

    bool valid() const { return pid_ > 0 && mapped_; }
    pid_t pid() const { return pid_; }
    // Stores `byte` at `offset` through the mapping; true once stored.
    bool store(size_t offset, char byte);
    // Unmaps the file and ends the process; true once it did.
    bool unmap();

private:
    bool command(char op, size_t offset, char byte);

    pid_t pid_ = -1;
    int channel_ = -1;
    bool mapped_ = false;
    static constexpr std::chrono::seconds kReplyLimit{60};
};

}  // namespace moorwick::test
