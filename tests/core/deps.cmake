# The end-to-end disk test drives the stand-ins the world lays over its /.
if(target STREQUAL "core_volumes_disk_standins_e2e_test")
    add_dependencies(${test_executable} standin-diskutil standin-mount standin-osascript standin-plutil moorwick-host)
endif()
