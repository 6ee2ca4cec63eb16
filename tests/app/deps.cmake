# The tests run the built program itself.
add_dependencies(${target} Moorwick moorwick-host)
target_compile_definitions(${target} PRIVATE MOORWICK_PROGRAM="$<TARGET_FILE:Moorwick>")
