#pragma once
// A stand-in's record of what it was asked: one JSON line per call (the
// caller's uid, the arguments, the exit status) appended to a log that tests
// read back.
#include <string>
#include <vector>

namespace moorwick::standin {

void recordRequest(const char* logPath, const std::vector<std::string>& arguments, int status);

}  // namespace moorwick::standin
