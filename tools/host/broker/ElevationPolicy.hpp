#pragma once
// How the sandbox answers a request for administrator rights (the password
// prompt of a Mac): tests set it to approve, cancel or hang, and every
// request is recorded so a test can see that the prompt was shown. The
// record is bounded whatever the requests: one line keeps the first
// recordedCommandLine bytes of a command line and says how long it was, and
// a log past its bound is rotated, its older half kept beside it (".1").
#include <cstddef>
#include <string>
#include <vector>

namespace moorwick::host {

enum class ElevationAnswer { approve, cancel, hang };

std::string elevationAnswerName(ElevationAnswer answer);
// Throws HostError(invalidRequest) for an unknown name.
ElevationAnswer elevationAnswerFromName(const std::string& name);

// Of each request's command line, what its line keeps.
inline constexpr size_t recordedCommandLine = 2048;

class ElevationPolicy {
public:
    ElevationPolicy(std::string policyPath, std::string logPath, size_t logLimit = 1u << 20);

    // The current answer; "approve" when no policy was set.
    ElevationAnswer current() const;
    void set(ElevationAnswer answer) const;
    // Appends one line for a request: when, who asked, what (its first
    // recordedCommandLine bytes, the number of its arguments and their
    // bytes) and the answer. The command's standard input is never
    // recorded: it may hold a secret.
    void record(unsigned uid, const std::vector<std::string>& argv, ElevationAnswer answer) const;
    // The log's latest lines, at most `most` bytes of them (the rotated half
    // included), for the machine's owner.
    std::string log(size_t most) const;

private:
    std::string policyPath_;
    std::string logPath_;
    size_t logLimit_;
};

}  // namespace moorwick::host
