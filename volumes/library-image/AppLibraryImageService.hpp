#pragma once
// The library image: an APFS sparse bundle on an external drive or a share
// whose one volume, mounted directly under /Volumes, is the external
// library. The service creates it, finds the devices of an attached image,
// attaches and mounts it, unmounts and detaches it, and proves at every step
// that the image file, the volume and the mount point are the recorded ones.
// It is a plain value: every answer is built afresh from the system's disk
// tools, nothing is cached, and each operation runs its tools one after
// another on the calling thread (the task's cancellation reaches them
// through the runner).
#include "core/process/ShellCommandRunning.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/LibraryImageRecord.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"
#include "volumes/library-image/AppLibraryImageFileAccess.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class AppLibraryImageService {
public:
    using Record = LibraryImageRecord;

    static constexpr const char* hdiutil = "/usr/bin/hdiutil";
    static constexpr const char* diskutil = "/usr/sbin/diskutil";
    // The capture limit of every runner the program gives the service.
    static constexpr long captureLimit = 4194304;

    // Every failure that carries a text for the person; a tool's last line
    // or the path concerned is an argument of the text, so the whole
    // message survives every copy of the error.
    class Failure : public Error {
    public:
        static constexpr const char* domain = "AppLibraryImageService.Failure";
        explicit Failure(std::string sourceText, std::vector<std::string> arguments = {})
            : Error(domain, 1, std::move(sourceText), std::move(arguments)) {}
        static bool matches(const Error& error) { return error.domain() == domain; }
    };

    // One disk device of an attached image.
    struct ImageDevice {
        std::string device;                      // /dev/disk4s1
        std::optional<std::string> mount;        // never empty when present
        std::optional<std::string> contentHint;  // the disk image tool's partition type
        bool operator==(const ImageDevice&) const = default;
    };
    // {"device": node, "mount": mount point}
    using VolumeEntry = std::map<std::string, std::string>;
    struct IdentifiedVolume {
        std::string device;
        std::string uuid;  // as the tool wrote it
        std::optional<std::string> mount;
        bool operator==(const IdentifiedVolume&) const = default;
    };
    struct VerifiedVolume {
        std::string url;  // the mount point
        std::string uuid;
    };
    struct Mounted {
        Record record;
        std::string libraryPath;
    };

    std::shared_ptr<ShellCommandRunning> runner;
    // The UUID of the volume mounted exactly at a folder; absent: the
    // inspection child answers.
    std::function<std::optional<std::string>(const std::string& folder)> mountedUUID;
    AppLibraryImageFileAccess files;

    // A process runner with the 4 MiB capture and the default file access
    // when none is given.
    explicit AppLibraryImageService(std::shared_ptr<ShellCommandRunning> runner = nullptr,
                                    std::function<std::optional<std::string>(const std::string&)> mountedUUID = {},
                                    std::optional<AppLibraryImageFileAccess> files = std::nullopt);

    // MARK: frame

    // A name of 1 to 100 UTF-8 bytes, not blank at either end, neither "."
    // nor "..", without "/", ":", NUL or a line break, and 1 to 65536 GiB;
    // else Failure (the same text whatever the rule).
    static void validate(const std::string& name, int64_t capacityGiB);
    // Runs a disk tool and answers its standard output. A read-only query
    // that outlived its deadline unconfirmed fails as cocoa fileReadUnknown
    // (CancellationError when the task was cancelled); a command that
    // changes state fails with ShellCommandUnconfirmedTermination, so that
    // its caller waits for it. A non-zero status, a time-out or a truncated
    // output is a logged Failure with the tool's last line.
    std::string command(const std::string& executable, const std::vector<std::string>& arguments, double timeout,
                        bool readOnly) const;
    // Logs the failed check's number and answers the Failure to throw.
    static Failure identityFailure(unsigned line);

    // MARK: devices and volumes

    // From `hdiutil info -plist`: the devices of the image (absent: it is
    // not attached), or the mount entries of those that are mounted.
    static std::optional<std::vector<ImageDevice>> attachedDevices(const std::string& data, const std::string& image);
    static std::optional<std::vector<VolumeEntry>> attachedVolumes(const std::string& data, const std::string& image);
    // The devices including the volumes of the image's APFS containers.
    std::optional<std::vector<ImageDevice>> imageDevices(const std::string& image) const;
    std::optional<std::vector<VolumeEntry>> attachedVolumes(const std::string& image) const;
    // Throws Failure (with the path) when anything, a dangling link
    // included, occupies the path.
    void requireVacantMount(const std::string& path) const;
    // The image's APFS volume among its devices (preferring the one mounted
    // at `preferredMount`), carrying the expected UUID when one is given.
    IdentifiedVolume identifiedVolume(const std::vector<ImageDevice>& devices,
                                      const std::optional<std::string>& expectedUUID,
                                      const std::string& preferredMount) const;
    // Proves that a mounted volume of the image is the expected one, down to
    // the file system mounted at its mount point.
    VerifiedVolume verifiedVolume(const std::vector<VolumeEntry>& volumes,
                                  const std::optional<std::string>& expectedUUID) const;

    // MARK: creation, mount, unmount

    // A new detached APFS sparse bundle "<name>.sparsebundle" in a folder
    // of a mounted external drive or share, with its storage location.
    Record create(const std::string& folder, const std::string& name, int64_t capacityGiB) const;
    // Attaches the image when it is not, mounts its volume when it is not,
    // and verifies both; a failure after this call's own attach detaches it.
    Mounted mount(const Record& record) const;
    // Pauses the image's automatic remounting, then detaches it and
    // confirms that it is gone. The pause stays, whatever happens after it
    // was written.
    void unmount(const Record& record, const DiskEjectionPauseStore& pauses) const;
    // The upper-case UUIDs of the attached image's APFS volumes.
    std::set<std::string> volumeUUIDs(const Record& record) const;
    // Detaches the image only while its devices are exactly `devices`;
    // nothing when it is no longer attached.
    void detachOwnedImage(const std::string& image, const std::vector<ImageDevice>& devices) const;

private:
    void createImage(const std::string& image, const std::string& name, int64_t capacityGiB) const;
    std::optional<std::string> volumeUUIDMountedAt(const std::string& folder) const;
    plist::Dictionary deviceInfo(const std::string& device, unsigned check) const;
};

}  // namespace moorwick
