# The privileged tests start this executable again as root through the
# world's prompt, run the sample application, and reset through the
# privacy tool's stand-in. Some start the built program itself as root, as
# the application does.
add_dependencies(${test_executable} moorwick-host moorwick-sample-app standin-osascript standin-tccutil standin-lsregister Moorwick)
target_compile_definitions(${test_executable} PRIVATE MOORWICK_PROGRAM="$<TARGET_FILE:Moorwick>")
