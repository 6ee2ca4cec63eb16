#pragma once
// The stub launcher's lines in the platform's unified log: subsystem
// "com.quorlen.Moorwick.StubLauncher", category "launch". Scalars are public.
#include "platform/log/UnifiedLog.hpp"

#include <string>
#include <vector>

namespace moorwick::stub_log {

inline constexpr const char* subsystem = "com.quorlen.Moorwick.StubLauncher";
inline constexpr const char* category = "launch";

void info(UnifiedLogSink& log, const char* format, std::vector<std::string> fields = {});
void error(UnifiedLogSink& log, const char* format, std::vector<std::string> fields = {});

}  // namespace moorwick::stub_log
