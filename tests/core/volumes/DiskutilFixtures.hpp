/*
 * Builds XML property lists as strings, so that code which reads the disk utility's output can be
 * tested without a disk. A test fills in Info or ListedContainer, and info, apfsList or errorPlist
 * turns the values into a full document. Values pass through str, boolean or integer to become
 * elements, key puts a name in front of them, and plistDocument adds the header and the closing
 * tag last. The functions keep no state and start no process.
 */
#pragma once
// Property lists in the form the disk utility prints them with -plist.
#include <string>
#include <vector>

namespace moorwick::test::diskutil {

inline std::string plistDocument(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "</plist>\n";
}

// The value is inserted as it stands and must already be an element, from str, boolean, integer or
// written out by hand. Plain text passed here would be neither wrapped nor escaped.
inline std::string key(const std::string& k, const std::string& value) {
    return "\t<key>" + k + "</key>\n\t" + value + "\n";
}
// Escapes one character at a time, so an ampersand it has just written is not escaped again:
// "a&b<c" becomes "a&amp;b&lt;c". Names with such characters would otherwise break the document.
inline std::string str(const std::string& s) {
    std::string escaped;
    for (char c : s) escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return "<string>" + escaped + "</string>";
}
inline std::string boolean(bool b) { return b ? "<true/>" : "<false/>"; }
inline std::string integer(long long n) { return "<integer>" + std::to_string(n) + "</integer>"; }

// The defaults describe an unmounted, unencrypted volume, so a test needs to set just the fields
// it is about.
struct Info {
    std::string device = "disk5s3";
    std::string uuid = "8E0B5D6C-4A1F-4C47-9E1C-2B7D3A5F9C10";
    std::string name = "Moorwick-com.example.app-Caches-3fa2b1";
    std::string fileSystem = "apfs";
    std::string container = "disk5";
    std::string mountPoint;  // empty: not mounted
    bool encrypted = false;
    bool locked = false;
    // False leaves the Locked key out altogether, which a reader may have to treat differently
    // from a Locked key that says false.
    bool includeLocked = true;
};

// `diskutil info -plist <volume>` of an APFS volume.
inline std::string info(const Info& v) {
    std::string body = "<dict>\n";
    body += key("APFSContainerReference", str(v.container));
    // The physical store is fixed and does not follow Info; it matches the default store of
    // ListedContainer, as "disk5" matches its default reference.
    body += key("APFSPhysicalStores", "<array>\n\t\t<dict>\n\t\t\t<key>APFSPhysicalStore</key>\n\t\t\t<string>disk4s2</string>\n\t\t</dict>\n\t</array>");
    body += key("Bootable", boolean(false));
    body += key("BusProtocol", str("USB"));
    body += key("DeviceIdentifier", str(v.device));
    body += key("DeviceNode", str("/dev/" + v.device));
    body += key("Encryption", boolean(v.encrypted));
    body += key("FileVault", boolean(v.encrypted));
    body += key("FilesystemName", str("APFS"));
    body += key("FilesystemType", str(v.fileSystem));
    body += key("FilesystemUserVisibleName", str("APFS"));
    if (v.includeLocked) body += key("Locked", boolean(v.locked));
    // An unmounted volume still gets this key, with an empty string as its value.
    body += key("MountPoint", str(v.mountPoint));
    body += key("Size", integer(1000240963584));
    body += key("VolumeName", str(v.name));
    body += key("VolumeUUID", str(v.uuid));
    body += key("WholeDisk", boolean(false));
    body += "</dict>\n";
    return plistDocument(body);
}

struct ListedVolume {
    std::string device;
    std::string uuid;
    std::string name;
    bool locked = false;
};

// With the defaults left alone, this container is the one Info refers to, so the two kinds of
// output can be used together in one test.
struct ListedContainer {
    std::string reference = "disk5";
    std::string uuid = "5B7C1D2E-3F40-4A5B-8C6D-7E8F9A0B1C2D";
    std::vector<std::string> stores = {"disk4s2"};
    std::vector<ListedVolume> volumes;
};

// `diskutil apfs list -plist [container]`.
inline std::string apfsList(const std::vector<ListedContainer>& containers) {
    std::string body = "<dict>\n\t<key>Containers</key>\n\t<array>\n";
    for (const auto& c : containers) {
        body += "\t\t<dict>\n";
        body += "\t\t\t<key>APFSContainerUUID</key>\n\t\t\t" + str(c.uuid) + "\n";
        body += "\t\t\t<key>CapacityCeiling</key>\n\t\t\t" + integer(1000240963584) + "\n";
        body += "\t\t\t<key>CapacityFree</key>\n\t\t\t" + integer(512000000000) + "\n";
        body += "\t\t\t<key>ContainerReference</key>\n\t\t\t" + str(c.reference) + "\n";
        body += "\t\t\t<key>PhysicalStores</key>\n\t\t\t<array>\n";
        for (const auto& s : c.stores)
            body += "\t\t\t\t<dict>\n\t\t\t\t\t<key>DeviceIdentifier</key>\n\t\t\t\t\t" + str(s) +
                    "\n\t\t\t\t\t<key>Size</key>\n\t\t\t\t\t" + integer(1000240963584) + "\n\t\t\t\t</dict>\n";
        body += "\t\t\t</array>\n\t\t\t<key>Volumes</key>\n\t\t\t<array>\n";
        for (const auto& v : c.volumes) {
            body += "\t\t\t\t<dict>\n";
            body += "\t\t\t\t\t<key>APFSVolumeUUID</key>\n\t\t\t\t\t" + str(v.uuid) + "\n";
            body += "\t\t\t\t\t<key>CapacityInUse</key>\n\t\t\t\t\t" + integer(20480) + "\n";
            body += "\t\t\t\t\t<key>DeviceIdentifier</key>\n\t\t\t\t\t" + str(v.device) + "\n";
            // Encryption follows the locked flag here, so this list cannot show a volume that is
            // encrypted but unlocked. Info has separate fields for the two.
            body += "\t\t\t\t\t<key>Encryption</key>\n\t\t\t\t\t" + boolean(v.locked) + "\n";
            body += "\t\t\t\t\t<key>Locked</key>\n\t\t\t\t\t" + boolean(v.locked) + "\n";
            body += "\t\t\t\t\t<key>Name</key>\n\t\t\t\t\t" + str(v.name) + "\n";
            body += "\t\t\t\t\t<key>Roles</key>\n\t\t\t\t\t<array/>\n";
            body += "\t\t\t\t</dict>\n";
        }
        body += "\t\t\t</array>\n\t\t</dict>\n";
    }
    body += "\t</array>\n</dict>\n";
    return plistDocument(body);
}

// What the disk utility prints (as a property list with -plist) when it refuses.
inline std::string errorPlist(const std::string& message, int code = -69888) {
    return plistDocument("<dict>\n" + key("Error", boolean(true)) + key("ErrorCode", integer(code)) +
                         key("ErrorMessage", str(message)) + "</dict>\n");
}

}  // namespace moorwick::test::diskutil
