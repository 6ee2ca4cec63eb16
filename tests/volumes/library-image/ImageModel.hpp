#pragma once
// One library image as the disk tools see it, for the branches real disks
// rarely take: attached or not, its volume mounted or not, answering the
// tools in their real keys, with faults a test puts in place of a
// command's work.
#include "platform/plist/PropertyList.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::test {

using plist::Array;
using plist::Dictionary;
using plist::Value;

inline const std::string imagePath = "/Volumes/Ext/Apps.sparsebundle";
inline const std::string volumeUUID = "5B2C9A1E-0F4D-4C8B-9E1A-3D6F7A8B9C0D";

inline std::string xml(Dictionary d) { return Value(std::move(d)).serialize(plist::Format::xml); }

// One image as the tools see it: attached or not, its volume mounted or not.
class ImageModel : public ShellCommandRunning {
public:
    bool attached = false;
    std::optional<std::string> mountPoint;
    std::string probeHelp = "Usage: diskutil image attach ... --noMount ...";
    int probeStatus = 0;
    // Faults: what a command does instead of its work (nothing: its work).
    std::function<std::optional<ShellCommandResult>(const std::string& line)> fault;
    // After a detach the image is still listed.
    bool detachLeavesImage = false;
    // The devices get other names at the next attach.
    int diskNumber = 4;
    // Where the image file is listed, and where its volume mounts.
    std::string path = imagePath;
    std::string mountTo = "/Volumes/Apps";

    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments, double) override {
        std::string line = executable;
        for (const auto& a : arguments) line += " " + a;
        lines.push_back(line);
        if (fault)
            if (auto r = fault(line)) return *r;
        if (line == "/usr/sbin/diskutil image attach --help") return output(probeHelp, probeStatus);
        if (line == "/usr/bin/hdiutil info -plist") return output(info());
        if (line == "/usr/sbin/diskutil apfs list -plist") return output(apfsList());
        if (line.rfind("/usr/bin/hdiutil attach", 0) == 0 || line.rfind("/usr/sbin/diskutil image attach", 0) == 0) {
            attached = true;
            return output("<plist><dict/></plist>");
        }
        if (line == "/usr/sbin/diskutil mount " + volume()) {
            mountPoint = mountTo;
            return output("Volume Apps on disk mounted");
        }
        if (line == "/usr/bin/hdiutil detach " + whole()) {
            if (!detachLeavesImage) {
                attached = false;
                mountPoint.reset();
            }
            return output("\"disk\" ejected.");
        }
        if (line.rfind("/usr/sbin/diskutil info -plist ", 0) == 0) return output(deviceInfo(arguments.back()));
        return output("", 1, "unexpected: " + line);
    }
    ShellCommandResult run(const std::string& e, const std::vector<std::string>& a, const std::string&, double t) override {
        return run(e, a, t);
    }
    bool ran(const std::string& start) const {
        for (const auto& l : lines)
            if (l.rfind(start, 0) == 0) return true;
        return false;
    }
    std::vector<std::string> lines;

    std::string whole() const { return "/dev/disk" + std::to_string(diskNumber); }
    std::string volume() const { return "/dev/disk" + std::to_string(diskNumber + 1) + "s1"; }

private:
    std::string info() const {
        Array images;
        if (attached) {
            Dictionary v{{"dev-entry", volume()}, {"content-hint", "41504653-0000-11AA-AA11-00306543ECAC"}};
            if (mountPoint) v["mount-point"] = *mountPoint;
            images.push_back(Dictionary{
                {"image-path", path},
                {"system-entities",
                 Array{Dictionary{{"dev-entry", whole()}, {"content-hint", "GUID_partition_scheme"}},
                       Dictionary{{"dev-entry", whole() + "s1"}, {"content-hint", "Apple_APFS"}}, v}}});
        }
        return xml({{"images", images}});
    }
    std::string apfsList() const {
        return xml({{"Containers",
                     Array{Dictionary{{"PhysicalStores", Array{Dictionary{{"DeviceIdentifier", whole().substr(5) + "s1"}}}},
                                      {"Volumes", Array{Dictionary{{"DeviceIdentifier", volume().substr(5)}}}}}}}});
    }
    std::string deviceInfo(const std::string& device) const {
        if (device != volume()) return xml({{"Content", "GUID_partition_scheme"}, {"MountPoint", ""}});
        return xml({{"FilesystemType", "apfs"},
                    {"VolumeUUID", volumeUUID},
                    {"MountPoint", mountPoint.value_or("")},
                    {"WritableVolume", mountPoint.has_value()},
                    {"WritableMedia", true}});
    }
};


}  // namespace moorwick::test
