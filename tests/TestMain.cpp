// The main of every test executable: GoogleTest's own, except that a run in
// which a case skipped (a facility the world lacks) or no case ran at all (an
// executable holding only a disabled benchmark) exits with the skip code, so
// that CTest reports it as skipped instead of passed. A failure always wins.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (result != 0) return result;
    const auto* unit = ::testing::UnitTest::GetInstance();
    constexpr int skipped = 77;  // SKIP_RETURN_CODE in tests/CMakeLists.txt
    if (unit->skipped_test_count() > 0 || unit->test_to_run_count() == 0) return skipped;
    return 0;
}
