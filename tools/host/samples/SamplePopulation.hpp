#pragma once
// Sample applications of every kind the program tells apart, with the data
// folders and tool folders that belong to them, so a world looks like a Mac
// that has been in use. Runs as root in the world: some bundles are owned by
// root (App Store, iOS, system), the others by the user, as installs leave them.
#include "tools/host/world/WorldUser.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace moorwick::host {

class SamplePopulation {
public:
    SamplePopulation(WorldUser user, std::string sampleExecutable);

    // Creates what is missing and returns the list of applications made.
    nlohmann::json populate();

private:
    struct Bundle;
    void makeBundle(const Bundle& bundle);
    void makeFramework(const std::string& frameworksDir, const std::string& name, uid_t uid, gid_t gid,
                       const std::vector<std::pair<std::string, std::string>>& extraFiles);
    void makeUserData();
    void dir(const std::string& path, uid_t uid, gid_t gid, unsigned mode = 0755);
    void file(const std::string& path, const std::string& bytes, uid_t uid, gid_t gid, unsigned mode = 0644);
    void executable(const std::string& path, uid_t uid, gid_t gid, const std::string& appended = {});
    void link(const std::string& path, const std::string& target, uid_t uid, gid_t gid);
    void userDir(const std::string& path) { dir(path, user_.uid, user_.gid, 0755); }
    void userFile(const std::string& path, const std::string& bytes) { file(path, bytes, user_.uid, user_.gid); }

    WorldUser user_;
    std::string sampleExecutable_;
    nlohmann::json made_ = nlohmann::json::array();
};

// Deterministic filler bytes: data folders get real sizes without randomness.
std::string fillerBytes(size_t count, unsigned seed);

}  // namespace moorwick::host
