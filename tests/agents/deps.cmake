# The agent's tests run the built program in its --mount-agent role under the
# world's launchd, over the disks and stand-ins the world lays over its /.
add_dependencies(${test_executable} Moorwick moorwick-host standin-launchctl standin-diskutil standin-mount standin-hdiutil)
target_compile_definitions(${test_executable} PRIVATE MOORWICK_PROGRAM="$<TARGET_FILE:Moorwick>")
