// Stand-in for the LaunchServices register tool, for the two command lines
// the program runs with it:
//
//   lsregister -f PATH        register one bundle again
//   lsregister -f -R PATH     register everything below PATH again
//
// It records what it was asked (one JSON object per line in
// /private/tmp/lsregister-requests.jsonl, with the caller's user id), enters
// the path in the world's application registry, and answers with the tool's
// exit statuses. With
// MOORWICK_STANDIN_HANG naming "lsregister" it never answers, as a hung
// registry would, so that callers' time limits can be seen at work.
#include "tools/standins/launchservices/LaunchServicesRegistry.hpp"
#include "tools/standins/requestlog/RequestLog.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* recordPath = "/private/tmp/lsregister-requests.jsonl";

void record(const std::vector<std::string>& arguments, int status) {
    moorwick::standin::recordRequest(recordPath, arguments, status);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const char* hang = std::getenv("MOORWICK_STANDIN_HANG"); hang && std::strstr(hang, "lsregister")) {
        record(arguments, -1);
        for (;;) ::pause();
    }
    const bool shape = (arguments.size() == 2 && arguments[0] == "-f") ||
                       (arguments.size() == 3 && arguments[0] == "-f" && arguments[1] == "-R");
    if (!shape) {
        std::fprintf(stderr, "lsregister: unsupported arguments (this sandbox knows -f [-R] PATH)\n");
        record(arguments, 2);
        return 2;
    }
    const std::string& path = arguments.back();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "lsregister: %s: No such file or directory\n", path.c_str());
        record(arguments, 1);
        return 1;
    }
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        moorwick::standin::registerBundlePath(resolved, arguments.size() == 3);
        std::free(resolved);
    }
    record(arguments, 0);
    return 0;
}
