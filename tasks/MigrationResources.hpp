#pragma once
// What a job claims: every path it may touch, the paths that are its
// subject, names of non-path resources, and the journal operations it works
// on. The task center's duplicate and conflict tests rest on the overlap of
// these claims.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct MigrationResources {
    // Claimed by every application job, so that such jobs never run side by side.
    static constexpr const char* applicationRecordsKey = "application-records";
    // Followed by a bundle identifier: claimed by jobs on that application.
    static constexpr const char* applicationKeyPrefix = "application:";
    // Conflicts with every other job.
    static constexpr const char* allFileOperationsKey = "all-file-operations";

    std::set<std::string> paths;
    std::set<std::string> subjectPaths;
    std::set<std::string> keys;
    // Journal operation ids (upper-case UUID texts); empty for a job that
    // starts fresh, absent only in a stored form that lacks them.
    std::optional<std::set<std::string>> dataOperationIDs;

    MigrationResources() = default;
    // Each path enters the sets twice: with "." and ".." removed, and with
    // symbolic links resolved as well, so a place named through a link still
    // meets a job that claimed its target. Without subject paths the subject
    // is every path.
    MigrationResources(const std::vector<std::string>& paths, std::set<std::string> keys = {},
                       const std::optional<std::vector<std::string>>& subjectPaths = std::nullopt,
                       std::optional<std::set<std::string>> dataOperationIDs = std::set<std::string>{});

    // A job on one application: its paths, the records key and, when the
    // bundle has one, the key of its identifier.
    static MigrationResources application(const std::vector<std::string>& paths, const std::string& appBundlePath);

    // Whether a path of one set equals a path of the other or lies under it;
    // "/" holds every absolute path. Works on the texts alone, touches no file.
    static bool overlapsSubject(const std::set<std::string>& a, const std::set<std::string>& b);
    // The two forms of every location, as the sets store them.
    static std::set<std::string> normalizedPathSet(const std::vector<std::string>& urls);

    bool operator==(const MigrationResources&) const = default;

    nlohmann::json encoded() const;
    // Requires "paths" and "keys"; throws nlohmann::json::exception otherwise.
    static MigrationResources decode(const nlohmann::json& value);
};

}  // namespace moorwick
