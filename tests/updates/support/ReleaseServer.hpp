/*
 * Runs a Python HTTP server as a child process and gives a test its address, its answers and the
 * requests it got. The two sides share files in one temporary directory: the constructor writes
 * the routes file before spawning the child, then blocks until the child prints its port. Later
 * route changes rewrite that file, and the requests are read back from the child's log. The
 * destructor kills the child and reaps it.
 */
#pragma once
// A local release server for the self-update tests (release_server.py): plain
// http, or https with a certificate for 127.0.0.1 made when the server starts.
#include "tests/support/TempDir.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace moorwick::test {

class ReleaseServer {
public:
    explicit ReleaseServer(bool secure = true) : secure_(secure) {
        setRoutes(nlohmann::json::object());
        std::vector<std::string> args{"/usr/bin/python3", MOORWICK_RELEASE_SERVER, dir_ / "routes.json",
                                      dir_ / "requests.log"};
        if (secure_) {
            // The IP goes into subjectAltName because TLS clients match an address there, not
            // against the CN.
            const std::string command =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir_ / "key.pem") + "' -out '" +
                (dir_ / "cert.pem") + "' 2>/dev/null";
            if (shell(command) != 0) throw std::runtime_error("cannot make the server certificate");
            args.push_back(dir_ / "cert.pem");
            args.push_back(dir_ / "key.pem");
        }
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe, which is how its port reaches the
        // constructor.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        // These pointers reach into the strings of args, so args must not change from here until
        // the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the release server");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's write end is closed by now, so a child that dies early ends the loop with
        // an empty line instead of blocking it. A first line of "50123" makes root() end in
        // ":50123".
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.empty()) throw std::runtime_error("the release server did not start");
        port_ = std::stoi(line);
    }
    ~ReleaseServer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string root() const {
        return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::string url(const std::string& path) const { return root() + path; }
    std::string certificates() const { return secure_ ? readFile(dir_ / "cert.pem") : std::string(); }
    std::string scratch(const std::string& name) const { return dir_ / name; }

    void setRoutes(const nlohmann::json& routes) {
        routes_ = routes;
        const std::string tmp = dir_ / "routes.json.tmp";
        writeFile(tmp, routes.dump());
        // A rename within one directory replaces the file in one step, so a reader finds the old
        // routes or the new ones, never half of them.
        std::rename(tmp.c_str(), (dir_ / "routes.json").c_str());
    }
    // Replaces the answer for this path and keeps those for other paths, whereas setRoutes drops
    // whatever it is not given.
    void route(const std::string& path, const nlohmann::json& answer) {
        routes_[path] = answer;
        setRoutes(routes_);
    }
    // Parses the whole log again on each call, one JSON value per line in file order; a log that
    // does not exist yet gives an empty list.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> list;
        std::ifstream in(dir_ / "requests.log");
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) list.push_back(nlohmann::json::parse(line));
        return list;
    }

private:
    TempDir dir_;
    bool secure_;
    nlohmann::json routes_ = nlohmann::json::object();
    pid_t pid_ = 0;
    int port_ = 0;
};

}  // namespace moorwick::test
