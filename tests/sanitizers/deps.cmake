# The rules test races on threads GLib and Qt start, under the project's rules.
target_link_libraries(${target} PRIVATE Qt6::Core PkgConfig::GIO)
target_compile_definitions(${target} PRIVATE MOORWICK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
