#pragma once
// Running the world's moorwick-host from a test inside the world, as the
// user would: with a minimal environment, its answer as JSON where it has one.
#include "tools/host/world/Subprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace moorwick::host {

struct ToolResult {
    int status;
    std::string out;
    std::string err;
};

inline ToolResult tool(std::vector<std::string> args, const std::string& input = {}) {
    const char* path = std::getenv("MOORWICK_HOST");
    args.insert(args.begin(), path ? path : MOORWICK_HOST_EXECUTABLE);
    SubprocessOptions options;
    options.standardInput = input;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "MOORWICK_SANDBOX=1"};
    // The test is the world's bench; the tool it runs acts for it.
    if (const char* bench = std::getenv("MOORWICK_BENCH_FD")) options.environment->push_back(std::string("MOORWICK_BENCH_FD=") + bench);
    SubprocessResult r = runSubprocess(args, options);
    return {r.status, r.stdoutText, r.stderrText};
}

inline nlohmann::json toolJson(std::vector<std::string> args, const std::string& input = {}) {
    ToolResult r = tool(args, input);
    EXPECT_EQ(r.status, 0) << "moorwick-host " << args.front() << " failed: " << r.err;
    return r.out.empty() ? nlohmann::json() : nlohmann::json::parse(r.out);
}

}  // namespace moorwick::host
