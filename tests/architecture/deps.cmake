# The include-graph test reads the source tree and the module graph that the
# configuration recorded.
target_compile_definitions(${test_executable} PRIVATE
    MOORWICK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MOORWICK_MODULE_GRAPH="${CMAKE_BINARY_DIR}/module-graph.txt")
