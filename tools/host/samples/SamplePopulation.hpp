#pragma once
// Sample applications of every kind the program tells apart, with the data
// folders and tool folders that belong to them, so a world looks like a Mac
// that has been in use. Runs as root in the world: some bundles are owned by
// root (App Store, iOS, system), the others by the user, as installs leave them.
#include "tools/host/world/WorldUser.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick::host {

class SamplePopulation {
public:
    struct Options {
        // Plain applications of realistic shapes, for scale tests ("Generated App 0001.app" ...).
        int generatedApps = 0;
        // The large application (over 500 MB of real bytes), made only on request.
        bool large = false;
        // A mounted external volume ("/Volumes/<name>") that gets a library of
        // relocated applications, with their portals in /Applications.
        std::optional<std::string> externalVolume;
        // Files spread over the applications' data folders, to make the
        // user's Library large (scans and measurements at scale).
        long long dataFiles = 0;

        // From a broker request: "apps" (integer), "large" (bool), "external"
        // (text), "dataFiles" (integer).
        static Options fromRequest(const nlohmann::json& request);
    };

    // `sampleProgram`: the bytes of the program every sample application runs
    // (moorwick-sample-app), taken by the caller from a place the world
    // cannot change.
    SamplePopulation(WorldUser user, std::string sampleProgram);

    // Creates what is missing and returns the list of applications made.
    nlohmann::json populate(const Options& options);
    nlohmann::json populate() { return populate(Options()); }

    static constexpr const char* externalLibraryName = "Moorwick Library";
    static constexpr long long maximumDataFiles = 10'000'000;

private:
    struct Bundle;
    void makeBundle(const Bundle& bundle);
    void makeFramework(const std::string& frameworksDir, const std::string& name, uid_t uid, gid_t gid,
                       const std::vector<std::pair<std::string, std::string>>& extraFiles);
    void makeUserData();
    void makeLibraryData();
    void makeSandboxContainer(const std::string& identifier, const std::string& appName, unsigned seed);
    void makeGroupContainer(const std::string& identifier, unsigned seed);
    void makeWeChatData();
    void makeToolFolders();
    void makeGeneratedAppData(int count);
    void makeDataFiles(long long count);
    void tree(const std::string& base, const std::vector<std::pair<std::string, size_t>>& files, unsigned seed);
    void preferencesFile(const std::string& path, const std::string& identifier);
    void makeMoreKinds();
    void makeLargeApp();
    void makeGeneratedApps(int count);
    void makeExternalSamples(const std::string& volume);
    void makeStubPortal(const std::string& path, const std::string& target, const std::string& targetIdentifier);
    void makeSystemVersion();
    void seal();
    void dir(const std::string& path, uid_t uid, gid_t gid, unsigned mode = 0755);
    void file(const std::string& path, const std::string& bytes, uid_t uid, gid_t gid, unsigned mode = 0644);
    void executable(const std::string& path, uid_t uid, gid_t gid, const std::string& appended = {});
    void link(const std::string& path, const std::string& target, uid_t uid, gid_t gid);
    void userDir(const std::string& path) { dir(path, user_.uid, user_.gid, 0755); }
    void userFile(const std::string& path, const std::string& bytes) { file(path, bytes, user_.uid, user_.gid); }

    WorldUser user_;
    std::string sampleProgram_;
    nlohmann::json made_ = nlohmann::json::array();
    // Bundles and their owners in the order made: inner ones after their outer one.
    struct Sealed {
        std::string path;
        uid_t uid;
        gid_t gid;
        std::string team;
    };
    std::vector<Sealed> toSeal_;
    bool sealing_ = true;
    // The applications' data folders, in the order made: --data-files spreads its files over them.
    std::vector<std::string> dataFolders_;
};

// Deterministic filler bytes: data folders get real sizes without randomness.
std::string fillerBytes(size_t count, unsigned seed);

}  // namespace moorwick::host
