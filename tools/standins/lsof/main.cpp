// /usr/sbin/lsof: the system's open-files lister at the place the program
// runs it. It runs the host's lister with the same arguments and passes its
// output on; of its warnings it drops only those about file systems of the
// host that the world cannot look into ("can't stat() <type> file system
// <path>" with its "Output information may be incomplete." line), which a
// Mac does not print for its own volumes. Every other warning, permission
// refusals included, reaches the caller unchanged.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* hostLister = "/usr/bin/lsof";

bool isForeignFileSystemWarning(const std::string& line) {
    return line.find("WARNING: can't stat() ") != std::string::npos && line.find(" file system ") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    int err[2];
    if (::pipe(err) != 0) return 1;
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        std::vector<char*> args{const_cast<char*>(hostLister)};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(hostLister, args.data());
        std::fprintf(stderr, "lsof: cannot run %s: %s\n", hostLister, std::strerror(errno));
        _exit(127);
    }
    ::close(err[1]);
    FILE* in = ::fdopen(err[0], "r");
    char* line = nullptr;
    size_t capacity = 0;
    bool droppingContinuation = false;
    while (::getline(&line, &capacity, in) > 0) {
        std::string text(line);
        if (isForeignFileSystemWarning(text)) {
            droppingContinuation = true;
            continue;
        }
        if (droppingContinuation && !text.empty() && (text[0] == ' ' || text[0] == '\t')) continue;
        droppingContinuation = false;
        std::fputs(text.c_str(), stderr);
    }
    std::free(line);
    std::fclose(in);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
