#pragma once
// Releases of the program for the self-update tests: an installed bundle and
// newer builds of it, signed by the build's test authorities, packed as the
// release host and the mirror serve them.
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/codesigning/SigningCertificates.hpp"
#include "platform/portable/Sha256.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/updates/support/ReleaseServer.hpp"
#include "updates/AppUpdateAssets.hpp"
#include "updates/UpdateChecker.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace moorwick::test {

inline const codesigning::SigningIdentity& testIdentity(const std::string& team) {
    static std::map<std::string, codesigning::SigningIdentity> identities;
    auto found = identities.find(team);
    if (found == identities.end()) {
        const std::string base = std::string(MOORWICK_SIGNING_IDENTITIES) + "/" + team;
        found = identities.emplace(team, codesigning::SigningIdentity::load(base + ".key.pem", base + ".chain.pem")).first;
    }
    return found->second;
}

// A bundle of the program: an ELF executable (so that the architecture tool
// reads it), signed by `team` unless it is empty.
inline void makeProgramBundle(const std::string& path, const std::string& version, const std::string& team = "MWTEST0001",
                              const std::string& identifier = "com.quorlen.Moorwick") {
    BundleSpec spec;
    spec.identifier = identifier;
    spec.shortVersion = version;
    spec.executable = "Moorwick";
    makeBundle(path, spec);
    if (shell("cp /bin/true '" + path + "/Contents/MacOS/Moorwick'") != 0) throw std::runtime_error("cp");
    writeFile(path + "/Contents/Resources/version.txt", version);
    if (!team.empty()) {
        codesigning::SigningRequest request;
        request.identity = &testIdentity(team);
        codesigning::signCode(path, request);
    }
}

#ifdef MOORWICK_UPDATE_PROBE
// The program as built for a release: the hand-over probe is its executable,
// so that it hands over, exchanges and acknowledges as the program does.
inline void makeProbeRelease(const std::string& path, const std::string& version, const std::string& team = "MWTEST0001") {
    makeProgramBundle(path, version, "");
    if (shell("cp '" MOORWICK_UPDATE_PROBE "' '" + path + "/Contents/MacOS/Moorwick'") != 0) throw std::runtime_error("cp");
    if (!team.empty()) {
        codesigning::SigningRequest request;
        request.identity = &testIdentity(team);
        codesigning::signCode(path, request);
    }
}
#endif

// A zip whose top entry is the bundle's folder, as releases are packed.
inline void packBundle(const std::string& bundle, const std::string& archive) {
    if (shell("/usr/bin/ditto -c -k --sequesterRsrc --keepParent '" + bundle + "' '" + archive + "'") != 0)
        throw std::runtime_error("cannot pack " + bundle);
}

// A zip with exactly the entries given (name and content), for hostile packages.
inline void writeZip(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string script = "import zipfile\nz = zipfile.ZipFile('" + archive + "', 'w')\n";
    for (const auto& [name, content] : entries) script += "z.writestr('" + name + "', '" + content + "')\n";
    script += "z.close()\n";
    writeFile(archive + ".py", script);
    if (shell("/usr/bin/python3 '" + archive + ".py'") != 0) throw std::runtime_error("zip");
}

inline std::string fileSha256(const std::string& path) { return Sha256::hex(readFile(path)); }

// A framework signed by `team` in the bundle, and the bundle sealed again
// over it, as a release with nested code is signed.
inline void addSignedFramework(const std::string& bundle, const std::string& team = "MWTEST0001") {
    const std::string framework = bundle + "/Contents/Frameworks/Lib.framework";
    makeDirectories(framework + "/Resources");
    writeFile(framework + "/Lib", "the library's code", 0755);
    writePlist(framework + "/Resources/Info.plist",
               plist::Value{plist::Dictionary{{"CFBundleIdentifier", "com.quorlen.Moorwick.Lib"}}});
    codesigning::SigningRequest request;
    request.identity = &testIdentity(team);
    codesigning::signCode(framework, request);
    request.force = true;
    codesigning::signCode(bundle, request);
}

// One entry of a zip written byte by byte: the name its own (local) header
// gives, which the unpacking writes, and the name the central directory
// lists, which a listing shows. Stored, not compressed.
struct ZipEntry {
    std::string localName;
    std::string centralName;
    std::string content;
    uint32_t mode = S_IFREG | 0644;
};

inline uint32_t zipCrc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void writeZipBytes(const std::string& archive, const std::vector<ZipEntry>& entries) {
    std::string out, central;
    auto u16 = [](std::string& to, uint32_t v) { to += static_cast<char>(v & 0xFF), to += static_cast<char>((v >> 8) & 0xFF); };
    auto u32 = [&](std::string& to, uint32_t v) { u16(to, v & 0xFFFF), u16(to, v >> 16); };
    for (const auto& e : entries) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = zipCrc32(e.content), size = static_cast<uint32_t>(e.content.size());
        u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
        u32(out, crc), u32(out, size), u32(out, size), u16(out, static_cast<uint32_t>(e.localName.size())), u16(out, 0);
        out += e.localName + e.content;
        u32(central, 0x02014b50), u16(central, 0x031E), u16(central, 20), u16(central, 0), u16(central, 0);
        u16(central, 0), u16(central, 0x21), u32(central, crc), u32(central, size), u32(central, size);
        u16(central, static_cast<uint32_t>(e.centralName.size())), u16(central, 0), u16(central, 0), u16(central, 0);
        u16(central, 0), u32(central, (e.mode << 16) | (S_ISDIR(e.mode) ? 0x10 : 0)), u32(central, offset);
        central += e.centralName;
    }
    const uint32_t start = static_cast<uint32_t>(out.size()), count = static_cast<uint32_t>(entries.size());
    out += central;
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, count), u16(out, count);
    u32(out, static_cast<uint32_t>(central.size())), u32(out, start), u16(out, 0);
    writeFile(archive, out);
}

// The entries of a bundle's tree, each under the same name in both places,
// under the bundle's folder name.
inline std::vector<ZipEntry> zipEntriesOf(const std::string& bundle) {
    namespace fs = std::filesystem;
    const std::string top = fs::path(bundle).filename();
    std::vector<ZipEntry> entries{{top + "/", top + "/", "", S_IFDIR | 0755}};
    for (const auto& item : fs::recursive_directory_iterator(bundle)) {
        struct stat st {};
        if (::lstat(item.path().c_str(), &st) != 0) throw std::runtime_error("stat " + item.path().string());
        const std::string name = top + "/" + fs::relative(item.path(), bundle).string();
        if (S_ISDIR(st.st_mode))
            entries.push_back({name + "/", name + "/", "", st.st_mode});
        else
            entries.push_back({name, name, readFile(item.path()), st.st_mode});
    }
    return entries;
}

// A release packed with a file of `size` zeros added to its resources: a few
// hundred bytes per mebibyte in the archive, which declares its full size.
inline void packBomb(const std::string& bundle, const std::string& archive, int64_t size) {
    const std::string script = R"(import os, sys, zipfile
bundle, archive, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
top = os.path.basename(bundle)
z = zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED, compresslevel=9)
for root, dirs, files in os.walk(bundle):
    for f in files:
        path = os.path.join(root, f)
        z.write(path, os.path.join(top, os.path.relpath(path, bundle)))
info = zipfile.ZipInfo(top + '/Contents/Resources/filler')
info.compress_type = zipfile.ZIP_DEFLATED
info.external_attr = 0o100644 << 16
with z.open(info, 'w') as out:
    chunk = bytes(1 << 20)
    for _ in range(size >> 20):
        out.write(chunk)
z.close()
)";
    writeFile(archive + ".py", script);
    if (shell("/usr/bin/python3 '" + archive + ".py' '" + bundle + "' '" + archive + "' " + std::to_string(size)) != 0)
        throw std::runtime_error("cannot pack a bomb");
}

}  // namespace moorwick::test
