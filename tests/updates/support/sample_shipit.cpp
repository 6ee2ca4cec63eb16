// The ShipIt of the sample application, for the takeover's tests. Copied
// into an application as Contents/Frameworks/Squirrel.framework/Resources/ShipIt
// it runs under that name, as the updater's process does.
//
//   ShipIt stage <caches> <identifier> <target> <download> [launch]
//       the application's side: stages the download and writes the request
//   ShipIt install <state file>
//       the installer: one attempt at the request, logged as ShipIt logs it;
//       with MOORWICK_SHIPIT_LINGER=<seconds> it stays that long afterwards
#include "tests/updates/support/ShipItUpdater.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace moorwick;

namespace {

// The value of one key of the request (the file is small, flat JSON).
std::string field(const std::string& json, const std::string& key) {
    const std::string quoted = "\"" + key + "\":\"";
    size_t at = json.find(quoted);
    if (at == std::string::npos) return {};
    at += quoted.size();
    return json.substr(at, json.find('"', at) - at);
}

std::string pathOf(const std::string& url) {
    auto path = file_url_text::toPath(url);
    return path ? *path : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stage" && argc >= 6) {
        auto staged = test::shipit_updater::stage(argv[2], argv[3], argv[4], argv[5], argc > 6 && std::string(argv[6]) == "launch");
        std::printf("%s\n", staged.state.c_str());
        return 0;
    }
    if (mode == "install" && argc >= 3) {
        const std::string state = argv[2];
        const std::string request = test::shipit_updater::readAll(state);
        int error = test::shipit_updater::install(state, pathOf(field(request, "updateBundleURL")),
                                                  pathOf(field(request, "targetBundleURL")),
                                                  field(request, "bundleIdentifier"));
        if (const char* linger = std::getenv("MOORWICK_SHIPIT_LINGER"))
            std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(linger)));
        return error == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: ShipIt stage <caches> <identifier> <target> <download> [launch] | install <state>\n");
    return 64;
}
