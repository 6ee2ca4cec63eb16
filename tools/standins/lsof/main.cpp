// /usr/sbin/lsof: the system's open-files lister at the place the program
// runs it. It runs the host's lister with the same arguments and passes its
// output on as the Mac's lister words it: a file mapped into a process's
// memory is listed with the descriptor "txt" (the host says "mem"), whatever
// the mapping's protection, never with a read or write mode. Every warning,
// those about a file system it cannot stat included, reaches the caller on
// standard error unchanged, as on a Mac.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* hostLister = "/usr/bin/lsof";

bool fieldOutput(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('F') != std::string::npos) return true;
    }
    return false;
}

// In field output a descriptor is a line of its own ("fmem"); in the table
// it is the fourth column, which keeps its width.
std::string macDescriptor(std::string line, bool fields) {
    if (fields) return line == "fmem\n" || line == "fmem" ? "ftxt" + line.substr(4) : line;
    size_t pos = 0;
    for (int column = 0; column < 4; ++column) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos) return line;
        const size_t end = line.find_first_of(" \n", pos);
        if (column == 3) {
            if (end != std::string::npos && line.compare(pos, end - pos, "mem") == 0) line.replace(pos, 3, "txt");
            return line;
        }
        if (end == std::string::npos) return line;
        pos = end;
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    int out[2];
    if (::pipe(out) != 0) return 1;
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> args{const_cast<char*>(hostLister)};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(hostLister, args.data());
        std::fprintf(stderr, "lsof: cannot run %s: %s\n", hostLister, std::strerror(errno));
        _exit(127);
    }
    ::close(out[1]);
    const bool fields = fieldOutput(argc, argv);
    FILE* in = ::fdopen(out[0], "r");
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&line, &capacity, in)) > 0) {
        const std::string text = macDescriptor(std::string(line, static_cast<size_t>(length)), fields);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::free(line);
    std::fclose(in);
    std::fflush(stdout);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
