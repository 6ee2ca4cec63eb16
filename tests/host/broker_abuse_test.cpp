// Runs inside a world as its user, trying the broker as a hostile program of
// that user would: straight at its socket, without the test bench.
#include "tests/host/HostTool.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/disks/FileSystemMount.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick::host;

namespace {

class BrokerAbuse : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
        if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
    }
    void TearDown() override {
        if (IsSkipped()) return;
        toolJson({"policy", "elevation", "approve"});
        toolJson({"policy", "disk-commands", "user"});
    }
};

// A connection to the world's broker socket, as any program of the user opens it.
int connectToBroker(const char* path = world_paths::brokerSocket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// What the broker answers on `fd` (empty when it closed without a word),
// waiting for it up to a minute.
std::string answerOn(int fd) {
    std::string answer;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return answer + "<no answer within a minute>";
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return answer;
        answer.append(buffer, static_cast<size_t>(n));
        if (answer.find('\n') != std::string::npos) return answer;
    }
}

// Sends `bytes` (as much as the broker takes) and returns its answer.
std::string rawCall(const std::string& bytes) {
    int fd = connectToBroker();
    if (fd < 0) return "<cannot connect: " + std::string(std::strerror(errno)) + ">";
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the broker stopped reading: its answer is waiting
        sent += static_cast<size_t>(n);
    }
    std::string answer = answerOn(fd);
    ::close(fd);
    return answer;
}

std::string codeOf(const std::string& answer) {
    try {
        auto json = nlohmann::json::parse(answer);
        return json.value("ok", false) ? "ok" : json.value("code", "?");
    } catch (const nlohmann::json::exception&) {
        return "<" + answer.substr(0, 200) + ">";
    }
}

std::string call(const nlohmann::json& request) { return codeOf(rawCall(request.dump() + "\n")); }

// The tool as a program of the user runs it: without the bench's descriptor.
ToolResult toolWithoutBench(std::vector<std::string> args) {
    args.insert(args.begin(), std::getenv("MOORWICK_HOST"));
    SubprocessOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "MOORWICK_SANDBOX=1"};
    SubprocessResult r = runSubprocess(args, options);
    return {r.status, r.stdoutText, r.stderrText};
}

}  // namespace

TEST_F(BrokerAbuse, TheUserCannotAnswerItsOwnPasswordPromptOrLoosenThePolicies) {
    toolJson({"policy", "elevation", "cancel"});
    toolJson({"policy", "disk-commands", "administrator"});
    EXPECT_EQ(call({{"verb", "policy"}, {"elevation", "approve"}}), "not-permitted");
    EXPECT_EQ(call({{"verb", "policy"}, {"diskCommands", "user"}}), "not-permitted");
    EXPECT_EQ(call({{"verb", "policy"}, {"automation", "allow"}}), "not-permitted");
    ToolResult byTool = toolWithoutBench({"policy", "elevation", "approve"});
    EXPECT_NE(byTool.status, 0);
    EXPECT_NE(byTool.err.find("machine's owner"), std::string::npos) << byTool.err;
    EXPECT_EQ(call({{"verb", "elevate"}, {"argv", {"/usr/bin/id", "-u"}}}), "user-cancelled")
        << "the prompt still answers as the owner set it";
    nlohmann::json policy = toolJson({"policy", "elevation"});
    EXPECT_EQ(policy["elevation"], "cancel");
    EXPECT_EQ(policy["diskCommands"], "administrator");

    EXPECT_LT(connectToBroker(world_paths::benchSocket), 0) << "the bench's socket must be out of the user's reach";
    EXPECT_EQ(errno, EACCES);
    for (const auto& act : {nlohmann::json{{"verb", "attach"}, {"name", "Mine"}, {"size", 64u << 20}},
                            nlohmann::json{{"verb", "populate"}}, nlohmann::json{{"verb", "power-cut"}, {"disk", "Mine"}},
                            nlohmann::json{{"verb", "detach"}, {"disk", "Mine"}}})
        EXPECT_EQ(call(act), "not-permitted") << act.dump();
}

// A program of the user outside the bench (a session of its own, as the
// user's launch agents have) takes the bench's descriptor from the test,
// with pidfd_getfd and through /proc: the bench does not take it for the
// test, and the policy stays as the test set it.
TEST_F(BrokerAbuse, TheBenchsDescriptorTakenFromTheTestGivesNothing) {
    toolJson({"policy", "elevation", "cancel"});
    const int bench = std::atoi(std::getenv("MOORWICK_BENCH_FD"));
    const std::string request = nlohmann::json{{"verb", "policy"}, {"elevation", "approve"}}.dump() + "\n";
    const std::string proc = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(bench);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t thief = ::fork();
    if (thief == 0) {
        ::setsid();
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
        const int taken[] = {static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, bench, 0)),
                             ::open(proc.c_str(), O_PATH | O_CLOEXEC)};
        for (int fd : taken) {
            std::string answer = "<not taken>";
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            const int connection = fd < 0 ? -1 : connectToBroker(path.c_str());
            if (connection >= 0 && ::send(connection, request.data(), request.size(), MSG_NOSIGNAL) > 0)
                answer = codeOf(answerOn(connection));
            (void)!::write(report[1], (answer + "\n").data(), answer.size() + 1);
        }
        _exit(0);
    }
    ::close(report[1]);
    std::string answers;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof(buffer))) > 0;) answers.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    ::waitpid(thief, nullptr, 0);
    std::istringstream lines(answers);
    int tried = 0;
    for (std::string line; std::getline(lines, line); ++tried)
        EXPECT_TRUE(line == "not-permitted" || line == "<not taken>") << "the bench answered a program outside it: " << line;
    EXPECT_EQ(tried, 2) << answers;
    EXPECT_EQ(toolJson({"policy", "elevation"})["elevation"], "cancel");
}

TEST_F(BrokerAbuse, AnAdministratorPolicyStopsEveryChangeOfTheUser) {
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "64M", "--encrypted", "Guarded"}, "a passphrase\n");
    const std::string mountPoint = "/Volumes/Guarded";
    toolJson({"policy", "disk-commands", "administrator"});
    for (const auto& change : {nlohmann::json{{"verb", "eject"}, {"disk", "Guarded"}},
                               nlohmann::json{{"verb", "lock"}, {"volume", "Guarded"}},
                               nlohmann::json{{"verb", "unmount"}, {"target", mountPoint}, {"force", true}},
                               nlohmann::json{{"verb", "detach"}, {"disk", "Guarded"}}}) {
        EXPECT_EQ(call(change), "not-permitted") << change.dump();
        EXPECT_TRUE(isMountPoint(mountPoint)) << change.dump() << " took the volume away";
    }
    // An approved administrator may.
    ToolResult elevated = tool({"elevate", "--", std::getenv("MOORWICK_HOST"), "volume", "lock", "Guarded"});
    EXPECT_EQ(elevated.status, 0) << elevated.err;
    EXPECT_FALSE(isMountPoint(mountPoint));
}

TEST_F(BrokerAbuse, FloodsOversizedRequestsAndBadNamesLeaveTheBrokerServing) {
    toolJson({"disk", "attach", "--size", "64M", "Named"});
    const std::string container =
        toolJson({"disk", "list"})["disks"].back()["container"]["identifier"].get<std::string>();

    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    // Idle connections, many more than one user may hold open.
    std::vector<int> idle;
    for (size_t i = 0; i + 64 < files.rlim_cur; ++i) {
        int fd = connectToBroker();
        if (fd < 0) break;
        idle.push_back(fd);
    }
    ASSERT_GT(idle.size(), 1000u) << "could not open enough connections to try the flood";
    EXPECT_EQ(codeOf(answerOn(idle.back())), "busy") << "a connection beyond the user's share must be turned away";
    EXPECT_EQ(toolJson({"policy", "elevation"})["elevation"], "approve") << "the bench must be served during a flood";
    // The user's own share comes back as idle connections run out of time.
    EXPECT_EQ(codeOf(answerOn(idle.front())), "invalid-request") << "an idle connection must be closed";
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(call({{"verb", "ping"}}), "ok") << "the broker must serve again after the flood";

    const std::string deep = std::string(5000, '[') + std::string(5000, ']') + "\n";
    const std::string huge = "{\"verb\": \"ping\", \"pad\": " + std::string(16u << 20, '[') + "\n";
    struct Case {
        std::string what;
        std::string request;
    } cases[] = {
        {"16 MiB of brackets", huge},
        {"deep nesting", deep},
        {"a NUL in a volume name",
         nlohmann::json{{"verb", "add-volume"}, {"container", container}, {"name", std::string("a\0b", 3)}}.dump() + "\n"},
        {"a line feed in a volume name",
         nlohmann::json{{"verb", "add-volume"}, {"container", container}, {"name", "a\nb"}}.dump() + "\n"},
        {"a volume name of 4096 bytes",
         nlohmann::json{{"verb", "add-volume"}, {"container", container}, {"name", std::string(4096, 'v')}}.dump() + "\n"},
        {"a mount point with a NUL",
         nlohmann::json{{"verb", "mount"}, {"volume", "Named"}, {"mountPoint", std::string("/Users/tester\0/x", 16)}}.dump() + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf(rawCall(c.request)), "invalid-request") << c.what;
        EXPECT_EQ(call({{"verb", "ping"}}), "ok") << "the broker stopped serving after " << c.what;
    }
    EXPECT_EQ(toolJson({"disk", "list"})["disks"].back()["volumes"].size(), 1u) << "no volume was made of a bad name";
}

namespace {

// The largest peak of resident memory among the sandbox's own processes
// (the machine's root's: shown with an id the world has not).
long sandboxPeakKiB() {
    long peak = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        if (std::atoi(entry->d_name) <= 0) continue;
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        bool sandbox = false;
        long hwm = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) == 0) sandbox = line.find("\t65534\t") != std::string::npos;
            if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
        }
        if (sandbox) peak = std::max(peak, hwm);
    }
    ::closedir(proc);
    return peak;
}

}  // namespace

// A full share of connections, each sending just under 1 MiB of the
// cheapest values to spell and the dearest to hold: the broker's memory
// stays bounded, and it answers each one.
TEST_F(BrokerAbuse, ManySmallValuesAtOnceKeepTheBrokersMemoryBounded) {
    std::string request = "{\"verb\": \"ping\", \"pad\": [";
    while (request.size() < (1u << 20) - 16) request += "{},";
    request += "{}]}\n";
    std::vector<std::thread> senders;
    std::vector<std::string> codes(64);
    for (size_t i = 0; i < codes.size(); ++i)
        senders.emplace_back([&, i] { codes[i] = codeOf(rawCall(request)); });
    for (auto& sender : senders) sender.join();
    for (const auto& code : codes) EXPECT_TRUE(code == "invalid-request" || code == "busy") << code;
    // AddressSanitizer holds freed memory back (its quarantine) and pads every
    // block: the broker's peak then says nothing of what its requests cost.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(sandboxPeakKiB(), 256 * 1024) << "the broker's memory grew with the values of its requests";
#endif
    EXPECT_EQ(call({{"verb", "ping"}}), "ok");
}

// A value of the wrong kind is the caller's mistake, not the broker's failure.
TEST_F(BrokerAbuse, AValueOfTheWrongTypeIsAnInvalidRequest) {
    toolJson({"disk", "attach", "--size", "64M", "Typed"});
    const nlohmann::json requests[] = {
        {{"verb", "unmount"}, {"target", "Typed"}, {"force", "yes"}},
        {{"verb", "add-volume"}, {"container", "Typed"}, {"name", "Other"}, {"mount", 1}},
        {{"verb", "unlock"}, {"volume", "Typed"}, {"passphrase", "secret"}, {"verify", "no"}},
        {{"verb", 7}},
        {{"verb", "mount"}, {"volume", "Typed"}, {"options", "rdonly"}},
    };
    for (const auto& request : requests) EXPECT_EQ(call(request), "invalid-request") << request.dump();
    EXPECT_NE(::access("/Volumes/Typed", F_OK), -1) << "a request of the wrong type acted";
}

TEST_F(BrokerAbuse, FileFlagsTellNothingOfWhatAFolderTheUserCannotSearchHolds) {
    // The system's privacy folder is root's, 0700: its database exists, the
    // other name does not, and the user may learn neither.
    const std::string folder = "/Library/Application Support/com.apple.TCC";
    ASSERT_NE(::access((folder + "/TCC.db").c_str(), F_OK), 0) << "the user can search " << folder;
    auto answerFor = [&](const std::string& name) {
        const std::string path = folder + "/" + name;
        std::string answer = rawCall(nlohmann::json{{"verb", "set-file-flags"}, {"path", path}, {"immutable", true}}.dump() + "\n");
        for (auto at = answer.find(path); at != std::string::npos; at = answer.find(path)) answer.replace(at, path.size(), "PATH");
        return answer;
    };
    const std::string existing = answerFor("TCC.db"), missing = answerFor("no-such-database");
    EXPECT_EQ(codeOf(existing), "not-permitted") << existing;
    EXPECT_EQ(existing, missing) << "the answers tell an existing name from a missing one";
}

TEST_F(BrokerAbuse, TheElevationLogIsTheMachineOwnersAlone) {
    // A command line may hold what belonged on standard input: the user of
    // the world reads no line of the log, the machine's owner (the bench) does.
    ToolResult elevated = tool({"elevate", "--", "/bin/echo", "logged-word"});
    ASSERT_EQ(elevated.status, 0) << elevated.err;
    struct stat st{};
    ASSERT_EQ(::stat(world_paths::elevationLog, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(::access(world_paths::elevationLog, R_OK), 0) << "the world's user reads the elevation log";
    EXPECT_NE(tool({"elevation-log"}).out.find("logged-word"), std::string::npos) << "the bench reads it";
    const ToolResult byUser = toolWithoutBench({"elevation-log"});
    EXPECT_NE(byUser.status, 0);
    EXPECT_EQ(byUser.out.find("logged-word"), std::string::npos);
}

// Anyone served may ask for the prompt, refused or not, with a MiB of
// arguments each time: what the log keeps of a request stays a short line.
TEST_F(BrokerAbuse, RefusedRequestsOfAMebibyteAddOnlyShortLinesToTheElevationLog) {
    toolJson({"policy", "elevation", "cancel"});
    struct stat before{};
    if (::stat(world_paths::elevationLog, &before) != 0) before.st_size = 0;
    const std::string huge(1000u << 10, 'x');
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(call({{"verb", "elevate"}, {"argv", {"/bin/echo", "request-" + std::to_string(i), huge}}}), "user-cancelled");
    struct stat after{};
    ASSERT_EQ(::stat(world_paths::elevationLog, &after), 0);
    EXPECT_LT(after.st_size - before.st_size, 20 * 4096) << "the log grew by the requests' size";
    // Each line still says what was asked, and how much of it there was.
    std::istringstream lines(tool({"elevation-log"}).out);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto entry = nlohmann::json::parse(line);
        if (entry["argv"].size() < 2 || entry["argv"][1].get<std::string>().rfind("request-", 0) != 0) continue;
        ++seen;
        EXPECT_EQ(entry["argc"], 3);
        EXPECT_EQ(entry["argvBytes"].get<size_t>(), 9 + entry["argv"][1].get<std::string>().size() + huge.size());
        EXPECT_EQ(entry["answer"], "cancel");
    }
    EXPECT_EQ(seen, 20);
}

// What an approved command prints is bytes, which need not be UTF-8 and may
// be far more than anyone reads: they come back as they were, the first MiB
// of them, and the broker serves on.
TEST_F(BrokerAbuse, AnApprovedCommandsOutputComesBackAsItsBytesUpToAMebibyte) {
    const ToolResult bytes = tool({"elevate", "--", "/usr/bin/printf", "a\\000b\\377"});
    EXPECT_EQ(bytes.status, 0) << bytes.err;
    EXPECT_EQ(bytes.out, std::string("a\0b\377", 4));
    EXPECT_EQ(call({{"verb", "ping"}}), "ok") << "the broker ended on a byte that is not UTF-8";

    const ToolResult flood = tool({"elevate", "--", "/bin/sh", "-c", "head -c 300M /dev/zero; echo ended >&2; exit 3"});
    EXPECT_EQ(flood.status, 3) << flood.err;
    EXPECT_EQ(flood.out.size(), 1u << 20);
    EXPECT_EQ(flood.out.find_first_not_of('\0'), std::string::npos);
    EXPECT_NE(flood.err.find("ended"), std::string::npos) << flood.err;
    EXPECT_NE(flood.err.find("printed more than 1 MiB"), std::string::npos) << flood.err;
    EXPECT_EQ(call({{"verb", "ping"}}), "ok") << "the broker did not outlive 300 MiB of output";
}
