#pragma once
// Before a stub portal starts an application that lies in the library image,
// or whose data does: which image and which of the application's data
// volumes and managed links lie inside it (the plans), what the stub's
// Info.plist must say for its launcher to ask for the preparation, reading
// the stub's request, the lock-free check that lets an already prepared
// launch go ahead, and the preparation itself, which the main program runs
// as its `--prepare-image-launch` role while the launcher waits for it.
//
// Every command the preparation runs is bounded (20 s each, none once 45 s
// have passed since its runner was made), the operation lock is waited for
// at most 5 s, and a tool whose end could not be confirmed is waited for,
// lock held, until it has ended: the image may still be written to.
//
// A stub's own word is trusted only when no other user could have written
// it and it names this very program, installed: otherwise the preparation
// is refused before it mounts anything the stub names.
#include "apps/relocation/PortalImageLaunchMetadata.hpp"
#include "core/process/ShellCommandRunning.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "records/ContainerMountRecord.hpp"
#include "records/ManagedDataLinkRecord.hpp"
#include "volumes/library-image/AppLibraryImageFileAccess.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::library_image {

struct PortalImageLaunchPreparation : moorwick::PortalImageLaunchMetadata {
    static constexpr const char* roleSwitch = "--prepare-image-launch";
    static constexpr double commandDeadline = 45;
    static constexpr double commandTimeLimit = 20;
    static constexpr double lockWait = 5;

    // One stub's target, as the stub says it.
    struct Request {
        std::string identifier;
        std::string targetPath;
        std::optional<LibraryImageRecord> image;
        bool operator==(const Request&) const = default;
    };
    // One library image and what of the target lies inside it.
    struct Plan {
        LibraryImageRecord image;
        std::vector<ContainerMountRecord> mounts;
        std::vector<ManagedDataLinkRecord> links;
        bool operator==(const Plan&) const = default;
    };

    // The stub's refusal when another user could have written its files, or
    // its helper is not this installed program.
    class Untrusted : public Error {
    public:
        static constexpr const char* domain = "Moorwick.PortalImageLaunch.Untrusted";
        explicit Untrusted(const std::string& path);
        static bool matches(const Error& error) { return error.domain() == domain; }
    };

    // Runs commands under one deadline on the uptime clock: none starts once
    // it has passed, each gets at most 20 s, and one whose end could not be
    // confirmed fails with ShellCommandUnconfirmedTermination.
    class LaunchCommandRunner : public ShellCommandRunning {
    public:
        explicit LaunchCommandRunner(double deadline) : deadline_(deadline) {}
        // A runner whose deadline lies `seconds` ahead.
        static std::shared_ptr<LaunchCommandRunner> ahead(double seconds = commandDeadline);
        ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                               double timeout) override;
        // Nothing here is given standard input: refused (cocoa featureUnsupported).
        ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::string& standardInput, double timeout) override;
        double deadline() const { return deadline_; }

    private:
        double deadline_;
    };

    // The request's own record first, then the configured one (a second
    // candidate with the same image or library folder is dropped); a plan
    // for each that holds the target, or one of its recorded data volumes
    // or managed links (records without a bundle identifier never join).
    static std::vector<Plan> plans(const Request& request, const std::optional<LibraryImageRecord>& current,
                                   const std::vector<ContainerMountRecord>& mounts,
                                   const std::vector<ManagedDataLinkRecord>& links);

    // The metadata a stub needs for its target on given inputs. Throws the
    // decoding error of a record stored in `previous`, and
    // AppInstallationLocationFailure when a plan exists but `helper` (links
    // resolved, with the home folder's) lies in no Applications folder.
    static Metadata metadata(const std::string& targetPath, const std::string& identifier, const plist::Value& previous,
                             const std::optional<LibraryImageRecord>& current,
                             const std::vector<ContainerMountRecord>& mounts,
                             const std::vector<ManagedDataLinkRecord>& links, const std::string& helper,
                             const std::string& homeDirectory);
    // The same on the program's inputs: the stored record, the shared
    // journal, this executable. `helper` none: the running executable.
    static Metadata metadata(const std::string& targetPath, const std::string& identifier, const plist::Value& previous,
                             const std::optional<std::string>& helper = std::nullopt);
    // What the program installs for the portal writer.
    static Computation computation(std::optional<std::string> helper = std::nullopt);

    // Reads the stub bundle's Info.plist and real_app_path.txt. Throws cocoa
    // fileReadCorruptFile for a malformed stub, the read errors as they come,
    // and Untrusted when a file or folder of the stub could be changed by
    // another user or its MoorwickLaunchHelperPath does not name `helper`
    // (the running executable when none) installed in an Applications folder.
    static Request readRequest(const std::string& portal, const std::optional<std::string>& helper = std::nullopt);

    // Whether every plan is already satisfied, asked without a lock or any
    // change; every failure answers false.
    static bool isAlreadyPrepared(const std::vector<Plan>& plans, ContainerMountStore& store);
    // Throws unless the link still points at its recorded destination on its
    // recorded volume (cocoa fileReadUnknown for a mismatch).
    static void verifyLink(const ManagedDataLinkRecord& link, const AppLibraryImageFileAccess& files);

    // False: the target has nothing in a library image. True: its plans are
    // satisfied (already, now, or none were left once the lock was held).
    // Every other outcome throws.
    static bool prepare(const Request& request, ContainerMountStore& store);

    // The role: none when the command line does not ask for it; else the
    // exit status (0 prepared, 2 nothing to prepare, 1 failed).
    static std::optional<int> runIfRequested(const std::vector<std::string>& arguments);
};

}  // namespace moorwick::library_image
