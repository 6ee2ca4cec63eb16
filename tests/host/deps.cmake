# The host tests drive the moorwick-host tool itself.
add_dependencies(${test_executable} moorwick-host moorwick-sample-app)
target_compile_definitions(${test_executable} PRIVATE
    MOORWICK_HOST_EXECUTABLE="$<TARGET_FILE:moorwick-host>"
    MOORWICK_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
    MOORWICK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The disk image test drives the disk image tools of the world.
if(target STREQUAL "host_disk_images_test")
    add_dependencies(${test_executable} standin-hdiutil standin-diskutil)
endif()
# The lifecycle test runs the confinement test's cases in worlds of its own,
# with the build bound at other places of the machine.
if(target STREQUAL "host_outside_world_lifecycle_test")
    if(test_alone_host/world_root_confinement_test.cpp)
        add_dependencies(${test_executable} host_world_root_confinement_test)
    else()
        add_dependencies(${test_executable} ${test_executable_host/world_root_confinement_test.cpp})
    endif()
endif()
