#pragma once
// A local Applications folder, an external library beside it and a sample
// application with the presentation a person sees (icon, asset catalogue,
// localized names, document icons), for the portal tests. The relocation
// service of a fixture keeps its records in the fixture's own folder; its
// stub launcher is the program's real one when the build made it, else a
// small script standing in for it.
#include "apps/relocation/AppMigrationService.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {

inline std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// An application row as the scans give it: named after its bundle.
inline AppItem appItem(const std::string& path, const std::string& status = "本地") {
    AppItem a;
    a.name = path.substr(path.rfind('/') + 1);
    a.path = path;
    a.status = status;
    return a;
}

inline bool lexists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names beginning with ".moorwick-" in a folder: stages left behind.
inline std::vector<std::string> leftovers(const std::string& folder) {
    return listedNamesStartingWith(folder, ".moorwick-");
}

inline plist::Value readPlist(const std::string& path) { return plist::Value::readFile(path); }

// The real stub launcher of this build, when it was built.
inline std::optional<std::string> builtLauncher() {
#ifdef MOORWICK_BUNDLE_RESOURCES
    const std::string path = std::string(MOORWICK_BUNDLE_RESOURCES) + "/Gantrel";
    if (::access(path.c_str(), X_OK) == 0) return path;
#endif
    return std::nullopt;
}

// A small PNG (a 2x2 image), for icons.
inline std::string tinyPNG() {
    static const unsigned char bytes[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xFD, 0xD4, 0x9A, 0x73, 0x00, 0x00, 0x00,
        0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x44, 0x60, 0xE2, 0x3F, 0x03, 0x00,
        0x1D, 0xF0, 0x03, 0xFD, 0xA0, 0x33, 0x09, 0x89, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42,
        0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

struct PortalFixture {
    TempDir dir;
    std::string local = dir / "Applications";
    std::string external = dir / "External";
    std::string resources = dir / "Resources";
    AppTransferStore store{dir / "journal"};

    PortalFixture() {
        makeDirectories(local);
        makeDirectories(external);
        makeDirectories(resources);
        if (auto launcher = builtLauncher()) makeLink(resources + "/Gantrel", *launcher);
        else writeFile(resources + "/Gantrel", "#!/bin/sh\necho stub launcher \"$@\"\n", 0755);
        ::setenv("MOORWICK_RESOURCES_DIR", resources.c_str(), 1);
    }

    AppMigrationService::Options options() {
        AppMigrationService::Options o;
        o.transferStore = &store;
        o.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
        o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
        o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
        return o;
    }
    AppMigrationService service() { return AppMigrationService(options()); }

    // An application with an icon file, an asset catalogue, two languages'
    // names and a document type with its icon.
    std::string makeApp(const std::string& folder, const std::string& name, const std::string& identifier,
                        const std::string& version = "1.0", const std::string& build = "100") {
        const std::string app = folder + "/" + name;
        BundleSpec spec{identifier, version, build};
        spec.executable = "Editor";
        spec.extraKeys["CFBundleIconFile"] = plist::Value("AppIcon");
        spec.extraKeys["CFBundleIconName"] = plist::Value("AppIcon");
        spec.extraKeys["SUFeedURL"] = plist::Value("https://updates.example.com/appcast.xml");
        spec.extraKeys["NSPrincipalClass"] = plist::Value("NSApplication");
        plist::Dictionary documentType{{"CFBundleTypeName", plist::Value("Text")},
                                       {"CFBundleTypeIconFile", plist::Value("Document")},
                                       {"NSDocumentClass", plist::Value("EditorDocument")}};
        spec.extraKeys["CFBundleDocumentTypes"] = plist::Value(plist::Array{plist::Value(documentType)});
        makeBundle(app, spec);
        writeFile(app + "/Contents/Resources/AppIcon.icns", "icns-of-" + version);
        writeFile(app + "/Contents/Resources/Assets.car", "asset catalogue " + version);
        writeFile(app + "/Contents/Resources/Document.icns", "document icon");
        writeFile(app + "/Contents/PkgInfo", "APPL????");
        for (const char* language : {"en", "zh-Hans"}) {
            makeDirectories(app + "/Contents/Resources/" + std::string(language) + ".lproj");
            writeFile(app + "/Contents/Resources/" + std::string(language) + ".lproj/InfoPlist.strings",
                      "\"CFBundleDisplayName\" = \"Editor " + std::string(language) + "\";\n"
                      "\"NSCameraUsageDescription\" = \"Scans documents\";\n");
        }
        return app;
    }
};

}  // namespace moorwick::test
