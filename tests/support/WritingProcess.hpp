#pragma once
// A real process holding a file open for writing until it is ended: what the
// writer checks of a transfer must find, whatever it writes.
#include "tests/support/Eventually.hpp"

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::test {

struct WritingProcess {
    pid_t pid = -1;
    explicit WritingProcess(const std::string& file) {
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", ("exec 3>>'" + file + "'; exec sleep 60").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    WritingProcess(const WritingProcess&) = delete;
    WritingProcess& operator=(const WritingProcess&) = delete;
    // Whether it holds `file` open by now.
    bool holds(const std::string& file) const {
        return eventually([&] {
            std::error_code ec;
            for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
                if (std::filesystem::read_symlink(fd.path(), ec).string() == file) return true;
            return false;
        });
    }
    ~WritingProcess() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace moorwick::test
