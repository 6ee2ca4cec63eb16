# The rules test races on threads GLib and Qt start, under the project's rules.
target_link_libraries(${test_executable} PRIVATE Qt6::Core PkgConfig::GIO)
target_compile_definitions(${test_executable} PRIVATE MOORWICK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
