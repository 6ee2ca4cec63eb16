#pragma once
// The update guardian's readiness record, update-guardian-ready.plist in the
// data folder: which process the guardian is, which executable file it
// started from and which build it is. It is written once the guardian's
// file-event listener works, so the program can tell a working, current
// guardian from one that is starting, belongs to another build, has been
// replaced on disk or has ended (its process number reused).
#include "core/locks/WriterProcessIdentity.hpp"
#include "records/DataPathIdentity.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

struct GuardianReadiness {
    static constexpr const char* fileName = "update-guardian-ready.plist";

    WriterProcessIdentity process;
    DataPathIdentity executableIdentity;
    std::string build;  // the main bundle's CFBundleVersion; empty when it has none

    GuardianReadiness() = default;
    // This process and its executable; throws when either identity cannot be read.
    explicit GuardianReadiness(const std::string& executable);

    // Replaces the record in the folder in one step (binary property list).
    void publish(const std::string& folder) const;

    plist::Value encoded() const;
    static GuardianReadiness decode(const plist::Value& value);

    // The record in `directory` describes the running process `pid` as a
    // current guardian of `executable`, of the calling program's build.
    static bool matches(int32_t pid, const std::string& executable, const std::string& directory);
    // The same against a given build (the calling program's own is the default).
    static bool matches(int32_t pid, const std::string& executable, const std::string& directory,
                        const std::optional<std::string>& build);
};

}  // namespace moorwick
