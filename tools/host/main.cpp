// moorwick-host: the sandbox host. Builds macOS-shaped worlds in private
// namespaces and, from inside one, asks its broker for disks, mounts and
// administrator rights. See docs/SANDBOX.md.
#include "tools/host/client/BrokerClient.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/NotificationRecorder.hpp"
#include "tools/host/world/SessionKeyring.hpp"
#include "tools/host/world/WorldRootSpace.hpp"
#include "tools/host/world/WorldRunner.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace moorwick::host;

namespace {

// Help text only: the parsing below never reads it, so a new command or option has to be added
// here as well as in the function that handles it.
const char* const usage =
    "usage: moorwick-host [--state DIR] COMMAND ...\n"
    "  run [--state DIR] [--build-dir DIR] [--source-dir DIR] [--populate] [--no-keyring]\n"
    "      [--bench] [--home-image SIZE] [--max-processes N] [--max-memory SIZE] [--max-disk-space SIZE]\n"
    "      [--max-root-space SIZE] [--join] -- COMMAND...\n"
    "  populate [--apps N] [--large] [--external /Volumes/NAME] [--data-files N]\n"
    "  disk list | attach NAME [--size SIZE] [--format apfs|exfat|msdos] [--backing ext4|btrfs] [--encrypted] [--physical]\n"
    "       | detach NAME | eject NAME | power-cut NAME | fail NAME\n"
    "  volume add CONTAINER NAME [--encrypted] [--nomount] | delete VOLUME\n"
    "       | mount VOLUME [--mount-point PATH] [-o OPTIONS] | unmount VOLUME|PATH [--force]\n"
    "       | update PATH -o OPTIONS | unlock VOLUME [--verify] | lock VOLUME\n"
    "  policy elevation [approve|cancel|hang]\n"
    "  policy disk-commands [user|administrator]\n"
    "  policy automation [allow|deny]\n"
    "  policy volume-deletion [delete|keep]\n"
    "  policy disk-image-tool [diskutil|hdiutil]\n"
    "  elevate -- COMMAND...\n"
    "  elevation-log\n"
    "  call JSON|-        (a raw broker request; - reads it from standard input)\n"
    "Passphrases are read from standard input, one line.\n";

// Ends the process through std::exit, so it is no exception: the handlers in main don't see it and
// destructors of local objects don't run. Being noreturn, it can also close a function that must
// return a value, as in diskCommand.
[[noreturn]] void fail(const std::string& message, int status = 64) {
    std::fprintf(stderr, "moorwick-host: %s\n", message.c_str());
    std::exit(status);
}

// The words of the command line with a cursor. Named options are cut out of the list wherever they
// stand after the cursor, and take then hands out what is left in order. So a command has to pull
// its options before it takes its positional words: with "attach --size 2G Disk", taking first
// would give "--size" as the name.
struct Arguments {
    std::vector<std::string> words;
    size_t next = 0;
    bool more() const { return next < words.size(); }
    std::string take(const char* what) {
        if (!more()) fail(std::string("missing ") + what + "\n" + usage);
        return words[next++];
    }
    // Removes the first match only, and searches from the cursor on, so words already taken are
    // neither matched nor shifted.
    bool flag(const std::string& name) {
        for (size_t i = next; i < words.size(); ++i)
            if (words[i] == name) {
                words.erase(words.begin() + static_cast<long>(i));
                return true;
            }
        return false;
    }
    std::optional<std::string> option(const std::string& name) {
        for (size_t i = next; i + 1 < words.size(); ++i)
            if (words[i] == name) {
                std::string value = words[i + 1];
                // Name and value go together; a value left behind would be taken as the next
                // positional word.
                words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
                return value;
            }
        return std::nullopt;
    }
};

// Reads a decimal number with an optional unit in powers of 1024 and returns bytes, rounded down.
// "1.5G" gives 1.5 * 1073741824 = 1610612736.
unsigned long long parseSize(const std::string& text) {
    size_t used = 0;
    double number = 0;
    try {
        number = std::stod(text, &used);
    } catch (...) {
        // std::stod throws both for text without a number and for one out of range; fail doesn't
        // return, so number and used are set from here on.
        fail("cannot read the size " + text);
    }
    std::string unit = text.substr(used);
    // Drops the B of a two-letter unit, so "10MB" is read as "10M", 10485760 bytes. A lone "B"
    // stays and means bytes; "KiB" becomes "Ki" and is refused below.
    if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b') && unit.size() > 1) unit.pop_back();
    double factor = 1;
    if (unit == "" || unit == "B" || unit == "b") factor = 1;
    else if (unit == "K" || unit == "k") factor = 1024.0;
    else if (unit == "M" || unit == "m") factor = 1024.0 * 1024;
    else if (unit == "G" || unit == "g") factor = 1024.0 * 1024 * 1024;
    else if (unit == "T" || unit == "t") factor = 1024.0 * 1024 * 1024 * 1024;
    else fail("unknown size unit in " + text + " (use K, M, G or T)");
    if (number <= 0) fail("the size must be positive");
    return static_cast<unsigned long long>(number * factor);
}

std::string readPassphrase() {
    std::string line;
    // Fails only when the input ends before anything was read. An empty line is returned as an
    // empty passphrase, without a complaint here.
    if (!std::getline(std::cin, line)) fail("a passphrase is expected on standard input");
    // getline removes the line feed only, so the carriage return of a CRLF line would otherwise
    // become part of the passphrase.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Cuts a comma-separated list into words and drops empty ones: "ro,,noexec" gives "ro" and
// "noexec". A missing option and an empty one both give an empty list.
std::vector<std::string> splitOptions(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    size_t start = 0;
    // After a trailing comma start equals the size, where substr still yields an empty word
    // instead of throwing.
    while (start <= text->size()) {
        size_t comma = text->find(',', start);
        std::string word = text->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!word.empty()) out.push_back(word);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// The broker resolves paths from its own folder, so relative ones are made
// absolute here, against the caller's.
std::string absolutePath(const std::string& path) {
    // An empty path stays empty rather than becoming the current folder. The result is joined, not
    // normalised: "../Disk" in /Users/a gives "/Users/a/../Disk".
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof(cwd))) fail("cannot tell the current folder");
    return std::string(cwd) + "/" + path;
}

void print(const nlohmann::json& result) {
    // A null answer prints nothing, so a command without a result stays silent on standard output.
    if (!result.is_null()) std::cout << result.dump(2) << std::endl;
}

// Fills RunOptions from the command line, then either builds the world or, without root, replaces
// this process with the command itself. The options are pulled first, so that what remains after
// the cursor is the command.
int runCommand(Arguments& args, const std::optional<std::string>& state) {
    RunOptions options;
    options.stateDir = state;
    // A folder given after "run" wins over the one given before it.
    if (auto dir = args.option("--state")) options.stateDir = dir;
    options.buildDir = args.option("--build-dir").value_or(MOORWICK_DEFAULT_BUILD_DIR);
    options.sourceDir = args.option("--source-dir").value_or(MOORWICK_DEFAULT_SOURCE_DIR);
    options.populate = args.flag("--populate");
    options.bench = args.flag("--bench");
    options.joinRunning = args.flag("--join");
    if (args.flag("--no-keyring")) options.keyring = false;
    if (auto user = args.option("--user")) options.user.name = *user;
    if (auto size = args.option("--home-image")) options.homeImageSize = parseSize(*size);
    if (auto count = args.option("--max-processes")) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(count->c_str(), &end, 10);
        // strtoull stops at the first character that is no digit, so *end catches trailing text:
        // "16" passes, "15" and "20x" are refused.
        if (count->empty() || *end || n < 16) fail("--max-processes takes a number of at least 16");
        options.limits.processes = n;
    }
    if (auto size = args.option("--max-memory")) options.limits.memory = parseSize(*size);
    if (auto size = args.option("--max-disk-space")) options.limits.diskSpace = parseSize(*size);
    if (auto size = args.option("--max-root-space")) {
        options.limits.rootSpace = parseSize(*size);
        // The message spells out the minimum by hand, so it has to change together with
        // minimumRootSpace.
        if (options.limits.rootSpace < minimumRootSpace) fail("--max-root-space takes at least 64M");
    }
    // The separator is skipped only where the cursor stands. It may be missing: "run ls" works as
    // well as "run -- ls".
    if (args.more() && args.words[args.next] == "--") ++args.next;
    options.command.assign(args.words.begin() + static_cast<long>(args.next), args.words.end());
    if (options.command.empty()) fail(std::string("run needs a command after --\n") + usage);
    if (::geteuid() != 0) {
        // Without root there is no world to build; the command still runs, and
        // tests that need the world see MOORWICK_SANDBOX unset and skip.
        std::fprintf(stderr, "moorwick-host: not running as root; running %s without a sandbox world\n",
                     options.command.front().c_str());
        // The pointers lead into options.command, which must stay unchanged until execvp; the
        // closing null is how execvp finds the end of the list.
        std::vector<char*> argv;
        for (auto& word : options.command) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp failed, since on success the command has taken over the
        // process. 127 is what a shell returns for a command it cannot find.
        fail("cannot run " + options.command.front(), 127);
    }
    return runWorld(options);
}

// Builds the broker request for a disk action without sending it; main makes the call. Only the
// word count, the sizes and the btrfs rule are checked here, while the format and backing are
// passed on as typed.
nlohmann::json diskCommand(Arguments& args) {
    const std::string action = args.take("disk action");
    if (action == "list") return {{"verb", "list"}};
    if (action == "attach") {
        nlohmann::json request{{"verb", "attach"}};
        if (auto size = args.option("--size")) request["size"] = parseSize(*size);
        if (auto format = args.option("--format")) request["format"] = *format;
        if (auto backing = args.option("--backing")) request["backing"] = *backing;
        if (args.flag("--physical")) request["physical"] = true;
        if (args.flag("--encrypted")) {
            // Refused before the passphrase is asked for; the broker refuses it too.
            if (request.value("backing", "") == "btrfs")
                fail("a btrfs-backed disk cannot be encrypted: btrfs has no file encryption here", 1);
            request["encrypted"] = true;
            request["passphrase"] = readPassphrase();
        }
        // Taken last, once the options are out of the list, so the name may stand before or after
        // them.
        request["name"] = args.take("disk name");
        return request;
    }
    // These four actions are named like their broker verbs, so the word goes into the request
    // unchanged.
    if (action == "detach" || action == "eject" || action == "power-cut" || action == "fail") return {{"verb", action}, {"disk", args.take("disk name")}};
    fail("unknown disk action " + action + "\n" + usage);
}

// The counterpart of diskCommand for volumes: it maps each action to a broker verb, such as "add"
// to "add-volume" and "update" to "update-mount", and leaves the call to main.
nlohmann::json volumeCommand(Arguments& args) {
    const std::string action = args.take("volume action");
    if (action == "add") {
        nlohmann::json request{{"verb", "add-volume"}, {"mount", !args.flag("--nomount")}};
        // Here the passphrase alone marks the volume as encrypted; the request has no separate
        // field for it, unlike that of disk attach.
        if (args.flag("--encrypted")) request["passphrase"] = readPassphrase();
        request["container"] = args.take("container");
        request["name"] = args.take("volume name");
        return request;
    }
    if (action == "delete") return {{"verb", "delete-volume"}, {"volume", args.take("volume")}};
    if (action == "mount") {
        nlohmann::json request{{"verb", "mount"}, {"options", splitOptions(args.option("-o"))}};
        if (auto point = args.option("--mount-point")) request["mountPoint"] = absolutePath(*point);
        request["volume"] = args.take("volume");
        return request;
    }
    if (action == "unmount") {
        bool force = args.flag("--force");
        std::string target = args.take("volume or mount point");
        // A slash tells a path from a volume name: "Data" is sent as it is, while "./Data" becomes
        // a path under the current folder. A mount point in that folder therefore needs the "./".
        if (target.find('/') != std::string::npos) target = absolutePath(target);
        return {{"verb", "unmount"}, {"force", force}, {"target", target}};
    }
    if (action == "update") {
        // Pulled before the mount point is taken, or "update -o ro PATH" would give "-o" as the
        // path.
        auto options = splitOptions(args.option("-o"));
        return {{"verb", "update-mount"}, {"options", options}, {"mountPoint", absolutePath(args.take("mount point"))}};
    }
    if (action == "unlock") {
        bool verify = args.flag("--verify");
        std::string volume = args.take("volume");
        // The passphrase is read last, so a missing volume name is reported before anything waits
        // on standard input.
        return {{"verb", "unlock"}, {"verify", verify}, {"volume", volume}, {"passphrase", readPassphrase()}};
    }
    if (action == "lock") return {{"verb", "lock"}, {"volume", args.take("volume")}};
    fail("unknown volume action " + action + "\n" + usage);
}

// Sends a command and its input to the broker as one request, then replays the output that comes
// back. Nothing is streamed: the input is read to its end before the call, and the output appears
// after it.
int elevateCommand(Arguments& args, const BrokerClient& client) {
    if (args.more() && args.words[args.next] == "--") ++args.next;
    std::vector<std::string> argv(args.words.begin() + static_cast<long>(args.next), args.words.end());
    if (argv.empty()) fail("elevate needs a command");
    nlohmann::json request{{"verb", "elevate"}, {"argv", argv}};
    // Input is collected only from a pipe or file; on a terminal the read would wait for the user
    // to end it. A pipe that its writer keeps open holds the command back in the same way.
    if (!::isatty(0)) {
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        if (!input.empty()) request["stdin"] = input;
    }
    const ElevatedCommand elevated = elevatedCommandOf(client.call(request));
    // Written by length, not as a C string, so output with NUL bytes arrives whole.
    std::fwrite(elevated.output.data(), 1, elevated.output.size(), stdout);
    std::fwrite(elevated.errors.data(), 1, elevated.errors.size(), stderr);
    if (elevated.cut)
        std::fprintf(stderr, "moorwick-host: the command printed more than %zu MiB; only the first came back\n",
                     elevatedOutputLimit >> 20);
    return elevated.status;
}

}  // namespace

// Handles an optional leading --state, then picks the command. Most commands only fill in a
// request, which one call at the end sends and prints; run, elevate, elevation-log and the two
// services started by the session bus go their own way before that.
int main(int argc, char** argv) {
    Arguments args;
    args.words.assign(argv + 1, argv + argc);
    std::optional<std::string> state;
    // Recognised only as the very first word; later ones are left for the command, and run reads
    // its own.
    if (args.more() && args.words[0] == "--state") {
        args.next = 1;
        state = args.take("state folder");
    }
    if (!args.more() || args.words[args.next] == "--help" || args.words[args.next] == "-h") {
        // Asked-for help goes to standard output with status 0; a call without a command gets the
        // same text on standard error with status 64.
        std::fputs(usage, args.more() ? stdout : stderr);
        return args.more() ? 0 : 64;
    }
    const std::string command = args.take("command");
    try {
        if (command == "run") return runCommand(args, state);
        // Started by the world's session bus when a notification is first posted.
        if (command == "notification-service") NotificationRecorder::run();
        if (command == "keyring-daemon") {
            // Started by the world's session bus when the Secret Service is
            // first asked for; the broker hands over the keyring password.
            BrokerClient client;
            std::string password = client.call({{"verb", "keyring-password"}}).get<std::string>();
            SessionKeyring::execDaemon(password);
        }
        // With a state folder the broker of that world is addressed through its socket there,
        // otherwise the client's default.
        BrokerClient client = state ? BrokerClient(*state + "/host/broker.sock") : BrokerClient();
        nlohmann::json request;
        if (command == "populate") {
            request = {{"verb", "populate"}};
            if (auto apps = args.option("--apps")) {
                char* end = nullptr;
                long count = std::strtol(apps->c_str(), &end, 10);
                // The separate check for empty text is needed because strtol reads "" as 0 and
                // leaves *end at the terminator, which would pass as a valid count of 0.
                if (apps->empty() || *end != '\0' || count < 0) fail("--apps takes a count");
                request["apps"] = count;
            }
            if (auto files = args.option("--data-files")) {
                char* end = nullptr;
                long long count = std::strtoll(files->c_str(), &end, 10);
                if (files->empty() || *end != '\0' || count < 0) fail("--data-files takes a count");
                request["dataFiles"] = count;
            }
            if (args.flag("--large")) request["large"] = true;
            if (auto external = args.option("--external")) request["external"] = *external;
        }
        else if (command == "disk") request = diskCommand(args);
        else if (command == "volume") request = volumeCommand(args);
        else if (command == "policy") {
            std::string what = args.take("policy name");
            if (what != "elevation" && what != "disk-commands" && what != "automation" && what != "volume-deletion" &&
                what != "disk-image-tool")
                fail("unknown policy " + what);
            request = {{"verb", "policy"}};
            // Turns the command-line spelling into the request's key, "disk-commands" into
            // "diskCommands" for instance; elevation and automation are spelled alike in both. A
            // new policy with a hyphen needs an entry here and in the check above.
            const char* key = what == "disk-commands"     ? "diskCommands"
                              : what == "volume-deletion" ? "volumeDeletion"
                              : what == "disk-image-tool" ? "diskImageTool"
                                                          : what.c_str();
            // Without an answer the request is the bare verb, and the policy's name isn't sent.
            if (args.more()) request[key] = args.take("answer");
        } else if (command == "elevate") return elevateCommand(args, client);
        else if (command == "elevation-log") {
            // The lines as the log holds them, not as a JSON string.
            const nlohmann::json text = client.call({{"verb", "elevation-log"}});
            if (text.is_string()) std::cout << text.get<std::string>() << std::flush;
            return 0;
        }
        else if (command == "call") {
            // "-" reads the request from standard input: a request that carries
            // a passphrase must not sit in the argument list, where every
            // process of the world can read it.
            std::string text = args.take("request");
            if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            // Malformed JSON throws and ends in the std::exception handler below, with status 1
            // and nothing sent.
            request = nlohmann::json::parse(text);
        }
        else fail("unknown command " + command + "\n" + usage);
        print(client.call(request));
        return 0;
    } catch (const HostError& e) {
        // A cancelled request prints its message without the program's prefix.
        if (e.hostCode() == HostErrorCode::userCancelled) {
            std::fprintf(stderr, "%s\n", e.message().c_str());
            return 1;
        }
        std::fprintf(stderr, "moorwick-host: %s\n", e.message().c_str());
        // Busy has a status of its own, 16, so a calling script can tell it from the other broker
        // errors, which give 1.
        return e.hostCode() == HostErrorCode::busy ? 16 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "moorwick-host: %s\n", e.what());
        return 1;
    }
}
