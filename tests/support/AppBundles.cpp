/*
 * Puts small application bundles, property lists and links on disk for tests. The portal makers
 * first build an ordinary bundle through makeBundle and then write their own launcher at the path
 * of the script it left, so that order matters. A folder or link that cannot be made ends in a
 * std::runtime_error naming its path.
 */
#include "tests/support/AppBundles.hpp"

#include "tests/support/TempDir.hpp"

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {

void makeDirectories(const std::string& path) {
    std::string partial;
    // Starting at 1 keeps a leading slash from giving an empty prefix: "/a/b" makes "/a" at i = 2,
    // then "/a/b" at i = 4, parents before children.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            partial = path.substr(0, i);
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("cannot create " + partial);
        }
    }
}

void writePlist(const std::string& path, const plist::Value& value) {
    writeFile(path, value.serialize(plist::Format::xml));
}

void makeBundle(const std::string& path, const BundleSpec& spec) {
    makeDirectories(path + "/Contents/MacOS");
    makeDirectories(path + "/Contents/Resources");
    plist::Value info{plist::Dictionary{{"CFBundleIdentifier", spec.identifier},
                                        {"CFBundleExecutable", spec.executable},
                                        {"CFBundlePackageType", "APPL"}}};
    // An empty optional leaves its key out of the property list altogether.
    if (spec.shortVersion) info.set("CFBundleShortVersionString", *spec.shortVersion);
    if (spec.buildVersion) info.set("CFBundleVersion", *spec.buildVersion);
    for (const auto& [key, value] : spec.extraKeys) info.set(key, value);
    writePlist(path + "/Contents/Info.plist", info);
    writeFile(path + "/Contents/MacOS/" + spec.executable, "#!/bin/sh\nexec sleep 600\n", 0755);
}

void makeBareBundle(const std::string& path) { makeDirectories(path + "/Contents/MacOS"); }

void makeLink(const std::string& path, const std::string& target) {
    if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
}

void makeStubPortal(const std::string& path, const std::string& target, const std::string& ownIdentifier,
                    const std::optional<std::string>& targetIdentifier) {
    BundleSpec spec{ownIdentifier};
    spec.executable = "launcher";
    if (targetIdentifier) spec.extraKeys["MoorwickTargetBundleIdentifier"] = *targetIdentifier;
    makeBundle(path, spec);
    // The literal is split because \x7f would otherwise take the E as another hex digit. The
    // content starts with the ELF magic but is no runnable program.
    writeFile(path + "/Contents/MacOS/launcher", std::string("\x7f" "ELF", 4) + "compiled launcher", 0755);
    writeFile(path + "/Contents/Resources/real_app_path.txt", target + "\n");
}

void makeScriptStubPortal(const std::string& path, const std::string& target, const std::string& ownIdentifier) {
    BundleSpec spec{ownIdentifier};
    spec.executable = "launcher";
    makeBundle(path, spec);
    std::string quoted;
    // Closes the single-quoted string, adds an escaped quote and opens it again: it's becomes
    // it'\''s, which the shell reads back as it's.
    for (char c : target) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    writeFile(path + "/Contents/MacOS/launcher",
              "#!/bin/sh\nREAL_APP='" + quoted + "'\nif [ -d \"$REAL_APP\" ]; then exec /usr/bin/open \"$REAL_APP\"; fi\n",
              0755);
}

}  // namespace moorwick::test
