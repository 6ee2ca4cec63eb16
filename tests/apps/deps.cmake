# Scan tests attach external disks through the world's host tool.
add_dependencies(${target} moorwick-host)
# The populated world's scan reads the sample definitions' names.
if(target STREQUAL "apps_scanner_populated_world_test")
    add_dependencies(${target} moorwick-sample-app)
endif()
