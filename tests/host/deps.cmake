# The host tests drive the moorwick-host tool itself.
add_dependencies(${target} moorwick-host moorwick-sample-app)
target_compile_definitions(${target} PRIVATE
    MOORWICK_HOST_EXECUTABLE="$<TARGET_FILE:moorwick-host>"
    MOORWICK_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
    MOORWICK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
