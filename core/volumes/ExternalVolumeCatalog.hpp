#pragma once
// The external physical disks that can carry a dedicated APFS volume for a
// custom folder pair, one candidate per disk (represented by one of its
// mounted APFS volumes), and the rules that decide on which candidate a
// chosen path lies and which candidate a pair's volume goes to. The listing
// runs the disk tool and never fails: a volume whose facts cannot be read is
// simply no candidate. Nothing is cached.
#include "core/process/ShellCommandRunning.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::external_volume_catalog {

struct Candidate {
    std::string deviceIdentifier;  // the whole disk ("disk4")
    std::string model;             // its media name; may be empty
    int64_t totalBytes = 0;        // the whole disk
    int64_t availableBytes = 0;    // free in the APFS container of the chosen volume
    std::string url;               // the chosen volume's mount point
    bool isEncrypted = false;
    bool operator==(const Candidate&) const = default;
};

struct TargetResolution {
    enum class Kind { ready, encrypted, unavailable };
    Kind kind = Kind::unavailable;
    std::string url;                     // ready: the volume that carries the new volume
    std::optional<Candidate> candidate;  // encrypted: the candidate found
    bool operator==(const TargetResolution&) const = default;

    static TargetResolution ready(std::string url) { return {Kind::ready, std::move(url), std::nullopt}; }
    static TargetResolution encrypted(Candidate c) { return {Kind::encrypted, {}, std::move(c)}; }
    static TargetResolution unavailable() { return {}; }
};

// The candidates now, sorted by media name (or disk identifier) as names are
// ordered for a person: ignoring case, runs of digits by their value.
std::vector<Candidate> available(ShellCommandRunning& runner);
// The whole disk behind a mounted volume, from its physical store or parent disk.
std::optional<std::string> wholeDiskIdentifier(const std::string& volumePath, ShellCommandRunning& runner);

// The candidate on whose volume the path lies (the most specific mount
// point; at equal length an unencrypted one over an encrypted one found
// earlier). No file is touched; the path need not exist.
std::optional<Candidate> matchingCandidate(const std::string& path, const std::vector<Candidate>& candidates);
// "disk4" of "disk4s2"; none when the text does not begin with disk and digits.
std::optional<std::string> wholeDiskIdentifierFromPhysicalStore(const std::string& text);
// The disk of the base folder, else of the selected external folder: ready,
// encrypted, or unavailable when neither lies on a candidate.
TargetResolution resolve(const std::string& basePath, const std::optional<std::string>& selectedFolder,
                         const std::vector<Candidate>& candidates);
// The order of the listing: case-insensitive, runs of digits compared by value.
bool namesAscending(const std::string& a, const std::string& b);

}  // namespace moorwick::external_volume_catalog
