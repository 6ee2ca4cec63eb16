// The launcher's request handling with the system replaced: which requests
// reach the real application, in which order, under which lease, and which
// dialog explains a refusal.
#include "stub-launcher/launcher/AppDelegate.hpp"
#include "stub-launcher/shared/PortalLocalizedStrings.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::stub;
using Strings = PortalLocalizedStrings;
using Gate = ApplicationLaunchGate;

namespace {

// Drives the launcher's delegate with Apple events against a portal and a real application built
// in a temporary folder. Each test adjusts a Portal (its Info.plist keys, its files, its behaviour
// hooks) and calls run, which posts the events to a run loop and returns once the launcher has
// ended. The replaced services record opens and dialogs before they call the hooks, so a hook may
// block or throw without losing the record. Tests then compare the recorded requests, dialogs, log
// lines and event answers.
const std::string identifier = "com.example.notes";

// Creates the bundle and its Contents folder where they are missing; the parent must exist. The
// plist is written whole, so a second call replaces the earlier keys and does not merge with them.
void writeInfo(const std::string& bundle, plist::Dictionary keys) {
    ::mkdir(bundle.c_str(), 0755);
    ::mkdir((bundle + "/Contents").c_str(), 0755);
    test::writeFile(bundle + "/Contents/Info.plist", plist::Value(std::move(keys)).serialize(plist::Format::xml));
}

// What one call of the open service was given; an empty URL list stands for a plain launch.
struct Opened {
    std::string application;
    std::vector<std::string> urls;
    StubServices::Environment environment;
};

// A stub portal, its real application and the system around them.
struct Portal {
    // Declared first because members are initialised in order and the paths below are built from
    // it.
    test::TempDir dir;
    std::string stub = dir / "Notes.app";
    std::string real = dir / "External/Notes.app";
    std::string locks = dir / "launch-locks";
    // Reaches the disk only when run starts, so tests can change keys until then.
    plist::Dictionary stubInfo{{"CFBundleExecutable", "launcher"}, {"MoorwickTargetBundleIdentifier", identifier}};

    // Guards the two lists below, which the services fill from whichever thread calls them while a
    // test may be reading the requests.
    std::mutex mutex;
    std::vector<Opened> opened;
    std::vector<std::string> dialogs;
    // Called after the request is recorded. An open that throws here therefore still counts as a
    // request.
    std::function<pid_t(const Opened&)> openBehaviour = [](const Opened&) { return pid_t{4242}; };
    // Runs while a dialog is up, on the dialog's thread (the user reading it).
    std::function<void()> dialogBehaviour = [] {};
    std::function<StubServices::HelperOutcome()> helperBehaviour = [] { return StubServices::HelperOutcome::ready; };
    std::optional<std::string> tauriDirectory;
    CapturingUnifiedLog log;

    Portal() {
        ::mkdir((dir / "External").c_str(), 0755);
        writeInfo(real, {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "Notes"}});
        ::mkdir(stub.c_str(), 0755);
        ::mkdir((stub + "/Contents").c_str(), 0755);
        ::mkdir((stub + "/Contents/Resources").c_str(), 0755);
        // The trailing line break and blanks are there on purpose: the launcher has to drop them
        // to find the application.
        test::writeFile(stub + "/Contents/Resources/real_app_path.txt", real + "\n  ");
    }

    // Sets up a main program with its identifier and an executable file, then names that file in
    // the portal's keys. Has to be called before run, which writes those keys to disk.
    void useHelper() {
        const std::string program = dir / "Moorwick.app";
        writeInfo(program, {{"CFBundleIdentifier", "com.quorlen.Moorwick"}, {"CFBundleExecutable", "Moorwick"}});
        ::mkdir((program + "/Contents/MacOS").c_str(), 0755);
        test::writeFile(program + "/Contents/MacOS/Moorwick", "#!/bin/sh\n", 0755);
        stubInfo["MoorwickLaunchHelperPath"] = program + "/Contents/MacOS/Moorwick";
    }

    // The services capture this object, so the Portal must neither move nor go away while a
    // launcher uses them.
    StubServices services() {
        StubServices s;
        s.log = &log;
        s.languages = {"en"};
        s.showDialog = [this](const std::string& message, const std::string& button) {
            EXPECT_EQ(button, "OK");
            {
                std::lock_guard lock(mutex);
                dialogs.push_back(message);
            }
            // Runs after the lock is released: a hook that holds the dialog open would otherwise
            // block other dialogs and requests().
            dialogBehaviour();
        };
        s.open = [this](const std::string& app, const std::vector<std::string>& urls, const StubServices::Environment& env) {
            Opened o{app, urls, env};
            {
                std::lock_guard lock(mutex);
                opened.push_back(o);
            }
            return openBehaviour(o);
        };
        s.runHelper = [this](const std::string&, const std::string& portal) {
            EXPECT_EQ(portal, stub);
            return helperBehaviour();
        };
        // Asks for a shared lease (false), which an exclusive holder (true) rules out. The lock
        // folder is inside the temporary folder, so a test never meets the locks of another
        // Portal.
        s.acquireLaunchLease = [this](const std::string& id) { return Gate::acquire(id, false, locks); };
        s.tauriTemporaryDirectory = [this](const std::string&, const std::string&) { return tauriDirectory; };
        return s;
    }

    // Runs a launcher over the events until it ends.
    void run(const std::vector<AppleEvent>& events, bool eventsFirst = true,
             std::vector<int32_t>* answers = nullptr, const std::function<void(AppDelegate&, StubRunLoop&)>& during = {}) {
        // The keys are written before the PortalBundle is made from the folder, so that it can
        // read the final ones.
        writeInfo(stub, stubInfo);
        // Declared before the delegate, which is given a reference to it, and so destroyed after
        // it.
        StubRunLoop loop;
        AppDelegate delegate(PortalBundle(stub), services(), loop);
        // Each event becomes a turn of its own on the loop. The event is copied into the turn, as
        // the loop variable is gone by the time the turn runs; the answers fill up in the order of
        // the events.
        auto post = [&] {
            for (const auto& e : events)
                loop.post([&, e] {
                    int32_t answer = delegate.handle(e);
                    if (answers) answers->push_back(answer);
                });
        };
        // Posting before start puts the events ahead of anything start itself queues; posting
        // afterwards tries the opposite order.
        if (eventsFirst) post();
        delegate.start();
        if (!eventsFirst) post();
        // Called between start and the loop, on the thread that will run the loop. It must not
        // wait for a turn; tests start a thread here for that.
        if (during) during(delegate, loop);
        // Blocks until the launcher ends the loop. The checks below then make sure that it ended
        // for good, with no request left behind.
        EXPECT_EQ(loop.run(), 0);
        EXPECT_TRUE(delegate.finished());
        EXPECT_EQ(delegate.pendingRequests(), 0);
    }

    // Takes the lock because tests also ask while the launcher is running.
    std::vector<std::vector<std::string>> requests() {
        std::lock_guard lock(mutex);
        std::vector<std::vector<std::string>> out;
        for (const auto& o : opened) out.push_back(o.urls);
        return out;
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> out;
        for (const auto& r : log.records()) out.push_back(r.render(true));
        return out;
    }
};

// Passing {} makes an event with an empty list of items, which differs from an event that carries
// no list at all; the tests use both.
AppleEvent documents(std::vector<AppleEvent::Item> items) {
    return {AppleEvent::Kind::openDocuments, std::move(items), std::nullopt};
}

}  // namespace

TEST(StubLauncher, AFinderLaunchForwardsExactlyOnePlainLaunch) {
    // The launch event can arrive before or after the delegate starts, and neither order may lose
    // the launch or double it.
    for (bool eventsFirst : {true, false}) {
        Portal p;
        p.run({AppleEvent::openApplication()}, eventsFirst);
        // The nested braces mean one request without URLs, not an empty list of requests.
        EXPECT_EQ(p.requests(), std::vector<std::vector<std::string>>{{}}) << "launch event first: " << eventsFirst;
        EXPECT_EQ(p.opened.at(0).application, p.real) << "the path is read without its trailing blanks";
        EXPECT_TRUE(p.dialogs.empty());
    }
}

TEST(StubLauncher, DocumentsAndURLsAreForwardedOrAnsweredWithAnError) {
    Portal p;
    std::vector<int32_t> answers;
    const std::string doc = "file:///Users/tester/Documents/a%20b.txt";
    // The fourth event mixes a good file with an item that has none. It is refused as a whole, so
    // its good file is not forwarded either.
    p.run({documents({{doc, "a b.txt"}}), AppleEvent{AppleEvent::Kind::openDocuments, std::nullopt, std::nullopt},
           documents({}), documents({{doc, "a"}, {std::nullopt, "no file"}}), AppleEvent::getURL("not a url"),
           AppleEvent::getURL("notes://open?id=7"), AppleEvent::reopenApplication()},
          true, &answers);
    EXPECT_EQ(answers, (std::vector<int32_t>{0, errAECoercionFail, errAECoercionFail, errAECoercionFail,
                                             errAECoercionFail, 0, 0}));
    auto requests = p.requests();
    // The order in which opens are recorded is not what this test is about, so both sides are
    // compared sorted.
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::vector<std::string>>{{doc}, {"notes://open?id=7"}}))
        << "refused events and a reopen after the first request forward nothing";
}

TEST(StubLauncher, RequestsWaitForTheImageHelperAndKeepTheirOrder) {
    Portal p;
    p.useHelper();
    // Two signals fix the order: the loop reports that the document was handled, and only then
    // does the arrivals thread let the helper finish.
    std::promise<void> documentQueued, helperMayFinish;
    auto finish = helperMayFinish.get_future().share();
    bool exclusiveRefusedDuringPreparation = false;
    // Keeps the preparation pending while the thread below makes its checks. The wait is bounded,
    // so a missing signal fails the test and does not hang it.
    p.helperBehaviour = [&] {
        EXPECT_TRUE(test::eventuallyReady(finish)) << "the helper was never let finish";
        return StubServices::HelperOutcome::ready;
    };
    // Declared outside the callback, as it is started before the loop runs and joined only after
    // run returns.
    std::thread arrivals;
    p.run({AppleEvent::openApplication()}, true, nullptr, [&](AppDelegate& delegate, StubRunLoop& loop) {
        arrivals = std::thread([&] {
            // A document opened while the helper runs.
            loop.post([&] {
                delegate.handle(documents({{"file:///tmp/doc", "doc"}}));
                documentQueued.set_value();
            });
            // This can succeed only if the loop keeps turning while the helper runs; a helper that
            // blocked the loop would leave the document unhandled.
            EXPECT_TRUE(test::eventuallyReady(documentQueued.get_future())) << "the document was never queued";
            try {
                // Expected to throw. If the exclusive lease were granted, the flag would stay
                // false and the check after the join would fail.
                Gate::acquire(identifier, true, p.locks);
            } catch (const Gate::Failure& f) {
                exclusiveRefusedDuringPreparation = f.failureCase() == Gate::Failure::Case::busy;
            }
            EXPECT_TRUE(p.requests().empty()) << "nothing is forwarded before the image is prepared";
            helperMayFinish.set_value();
        });
    });
    // The thread writes the flag, so it must have ended before the flag is read.
    arrivals.join();
    EXPECT_TRUE(exclusiveRefusedDuringPreparation) << "the preparation holds the launch lock shared";
    auto requests = p.requests();
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::vector<std::string>>{{}, {"file:///tmp/doc"}}));
    std::vector<std::string> forwards;
    // The prefix is 25 characters long, so the character at index 25 is the number of URLs, enough
    // for counts below ten. The log is used because the recorded opens need not show the order of
    // forwarding.
    for (const auto& line : p.logLines())
        if (line.rfind("Forwarding launch; URLs: ", 0) == 0) forwards.push_back(line.substr(25, 1));
    EXPECT_EQ(forwards, (std::vector<std::string>{"0", "1"})) << "the plain launch goes first, as it came first";
}

TEST(StubLauncher, AHelperThatIsNotReadyOpensNothing) {
    struct Case {
        const char* what;
        std::function<StubServices::HelperOutcome()> helper;
        const char* logLine;
    } cases[] = {
        {"not prepared", [] { return StubServices::HelperOutcome::notReady; }, nullptr},
        {"past its time", [] { return StubServices::HelperOutcome::timedOut; }, "Image launch helper did not finish in time"},
        {"cannot start",
         []() -> StubServices::HelperOutcome { throw Error(error_domain::posix, ENOENT, "No such file or directory"); },
         "Image launch helper unavailable: No such file or directory"},
    };
    for (const auto& c : cases) {
        Portal p;
        p.useHelper();
        p.helperBehaviour = c.helper;
        // Two requests wait for the same failed preparation; both are dropped, and one dialog
        // answers for them.
        p.run({AppleEvent::openApplication(), documents({{"file:///tmp/x", "x"}})});
        EXPECT_TRUE(p.requests().empty()) << c.what;
        EXPECT_EQ(p.dialogs, std::vector<std::string>{Strings::text(Strings::storageMissing, {"en"})}) << c.what;
        // A null line means that this outcome has no log text to look for.
        if (c.logLine) {
            auto lines = p.logLines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end()) << c.what;
        }
        // An exclusive lease can be had only when no shared one is left, so getting it shows that
        // the launcher gave its own back.
        EXPECT_NO_THROW(Gate::acquire(identifier, true, p.locks)) << "the lease ends with the failed preparation";
    }
}

TEST(StubLauncher, OnlyTheInstalledMainProgramIsStartedAsHelper) {
    Portal p;
    // An existing program, but not the main program that useHelper sets up. It must neither run
    // nor be passed over in favour of opening the application directly.
    p.stubInfo["MoorwickLaunchHelperPath"] = "/bin/sh";
    bool ran = false;
    p.helperBehaviour = [&] {
        ran = true;
        return StubServices::HelperOutcome::ready;
    };
    p.run({AppleEvent::openApplication()});
    EXPECT_FALSE(ran);
    EXPECT_TRUE(p.requests().empty());
    EXPECT_EQ(p.dialogs.size(), 1u);
}

TEST(StubLauncher, RefusalsExplainThemselves) {
    using Held = std::shared_ptr<void>;
    struct Case {
        const char* what;
        // Changes the fresh portal before the launcher starts. It returns a lease that must last
        // through the run, or an empty pointer when only files were changed.
        std::function<Held(Portal&)> arrange;
        std::string dialog;
        // Compared as the start of a log line, because a target path may follow it.
        std::string logLine;
    } cases[] = {
        {"volume not connected", [](Portal& p) { test::shell("rm -rf '" + p.real + "'"); return Held(); },
         Strings::text(Strings::storageMissing, {"en"}), "Target missing: "},
        {"path file missing", [](Portal& p) { ::unlink((p.stub + "/Contents/Resources/real_app_path.txt").c_str()); return Held(); },
         Strings::text(Strings::storageMissing, {"en"}), "Target missing: "},
        {"path file others may write", [](Portal& p) { ::chmod((p.stub + "/Contents/Resources/real_app_path.txt").c_str(), 0666); return Held(); },
         Strings::text(Strings::storageMissing, {"en"}), "Target missing: "},
        {"on a drive that is away",
         [](Portal& p) {
             // The dialog takes its names from this path: "Moorwick External" is the part after
             // /Volumes, and "Notes" comes from the bundle's file name.
             test::writeFile(p.stub + "/Contents/Resources/real_app_path.txt",
                             "/Volumes/Moorwick External/Moorwick Library/Notes.app");
             return Held();
         },
         "“Notes” is on the external storage “Moorwick External”, which is not connected. Connect it and try again.",
         "Target missing: "},
        {"relative path", [](Portal& p) { test::writeFile(p.stub + "/Contents/Resources/real_app_path.txt", "External/Notes.app"); return Held(); },
         Strings::text(Strings::storageMissing, {"en"}), "Target missing: "},
        {"another application at the path",
         [](Portal& p) { writeInfo(p.real, {{"CFBundleIdentifier", "com.example.other"}}); return Held(); },
         Gate::message(false, {"en"}), "Launch protection rejected forwarding: inspection"},
        {"a data operation holds the lock", [](Portal& p) { return Held(Gate::acquire(identifier, true, p.locks)); },
         Gate::message(true, {"en"}), "Launch protection rejected forwarding: busy"},
    };
    for (const auto& c : cases) {
        // A new portal would launch without trouble, so the one change made by the case is what
        // causes the refusal.
        Portal p;
        // Has to stay in scope during run: dropping it would release the exclusive lock, and the
        // launch would go through.
        Held held = c.arrange(p);
        p.run({AppleEvent::openApplication()});
        EXPECT_TRUE(p.requests().empty()) << c.what;
        EXPECT_EQ(p.dialogs, std::vector<std::string>{c.dialog}) << c.what;
        auto lines = p.logLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.logLine, 0) == 0; }))
            << c.what;
    }
    EXPECT_EQ(Gate::message(true, {"en"}),
              "Application data is being migrated or restored. Wait for it to finish before opening the app.");
}

TEST(StubLauncher, TwoFailedLaunchesShowOneDialog) {
    Portal p;
    p.openBehaviour = [](const Opened&) -> pid_t { throw Error(error_domain::posix, EACCES, "Permission denied"); };
    p.run({AppleEvent::openApplication(), documents({{"file:///tmp/d", "d"}})});
    // Both requests were tried, the second in spite of the first one's failure; only the dialog
    // and the log line are not repeated.
    EXPECT_EQ(p.requests().size(), 2u);
    ASSERT_EQ(p.dialogs.size(), 1u);
    EXPECT_EQ(p.dialogs[0], "Unable to open application\n\n" + p.real + "\n\nPermission denied");
    auto lines = p.logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Launch failed: Permission denied"), 1);
}

TEST(StubLauncher, ATauriApplicationGetsItsTemporaryFolder) {
    Portal p;
    p.stubInfo["MoorwickTauriLaunchSupport"] = true;
    p.tauriDirectory = p.dir / "External/.moorwick-tmp-501-com.example.notes";
    p.run({AppleEvent::openApplication()});
    ASSERT_EQ(p.opened.size(), 1u);
    EXPECT_EQ(p.opened[0].environment.at("TMPDIR"), *p.tauriDirectory + "/");
    Portal without;
    // The key alone is not enough: with no folder from the service, TMPDIR stays unset.
    without.stubInfo["MoorwickTauriLaunchSupport"] = true;
    without.run({AppleEvent::openApplication()});
    EXPECT_TRUE(without.opened.at(0).environment.empty()) << "without a valid folder the application opens as it is";
}

TEST(StubLauncher, EveryOpenWithTheStorageMissingIsAnsweredAtOnceWhileADialogIsUp) {
    // Covers both ways of noticing the missing storage: by the launcher itself, and by a helper
    // that reports it is not ready.
    for (bool withHelper : {false, true}) {
        Portal p;
        if (withHelper) p.useHelper();
        // Moved aside and not deleted, so that the user thread can bring it back later like a
        // drive plugged in again.
        test::shell("mv '" + p.real + "' '" + p.real + ".away'");
        if (withHelper)
            p.helperBehaviour = [&] {
                // Looks at the disk on each call, so the helper's answer changes once the
                // application is back.
                struct stat st {};
                return ::stat(p.real.c_str(), &st) == 0 ? StubServices::HelperOutcome::ready
                                                         : StubServices::HelperOutcome::notReady;
            };
        // The first dialog stays up until the user has tried twice more:
        // once with the drive still away, once after plugging it back in.
        std::promise<void> userDone;
        auto done = userDone.get_future().share();
        // Atomic because dialogs count themselves on their own threads while the user thread polls
        // the number.
        std::atomic<int> shown{0};
        p.dialogBehaviour = [&] {
            // Only the first dialog waits. The second is counted and returns at once, which the
            // user thread takes as its sign to go on.
            if (++shown == 1) done.wait();
        };
        std::thread user;
        std::vector<int32_t> answers;
        p.run({AppleEvent::openApplication()}, true, nullptr, [&](AppDelegate& delegate, StubRunLoop& loop) {
            user = std::thread([&] {
                EXPECT_TRUE(test::eventually([&] { return shown == 1; }));
                // After a successful first request a reopen forwards nothing; here the earlier
                // open failed, so it counts as a new try.
                loop.post([&] { answers.push_back(delegate.handle(AppleEvent::reopenApplication())); });
                EXPECT_TRUE(test::eventually([&] { return shown == 2; }))
                    << "a second open while the first dialog is up is told at once";
                test::shell("mv '" + p.real + ".away' '" + p.real + "'");
                loop.post([&] { answers.push_back(delegate.handle(AppleEvent::reopenApplication())); });
                EXPECT_TRUE(test::eventually([&] { return p.requests().size() == 1; }))
                    << "once the drive is back the next open goes through";
                // Always reached, since the checks above are expectations and do not leave the
                // thread early; otherwise the first dialog would wait for good.
                userDone.set_value();
            });
        });
        user.join();
        // Both opens are accepted as events, even the one that ended in a dialog: the answer does
        // not tell whether the application opened.
        EXPECT_EQ(answers, (std::vector<int32_t>{0, 0}));
        const auto missing = Strings::text(Strings::storageMissing, {"en"});
        EXPECT_EQ(p.dialogs, (std::vector<std::string>{missing, missing})) << "helper: " << withHelper;
        EXPECT_EQ(p.requests(), std::vector<std::vector<std::string>>{{}}) << "helper: " << withHelper;
    }
}

TEST(StubLauncher, AFailureBeforeTheFirstTurnEndsTheProcessOnlyThen) {
    Portal p;
    test::shell("rm -rf '" + p.real + "'");
    // The event is posted ahead of start, so the request has failed before the launcher's first
    // turn could add a plain launch. A second attempt would show as a second dialog.
    p.run({documents({{"file:///tmp/d", "d"}})}, true);
    EXPECT_TRUE(p.requests().empty()) << "the first turn adds no plain launch after the failed request";
    EXPECT_EQ(p.dialogs.size(), 1u);
}

TEST(StubLauncher, URLTextsFollowTheURLCharacterRules) {
    EXPECT_TRUE(isValidURLText("notes://open?id=7&x=%20"));
    // No scheme is required, as the check concerns characters only.
    EXPECT_TRUE(isValidURLText("relative/path"));
    // The refused texts include a blank, an escape with letters that are no hex digits, an escape
    // cut short after one digit, and bytes outside ASCII.
    for (const char* bad : {"", "has space", "bad%zz", "%4", "caf\xC3\xA9://"}) EXPECT_FALSE(isValidURLText(bad)) << bad;
}
