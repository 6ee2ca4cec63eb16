// Stand-in for the system report tool: `system_profiler <DataType> -json`
// answers the data types the program asks for from what the kernel reports:
// USB devices and their disks, Thunderbolt devices and NVMe controllers.
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// A file that is missing or cannot be read gives an empty string, which callers take to mean that
// the value is absent. Trailing spaces go too, so padded names come out clean.
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A missing folder gives an empty list, so a machine without that kind of hardware needs no
// special case. Names starting with a dot are left out, and the order is whatever readdir returns.
std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
    return out;
}

// Entries under /sys are largely symbolic links. Resolving them gives paths that show which device
// sits below which; a failure gives an empty string.
std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The block devices whose device path lies under the given sysfs folder.
json mediaUnder(const std::string& deviceRealPath) {
    json media = json::array();
    for (const auto& block : list("/sys/block")) {
        std::string dev = realPath("/sys/block/" + block + "/device");
        // The added slash keeps a neighbour from matching: a device at .../1-2 must not claim a
        // disk below .../1-20. Block devices without a device link, such as loop devices, have an
        // empty path and are skipped.
        if (dev.empty() || dev.rfind(deviceRealPath + "/", 0) != 0) continue;
        json volumes = json::array();
        // Partitions are subfolders that begin with the disk's own name, such as sda1 inside sda;
        // the other entries there are attributes.
        for (const auto& part : list("/sys/block/" + block))
            if (part.rfind(block, 0) == 0) volumes.push_back({{"_name", part}, {"bsd_name", part}});
        std::string model = readLine("/sys/block/" + block + "/device/model");
        media.push_back({{"_name", model.empty() ? block : model}, {"bsd_name", block}, {"volumes", volumes}});
    }
    return media;
}

// The kernel gives the speed in megabits per second. A value not listed keeps its number, so 40000
// becomes 40000_mbps, while an empty one stays empty and lets the caller leave out the key.
std::string usbSpeed(const std::string& mbps) {
    if (mbps == "1.5") return "low_speed";
    if (mbps == "12") return "full_speed";
    if (mbps == "480") return "high_speed";
    if (mbps == "5000") return "super_speed";
    if (mbps == "10000") return "super_speed_plus";
    if (mbps == "20000") return "super_speed_plus_by2";
    return mbps.empty() ? "" : mbps + "_mbps";
}

json usbDevices() {
    json items = json::array();
    for (const auto& name : list("/sys/bus/usb/devices")) {
        std::string base = "/sys/bus/usb/devices/" + name;
        std::string product = readLine(base + "/product");
        // Names with a colon, such as 1-2:1.0, are interfaces of a device that has its own entry,
        // so listing them would repeat it.
        if (product.empty() || name.find(':') != std::string::npos) continue;
        json record = {{"_name", product}};
        if (auto speed = usbSpeed(readLine(base + "/speed")); !speed.empty()) record["device_speed"] = speed;
        // The digits before the dash are the bus number: 1-2.3 is on bus 1, whose root hub is
        // usb1. That hub's speed is reported as the host controller's.
        std::string bus = name.substr(0, name.find('-'));
        if (auto host = usbSpeed(readLine("/sys/bus/usb/devices/usb" + bus + "/speed")); !host.empty())
            record["host_controller_speed"] = host;
        if (auto vendor = readLine(base + "/manufacturer"); !vendor.empty()) record["manufacturer"] = vendor;
        if (auto serial = readLine(base + "/serial"); !serial.empty()) record["serial_num"] = serial;
        json media = mediaUnder(realPath(base));
        if (!media.empty()) record["Media"] = media;
        items.push_back(record);
    }
    // The devices form one flat list under a single bus entry, whichever controller or hub they
    // are attached to.
    return json::array({{{"_name", "USB Bus"}, {"_items", items}}});
}

// Entries without a device name are skipped. Speed and lane count are those of the receiving side,
// and two lanes are written as x2.
json thunderboltDevices() {
    json items = json::array();
    for (const auto& name : list("/sys/bus/thunderbolt/devices")) {
        std::string base = "/sys/bus/thunderbolt/devices/" + name;
        std::string device = readLine(base + "/device_name");
        if (device.empty()) continue;
        json record = {{"_name", device}};
        if (auto speed = readLine(base + "/rx_speed"); !speed.empty()) record["link_speed"] = speed;
        if (auto lanes = readLine(base + "/rx_lanes"); !lanes.empty()) record["link_width"] = "x" + lanes;
        items.push_back(record);
    }
    return items;
}

json nvmeControllers() {
    json items = json::array();
    for (const auto& name : list("/sys/class/nvme")) {
        std::string base = "/sys/class/nvme/" + name;
        json record = {{"_name", readLine(base + "/model")}};
        // A namespace such as nvme0n1 is a folder inside its controller's. The search for n starts
        // at index 4 to pass over the one that begins nvme. With several namespaces, the last one
        // read is kept.
        for (const auto& ns : list(base))
            if (ns.rfind("nvme", 0) == 0 && ns.find('n', 4) != std::string::npos) record["bsd_name"] = ns;
        if (auto speed = readLine(base + "/device/current_link_speed"); !speed.empty()) record["link_speed"] = speed;
        if (auto width = readLine(base + "/device/current_link_width"); !width.empty()) record["link_width"] = "x" + width;
        items.push_back(record);
    }
    return items;
}

}  // namespace

// Arguments are all checked before any hardware is read, so a refused call prints no JSON. -json
// may stand anywhere but is required. A type that starts with SP but is not handled below adds no
// key, and with no types the answer is an empty object.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool asJSON = false;
    std::vector<std::string> types;
    for (const auto& a : args) {
        if (a == "-json") asJSON = true;
        else if (a.rfind("SP", 0) == 0) types.push_back(a);
        else {
            std::fprintf(stderr, "system_profiler: unsupported argument %s\n", a.c_str());
            return 1;
        }
    }
    if (!asJSON) {
        std::fprintf(stderr, "system_profiler: only -json output is available\n");
        return 1;
    }
    json out = json::object();
    for (const auto& t : types) {
        if (t == "SPUSBDataType") out[t] = usbDevices();
        else if (t == "SPThunderboltDataType") out[t] = thunderboltDevices();
        else if (t == "SPNVMExpressDataType") out[t] = nvmeControllers();
    }
    std::printf("%s\n", out.dump(2).c_str());
    return 0;
}
