#pragma once
// A sample application moved between a local and an external folder by a
// transaction whose portal is a link to the whole bundle, as the transfer
// tests and the crash tests use it.
#include "apps/transfer/AppTransferTransaction.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {

using Checkpoint = AppTransferHooks::Checkpoint;

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted at a checkpoint") {}
};

inline std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

inline std::vector<std::string> hiddenItems(const std::string& folder) {
    return listedNamesStartingWith(folder, ".moorwick-");
}

// Other bytes of the same length, the modification time put back.
inline void rewriteKeepingSizeAndTime(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
    std::string bytes = readFile(path);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    writeFile(path, bytes, before.st_mode & 07777);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The one copy of the sample's large resource inside the hidden stages of `folder`.
inline std::string stagedLargeResource(const std::string& folder) {
    for (const auto& stage : hiddenItems(folder)) {
        std::string found = path_components::appending(folder, stage) + "/Sample.app/Contents/Resources/large.bin";
        struct stat st {};
        if (::lstat(found.c_str(), &st) == 0) return found;
    }
    return {};
}

inline bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A transaction over `store` whose portal is a link to the whole bundle.
inline AppTransferTransaction::Configuration linkPortalConfiguration(AppTransferStore& store) {
    AppTransferTransaction::Configuration c;
    c.store = &store;
    c.buildPortal = [](const AppTransferRecord& record, const std::string& portal) {
        if (::symlink(record.destinationPath.c_str(), portal.c_str()) != 0) throw lastPosixError(portal);
    };
    c.portalMatches = [](const std::string& portal, const std::string& application) {
        return linkTarget(portal) == application;
    };
    return c;
}

// An external disk of the world, with an "Applications" folder on it; none outside a world.
inline std::optional<std::string> attachDisk(const std::string& name, const std::string& backing) {
    const char* host = std::getenv("MOORWICK_HOST");
    if (!host) return std::nullopt;
    ProcessCommandRunner runner;
    auto r = runner.run(host, {"disk", "attach", name, "--size", "512M", "--backing", backing}, 300);
    EXPECT_EQ(r.status, 0) << "attaching a " << backing << " disk failed: " << r.stderrText();
    if (r.status != 0) return std::nullopt;
    std::string folder = "/Volumes/" + name + "/Applications";
    shell("mkdir -p '" + folder + "'");
    return folder;
}

struct Fixture {
    TempDir dir;
    std::string local = dir / "Applications";
    std::string external;
    std::string app = local + "/Sample.app";
    std::string moved = external + "/Sample.app";
    AppTransferStore store{dir / "journal"};
    std::vector<AppRunningState::RunningApplication> running;
    std::optional<Checkpoint> stopAt;
    int stopAtOccurrence = 1;
    int seen = 0;
    std::function<void(Checkpoint)> onCheckpoint;
    AppTransferSignatureFacts facts;  // none: no signature facts
    // The holders of a bundle as the transaction sees them; the system's look when null.
    std::function<std::vector<WriterProcess>(const std::string&)> bundleHolders;

    // `externalFolder`: where the application moves to (a folder on another volume, or beside it).
    explicit Fixture(std::string externalFolder = {}, bool makeApp = true)
        : external(externalFolder.empty() ? dir / "External" : std::move(externalFolder)) {
        if (!makeApp) return;
        shell("mkdir -p '" + local + "' '" + external + "' '" + app + "/Contents/MacOS' '" + app +
              "/Contents/Resources/en.lproj'");
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example.Sample</string>"
                  "<key>CFBundleExecutable</key><string>Sample</string></dict></plist>");
        writeFile(app + "/Contents/MacOS/Sample", "#!/bin/sh\nexit 0\n", 0755);
        writeFile(app + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
        writeFile(app + "/Contents/Resources/large.bin", std::string(3 << 20, 'x'));
        ::symlink("en.lproj", (app + "/Contents/Resources/Base.lproj").c_str());
        codesigning::signCode(app, {});
    }

    AppTransferTransaction transaction() {
        AppTransferTransaction::Configuration c = linkPortalConfiguration(store);
        c.runningApplications = [this] { return running; };
        c.bundleHolders = bundleHolders;
        c.facts = facts;
        c.hooks = AppTransferHooks::defaults();
        c.hooks.checkpoint = [this](Checkpoint point, const AppTransferRecord&) {
            if (onCheckpoint) onCheckpoint(point);
            if (stopAt && point == *stopAt && ++seen == stopAtOccurrence) throw Interrupted();
        };
        return AppTransferTransaction(std::move(c));
    }

    AppTransferRequest out() const {
        AppTransferRequest r;
        r.app.name = "Sample";
        r.app.path = app;
        r.destination = moved;
        r.portalKind = "wholeAppSymlink";
        return r;
    }

    AppTransferRequest back() const {
        AppTransferRequest r;
        r.app.name = "Sample";
        r.app.path = moved;
        r.destination = app;
        r.direction = AppTransferRecord::Direction::restore;
        r.mayReplaceDestination = true;
        return r;
    }

    // The old path holds the original, untouched, or the portal.
    void expectOriginalOrPortal(const std::string& context) {
        if (linkTarget(app) == moved) {
            EXPECT_TRUE(isDirectory(moved)) << context;
            return;
        }
        EXPECT_TRUE(isDirectory(app)) << context << ": the original stays in place";
        EXPECT_EQ(readFile(app + "/Contents/MacOS/Sample"), "#!/bin/sh\nexit 0\n") << context;
    }

    // Retries as the relocation service does: the same request while the
    // original stands in place, the pending record by its id afterwards.
    void retryUntilDone(const std::string& context) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto pending = store.inventory().records;
            if (pending.empty() && linkTarget(app) == moved) return;
            AppTransferResult result = isDirectory(app) ? transaction().start(out())
                                                        : transaction().resume(pending.front().operationID);
            EXPECT_TRUE(result.isSwitchComplete) << context;
            if (result.pendingTasks.empty()) return;
        }
        ADD_FAILURE() << context << ": still pending after three attempts";
    }

    void expectMovedOut() {
        EXPECT_EQ(linkTarget(app), moved) << "the portal stands in the old place";
        EXPECT_TRUE(isDirectory(moved));
        EXPECT_EQ(readFile(moved + "/Contents/Resources/large.bin").size(), size_t{3} << 20);
        std::optional<codesigning::StaticCode> code;
        ASSERT_EQ(codesigning::StaticCode::create(moved, code), codesigning::status::ok);
        EXPECT_EQ(code->checkValidity(25).status, codesigning::status::ok) << "the copy keeps its valid signature";
        EXPECT_TRUE(store.inventory().records.empty()) << "the record is gone after the commit";
        EXPECT_TRUE(hiddenItems(local).empty());
        EXPECT_TRUE(hiddenItems(external).empty());
    }
};


}  // namespace moorwick::test
