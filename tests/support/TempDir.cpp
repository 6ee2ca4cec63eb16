#include "tests/support/TempDir.hpp"

#include "platform/system/UserPaths.hpp"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>

namespace moorwick::test {

TempDir::TempDir() {
    std::string pattern = user_paths::temporary() + "/moorwick-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // The temporary folder of a Mac lies behind the link /var: tests compare
    // paths the program resolves with this one, so it is resolved once here.
    char resolved[PATH_MAX];
    path_ = ::realpath(pattern.c_str(), resolved) ? std::string(resolved) : pattern;
}

TempDir::~TempDir() {
    // Tests may leave read-only folders and immutable-free trees; make them writable first.
    shell("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'");
}

void writeFile(const std::string& path, const std::string& bytes, unsigned mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << bytes;
    out.close();
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace moorwick::test
