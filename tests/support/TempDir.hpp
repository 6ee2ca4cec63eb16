#pragma once
#include <string>

namespace moorwick::test {

// A fresh folder under the temporary folder, removed with everything in it
// when the value goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string readFile(const std::string& path);
// Runs `command` through /bin/sh and returns its exit status.
int shell(const std::string& command);

}  // namespace moorwick::test
