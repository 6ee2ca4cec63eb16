# The Dock's restart is seen through the world's Dock stand-in.
add_dependencies(${test_executable} moorwick-host standin-dock)
# The window in the world scripts/run starts: the test runs the script on
# this build as it is, so the program and the world's tools come first.
if(target STREQUAL "integration_outside_run_world_window_test")
    target_link_libraries(${test_executable} PRIVATE moorwick_host)
    add_dependencies(${test_executable} Moorwick moorwick-sample-app)
    target_compile_definitions(${test_executable} PRIVATE
        MOORWICK_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
        MOORWICK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
