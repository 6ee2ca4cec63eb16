# The tests run the built program itself.
add_dependencies(${test_executable} Moorwick moorwick-host)
target_compile_definitions(${test_executable} PRIVATE MOORWICK_PROGRAM="$<TARGET_FILE:Moorwick>")
# The window's start is driven with real clicks.
if(target MATCHES "^app_(welcome_|window_languages)")
    list(APPEND extra_deps Qt6::Test)
endif()
