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

#include <stdexcept>
#include <string>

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

}  // namespace moorwick::test
