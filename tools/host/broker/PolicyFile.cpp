#include "tools/host/broker/PolicyFile.hpp"

#include "tools/host/client/HostError.hpp"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::host::policy_file {

std::optional<std::string> read(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return std::nullopt;
    return word;
}

void write(const std::string& path, const std::string& word, const std::string& what) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << word << "\n";
        if (!out) throw systemFailure("cannot write the " + what, errno);
    }
    ::chmod(temporary.c_str(), 0644);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw systemFailure("cannot write the " + what, errno);
}

}  // namespace moorwick::host::policy_file
