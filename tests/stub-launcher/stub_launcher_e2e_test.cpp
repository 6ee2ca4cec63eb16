// The launcher as the user meets it: the real program in stub portals of a
// sandbox world, a real application on an external disk, the main program's
// image-launch helper, and the dialogs the script runner's stand-in records.
#include "platform/portable/TextTemplate.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/events/AppleEvents.hpp"
#include "platform/plist/PropertyList.hpp"
#include "stub-launcher/shared/ApplicationLaunchGate.hpp"
#include "stub-launcher/shared/PortalLocalizedStrings.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using moorwick::test::eventually;
using Strings = PortalLocalizedStrings;
using Gate = ApplicationLaunchGate;

namespace {

const std::string identifier = "com.example.stubnotes";

// Paths are put in single quotes for the shell, so they may contain spaces but no apostrophe. The
// file name given as executable should match CFBundleExecutable in info, since nothing here
// compares the two.
void makeBundle(const std::string& bundle, const plist::Dictionary& info, const std::string& executable,
                const std::string& program) {
    test::shell("mkdir -p '" + bundle + "/Contents/MacOS' '" + bundle + "/Contents/Resources'");
    test::writeFile(bundle + "/Contents/Info.plist", plist::Value(info).serialize(plist::Format::xml));
    test::shell("cp '" + program + "' '" + bundle + "/Contents/MacOS/" + executable + "'");
}

// Runs a program with extra environment variables and waits for it (bounded).
int run(const std::vector<std::string>& argv, const std::vector<std::string>& environment, pid_t* started = nullptr) {
    // Later settings replace earlier ones of the same name.
    std::map<std::string, std::string> merged;
    // Splits at the first equals sign, so a value may contain more of them; an entry without one
    // is dropped.
    auto add = [&](const std::string& entry) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    };
    // The inherited environment goes in first so that the caller's entries win. In the same way a
    // later entry of the caller's list replaces an earlier one.
    for (char** e = environ; *e; ++e) add(*e);
    for (const auto& entry : environment) add(entry);
    std::vector<std::string> env;
    for (const auto& [k, v] : merged) env.push_back(k + "=" + v);
    // These arrays only point into the strings of argv and env, so neither vector may change or go
    // away before the spawn. Both arrays need a closing null pointer.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program. A failed spawn
    // gives -1, which no exit status or signal result can equal.
    if (::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -1;
    // With a place for the pid the call returns at once, and 0 then means only that the program
    // was started. The caller has to reap it with waitFor.
    if (started) {
        *started = pid;
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal gives 128 plus its number, as a shell does: SIGTERM (15) becomes
    // 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Second half of a run that was given a pid pointer: blocks until that child ends and reaps it, so
// it is called once per pid. The result is encoded as in run.
int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file that does not exist yet gives an empty list, which lets tests poll a log before its
// writer has created it.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Builds a command for test::shell. The tool's path is quoted here, but the arguments are passed
// as they are, so callers quote names with spaces themselves. Without MOORWICK_HOST the shell
// looks the tool up in PATH.
std::string hostTool(const std::string& arguments) {
    const char* tool = std::getenv("MOORWICK_HOST");
    return std::string("'") + (tool ? tool : "moorwick-host") + "' " + arguments;
}

// Each test gets its own temporary folder with a real application, a stub portal pointing at it,
// and two records that the checks read: a folder of dialogs and a log of received events.
// Launchers run as separate processes, so these files are the only view of what they did.
class StubLauncherWorld : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp, so nothing below is created and TearDown must not rely on
        // it.
        if (!std::getenv("MOORWICK_SANDBOX")) GTEST_SKIP() << "not inside a sandbox world";
        ::mkdir(dialogs.c_str(), 0700);
        // An ordinary folder is enough for most tests; the one that needs a volume to disappear
        // attaches a disk and calls writePortal again.
        external = dir / "External";
        ::mkdir(external.c_str(), 0755);
        writePortal(external + "/Notes.app");
    }

    // The real application at `path` and a stub portal that points at it.
    void writePortal(const std::string& path, plist::Dictionary extra = {}) {
        // Remembered for later steps that run, rebuild or delete the application. Tests also pass
        // real itself as the path, which makes this a harmless self-assignment.
        real = path;
        makeBundle(real, {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "Notes"}}, "Notes",
                   MOORWICK_TEST_EVENT_APP);
        // The stub has an identifier of its own, derived from the real one, and names the real
        // application under a separate key.
        plist::Dictionary info{{"CFBundleExecutable", "launcher"},
                               {"CFBundleIdentifier", identifier + ".moorwick.stub"},
                               {"LSUIElement", true},
                               {"MoorwickTargetBundleIdentifier", identifier}};
        // Applied last, so a test can add keys such as the helper's path or replace the defaults
        // above.
        for (auto& [k, v] : extra) info[k] = v;
        // The old stub is removed first so that nothing from an earlier call in the same test
        // survives in it.
        test::shell("rm -rf '" + stub + "'");
        makeBundle(stub, info, "launcher", MOORWICK_GANTREL);
        // The path is written without a trailing line break.
        test::writeFile(stub + "/Contents/Resources/real_app_path.txt", real);
    }

    // The main program's bundle with the test helper as its executable.
    std::string installHelper() {
        // The helper is placed inside a bundle carrying the main program's identifier because the
        // launcher refuses a bare helper path, as TheHelpersAnswerDecidesWhetherTheLaunchGoesOn
        // checks.
        const std::string program = dir / "Moorwick.app";
        makeBundle(program, {{"CFBundleIdentifier", "com.quorlen.Moorwick"}, {"CFBundleExecutable", "Moorwick"}},
                   "Moorwick", MOORWICK_TEST_HELPER);
        return program + "/Contents/MacOS/Moorwick";
    }

    // The recording settings are appended after the test's own, and run lets later entries win, so
    // a test cannot redirect the dialogs or the event log by accident.
    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        extra.push_back("MOORWICK_DIALOG_RECORD_DIR=" + dialogs);
        extra.push_back("MOORWICK_TEST_EVENT_LOG=" + eventLog);
        extra.push_back("MOORWICK_TEST_APP_SECONDS=120");
        return extra;
    }

    // Waits for the launcher to exit and returns its status. A launcher that is meant to stay
    // blocked has to be started through run with a pid instead, or the test would wait on itself.
    int openPortal(const std::vector<std::string>& arguments = {}, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{stub + "/Contents/MacOS/launcher"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv, environment(extra));
    }

    // The dialogs recorded so far, oldest first.
    std::vector<nlohmann::json> shownDialogs() const {
        // An unreadable or absent folder counts as no dialogs. The length check in the loop keeps
        // the suffix comparison within the name and leaves out a file called just ".json".
        std::vector<std::string> names;
        for (auto& n : folder_names::list(dialogs).value_or(std::vector<std::string>{}))
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
        // The order comes from the file names alone, so the recorder's names must sort in the
        // order of showing; tests take back() as the latest dialog.
        std::sort(names.begin(), names.end());
        std::vector<nlohmann::json> out;
        for (const auto& n : names) out.push_back(nlohmann::json::parse(test::readFile(dialogs + "/" + n)));
        return out;
    }

    std::vector<AppleEvent> receivedEvents() const {
        std::vector<AppleEvent> out;
        // Each log line is an object with the event and the pid of the process that received it.
        // The event is turned back into text because decode takes a string.
        for (const auto& line : lines(eventLog)) out.push_back(AppleEvent::decode(nlohmann::json::parse(line)["event"].dump()));
        return out;
    }

    // The applications may have been started by a launcher rather than by the test, so their pids
    // are taken from the log. This runs before the members are destroyed, while the temporary
    // folder still exists.
    void TearDown() override {
        if (IsSkipped()) return;
        for (const auto& line : lines(eventLog)) ::kill(nlohmann::json::parse(line)["pid"].get<pid_t>(), SIGTERM);
    }

    // Must stay the first member: the paths below are built from it, and members are initialized
    // in order of declaration.
    test::TempDir dir;
    std::string dialogs = dir / "dialogs";
    std::string eventLog = dir / "events.jsonl";
    std::string stub = dir / "Applications/Notes.app";
    std::string external;
    std::string real;
};

}  // namespace

TEST_F(StubLauncherWorld, APortalOnAnExternalDiskForwardsDocumentsAndURLsToTheRunningApplication) {
    ASSERT_EQ(test::shell(hostTool("disk attach 'Stub Disk' --size 64M")), 0);
    // Points the portal at the attached volume instead of the plain folder from SetUp.
    writePortal("/Volumes/Stub Disk/Notes.app");
    pid_t app = 0;
    // Started directly, not through the portal, so that its pid is known and it is already running
    // when the portal opens.
    ASSERT_EQ(run({real + "/Contents/MacOS/Notes"}, environment(), &app), 0);
    // The launch itself logs one event. Waiting for it makes that event the first entry and fixes
    // the count for the next step: one plus a document and a URL makes three.
    ASSERT_TRUE(eventually([&] { return receivedEvents().size() == 1; })) << "the application did not start";
    const std::string document = dir / "notes one.txt";
    test::writeFile(document, "x");

    EXPECT_EQ(openPortal({document, "--url", "stubnotes://open?note=7"}), 0);
    ASSERT_TRUE(eventually([&] { return receivedEvents().size() == 3; }));
    auto events = receivedEvents();
    // The document and the URL are separate requests and may arrive in either order.
    auto find = [&](AppleEvent::Kind kind) {
        // The search starts after the application's own launch event.
        return *std::find_if(events.begin() + 1, events.end(), [&](const AppleEvent& e) { return e.kind == kind; });
    };
    auto opened = find(AppleEvent::Kind::openDocuments);
    ASSERT_TRUE(opened.directObject);
    EXPECT_EQ(opened.directObject->at(0).fileURL, "file://" + dir.path() + "/notes%20one.txt");
    EXPECT_EQ(find(AppleEvent::Kind::getURL).url, "stubnotes://open?note=7");
    for (const auto& line : lines(eventLog)) EXPECT_EQ(nlohmann::json::parse(line)["pid"], app) << "one application process";
    EXPECT_TRUE(shownDialogs().empty());

    ::kill(app, SIGTERM);
    // Reaped before detaching, so that the application no longer keeps the volume in use.
    waitFor(app);
    ASSERT_EQ(test::shell(hostTool("disk detach 'Stub Disk'")), 0);
    // The volume is gone: the user is told so in their language, and nothing runs.
    for (const auto& [language, code] : {std::pair{"LANG=fr_FR.UTF-8", "fr"}, std::pair{"LANGUAGE=de", "de"}}) {
        const size_t before = shownDialogs().size();
        // The empty settings clear whatever the test inherited, and the language under test comes
        // last. For "LANGUAGE=de" it therefore replaces the empty LANGUAGE at the front. Showing
        // the dialog still counts as a normal exit, hence 0.
        EXPECT_EQ(openPortal({}, {"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", language}), 0);
        auto shown = shownDialogs();
        // Also guards the back() calls below, which need at least one dialog.
        ASSERT_EQ(shown.size(), before + 1) << code;
        // Naming the application and the drive to plug in.
        EXPECT_EQ(shown.back()["message"],
                  *fillTemplate(Strings::text(Strings::storageMissingNamed, {code}), {"Notes", "Stub Disk"}))
            << code;
        EXPECT_EQ(shown.back()["button"], Strings::text(Strings::okButton, {code})) << code;
        EXPECT_EQ(shown.back()["icon"], "caution");
        EXPECT_EQ(shown.back()["buttonCount"], 1);
        struct stat st {};
        EXPECT_EQ(::stat(shown.back()["screenshot"].get<std::string>().c_str(), &st), 0) << "a screenshot of the dialog";
    }
    // Still the three events from before the volume went away.
    EXPECT_EQ(receivedEvents().size(), 3u) << "nothing ran while the volume was missing";
}

TEST_F(StubLauncherWorld, ASecondOpenWhileTheFirstIsPreparingIsQueuedAndDelivered) {
    const std::string release = dir / "release", helperLog = dir / "helper.log";
    writePortal(real, {{"MoorwickLaunchHelperPath", installHelper()}});
    // The helper stays blocked until the release file appears, which holds the first launcher in
    // its preparing state for as long as the test needs. Its status 2 lets the launch go on,
    // whereas status 1 in the next test stops it.
    const std::vector<std::string> helperEnvironment{"MOORWICK_TEST_HELPER_RELEASE=" + release,
                                                     "MOORWICK_TEST_HELPER_LOG=" + helperLog,
                                                     "MOORWICK_TEST_HELPER_STATUS=2"};
    pid_t first = 0;
    ASSERT_EQ(run({stub + "/Contents/MacOS/launcher"}, environment(helperEnvironment), &first), 0);
    // The helper's log line proves that the first launcher has reached its preparation; opening
    // again earlier would not test the queue.
    ASSERT_TRUE(eventually([&] { return lines(helperLog).size() == 1; })) << "the helper did not start";
    EXPECT_EQ(lines(helperLog)[0], stub);
    {
        // Meanwhile no data operation may take the application's lock.
        EXPECT_THROW(Gate::acquire(identifier, true), Gate::Failure);
    }
    const std::string document = dir / "later.txt";
    test::writeFile(document, "x");
    // This call returns while the first launcher is still waiting, so the second one hands its
    // document over without waiting for the delivery.
    EXPECT_EQ(openPortal({document}), 0) << "the second open is handed to the first launcher";
    EXPECT_TRUE(receivedEvents().empty()) << "nothing reaches the application before the image is ready";
    EXPECT_EQ(lines(helperLog).size(), 1u) << "one preparation per launcher";

    // Only now may the helper finish, after the checks that nothing was delivered early.
    test::writeFile(release, "");
    EXPECT_EQ(waitFor(first), 0);
    ASSERT_TRUE(eventually([&] { return receivedEvents().size() == 2; }));
    auto events = receivedEvents();
    // Compared as a set because the two events may come in either order; with exactly two events
    // received, each kind occurred once.
    std::set<AppleEvent::Kind> kinds{events[0].kind, events[1].kind};
    EXPECT_EQ(kinds, (std::set<AppleEvent::Kind>{AppleEvent::Kind::openApplication, AppleEvent::Kind::openDocuments}));
    EXPECT_TRUE(shownDialogs().empty());
}

TEST_F(StubLauncherWorld, TheHelpersAnswerDecidesWhetherTheLaunchGoesOn) {
    const std::string helperLog = dir / "helper.log";
    writePortal(real, {{"MoorwickLaunchHelperPath", installHelper()}});
    EXPECT_EQ(openPortal({}, {"MOORWICK_TEST_HELPER_STATUS=1", "MOORWICK_TEST_HELPER_LOG=" + helperLog}), 0);
    // Shows that the helper really ran and that its answer, not a refusal to start it, stopped the
    // launch.
    EXPECT_EQ(lines(helperLog).size(), 1u);
    EXPECT_TRUE(receivedEvents().empty()) << "an image that was not prepared opens nothing";
    ASSERT_EQ(shownDialogs().size(), 1u);
    EXPECT_EQ(shownDialogs()[0]["message"], Strings::text(Strings::storageMissing, {"en"}));

    // A helper that is not the installed main program is never started.
    writePortal(real, {{"MoorwickLaunchHelperPath", std::string(MOORWICK_TEST_HELPER)}});
    EXPECT_EQ(openPortal({}, {"MOORWICK_TEST_HELPER_LOG=" + helperLog}), 0);
    // The log still holds just the line from the first open, while the dialog count below rises to
    // two: the launch was refused and the user was told.
    EXPECT_EQ(lines(helperLog).size(), 1u);
    EXPECT_EQ(shownDialogs().size(), 2u);
    EXPECT_TRUE(receivedEvents().empty());
}

TEST_F(StubLauncherWorld, ADataOperationMakesALaunchShowTheBusyText) {
    // The result is kept in a variable so that the lock is held during the open below.
    auto operation = Gate::acquire(identifier, true);
    EXPECT_EQ(openPortal({}, {"LANG=en_US.UTF-8", "LANGUAGE="}), 0);
    ASSERT_EQ(shownDialogs().size(), 1u);
    EXPECT_EQ(shownDialogs()[0]["message"],
              "Application data is being migrated or restored. Wait for it to finish before opening the app.");
    EXPECT_TRUE(receivedEvents().empty());
}

TEST_F(StubLauncherWorld, ALockFileThatWasTamperedWithIsRefusedAndLeftInPlace) {
    const std::string lock = Gate::defaultDirectory() + "/" + Gate::lockFileName(identifier);
    // The cases run in order on the same path and each clears up after the one before. The third
    // also removes the twin, so that its new file has a single link and only the mode is wrong.
    struct Case {
        const char* what;
        std::function<void()> tamper;
    } cases[] = {
        {"a symbolic link", [&] { ::unlink(lock.c_str()); ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), lock.c_str()), 0); }},
        {"a second hard link", [&] { ::unlink(lock.c_str()); test::writeFile(lock, "", 0600); ASSERT_EQ(::link(lock.c_str(), (dir / "twin").c_str()), 0); }},
        {"a wider mode", [&] { ::unlink((dir / "twin").c_str()); ::unlink(lock.c_str()); test::writeFile(lock, "", 0644); }},
    };
    // The result is dropped at once, as only the folder it leaves behind is wanted.
    Gate::acquire(identifier, false);  // makes the folder as the launcher would
    for (const auto& c : cases) {
        c.tamper();
        struct stat before {};
        // lstat looks at the link itself; stat would follow the symbolic link to a target that
        // does not exist.
        ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
        const size_t shown = shownDialogs().size();
        EXPECT_EQ(openPortal({}, {"LANGUAGE=en"}), 0) << c.what;
        ASSERT_EQ(shownDialogs().size(), shown + 1) << c.what;
        EXPECT_EQ(shownDialogs().back()["message"], Strings::text(Strings::launchUnavailable, {"en"})) << c.what;
        struct stat after {};
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0) << c.what;
        // The inode, mode and link count together show that the launcher did not replace the file,
        // change its permissions or remove a link.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what << " is left in place";
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        EXPECT_EQ(after.st_nlink, before.st_nlink) << c.what;
    }
    EXPECT_TRUE(receivedEvents().empty());
    ::unlink(lock.c_str());
}

TEST_F(StubLauncherWorld, OpeningAgainWhileTheStorageMissingDialogIsUpSaysSoAtOnce) {
    test::shell("rm -rf '" + real + "'");
    const std::string release = dir / "dialogs-read";
    pid_t first = 0;
    // The hold setting keeps the dialog open until the release file exists, so the first launcher
    // is still alive when the second open arrives.
    ASSERT_EQ(run({stub + "/Contents/MacOS/launcher"}, environment({"LANGUAGE=en", "MOORWICK_DIALOG_HOLD_UNTIL=" + release}),
                  &first),
              0);
    // The dialog is recorded when it appears, not when it closes, so one record means the first
    // launcher is now showing it.
    ASSERT_TRUE(eventually([&] { return shownDialogs().size() == 1; }));
    // The second open is handed to the first launcher, which still shows its dialog.
    EXPECT_EQ(openPortal({}, {"LANGUAGE=en"}), 0);
    // Has to be seen before the release file is written; otherwise the second dialog could have
    // waited for the first one to close.
    EXPECT_TRUE(eventually([&] { return shownDialogs().size() == 2; }));
    test::writeFile(release, "");
    EXPECT_EQ(waitFor(first), 0);
    for (const auto& shown : shownDialogs())
        EXPECT_EQ(shown["message"], Strings::text(Strings::storageMissing, {"en"})) << "never the launch-failure text";
    EXPECT_TRUE(receivedEvents().empty());
}

TEST_F(StubLauncherWorld, TheStorageMissingModeOnlyShowsItsDialog) {
    // Runs the launcher program directly, without a stub bundle around it. The unknown argument in
    // front shows that the mode is found at a later position too.
    EXPECT_EQ(run({MOORWICK_GANTREL, "--other", "--storage-missing"}, environment({"LANGUAGE=zh-Hant"})), 0);
    ASSERT_EQ(shownDialogs().size(), 1u);
    EXPECT_EQ(shownDialogs()[0]["message"], "外部儲存裝置未連接，請連接後再試。");
    EXPECT_TRUE(receivedEvents().empty());
}
