// The main of every test executable: GoogleTest's own, except that a run in
// which a case skipped (a facility the world lacks) or no case ran at all (an
// executable holding only a disabled benchmark) exits with the skip code, so
// that CTest reports it as skipped instead of passed. A failure always wins.
//
// An executable that holds the tests of several files (tests/CMakeLists.txt)
// is run for one of them at a time: --moorwick_test_file=PATH keeps the cases
// defined in that file, within whatever --gtest_filter also asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string fileOption = "--moorwick_test_file=";

// GoogleTest's wildcard: '*' any run of characters, '?' any one.
bool matchesPattern(const char* pattern, const char* name) {
    for (;; ++pattern, ++name) {
        if (*pattern == '*') {
            for (const char* rest = name;; ++rest) {
                if (matchesPattern(pattern + 1, rest)) return true;
                if (!*rest) return false;
            }
        }
        if (!*pattern) return !*name;
        if (!*name || (*pattern != '?' && *pattern != *name)) return false;
    }
}

bool matchesAny(const std::string& patterns, const std::string& name) {
    size_t start = 0;
    for (;;) {
        const size_t end = patterns.find(':', start);
        const std::string one = patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!one.empty() && matchesPattern(one.c_str(), name.c_str())) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// Whether a case's full name passes a filter of the form POSITIVE[-NEGATIVE].
bool passesFilter(const std::string& filter, const std::string& name) {
    const size_t dash = filter.find('-');
    const std::string positive = dash == std::string::npos ? filter : filter.substr(0, dash);
    const std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
    if (!(positive.empty() ? true : matchesAny(positive, name))) return false;
    return negative.empty() || !matchesAny(negative, name);
}

void keepOnlyCasesOf(const std::string& file) {
    const std::string filter = GTEST_FLAG_GET(filter);
    std::string kept;
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); ++j) {
            const auto* info = suite->GetTestInfo(j);
            const std::string name = std::string(info->test_suite_name()) + "." + info->name();
            if (info->file() != file || !passesFilter(filter, name)) continue;
            if (!kept.empty()) kept += ':';
            kept += name;
        }
    }
    // No case of the file passes: a filter that keeps none.
    GTEST_FLAG_SET(filter, kept.empty() ? std::string("-*") : kept);
}

}  // namespace

int main(int argc, char** argv) {
    std::string onlyFile;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(fileOption, 0) == 0) onlyFile = argument.substr(fileOption.size());
        else arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    ::testing::InitGoogleTest(&count, arguments.data());
    if (!onlyFile.empty()) keepOnlyCasesOf(onlyFile);
    int result = RUN_ALL_TESTS();
    if (result != 0) return result;
    const auto* unit = ::testing::UnitTest::GetInstance();
    constexpr int skipped = 77;  // SKIP_RETURN_CODE in tests/CMakeLists.txt
    if (unit->skipped_test_count() > 0 || unit->test_to_run_count() == 0) return skipped;
    return 0;
}
