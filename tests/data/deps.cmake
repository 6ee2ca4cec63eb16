# The writer detection runs the world's open-files and process listers.
if(target STREQUAL "data_safety_writer_detection_test")
    add_dependencies(${test_executable} standin-ps)
endif()
# The data-folder mover's transfers and its retained-copy cleanup inspect
# writers with the same process lister.
if(target MATCHES "^data_links_data_dir_mover_(transfer|cleanup|completion|unbind|adopt|normalize|power_cut|resume|predecessor|remembered_digest|unholding_drive)_test$")
    add_dependencies(${test_executable} standin-ps)
endif()
# The retained-copy cleanup hands a copy that belongs to root to the program's
# administrator mode: this executable, started again as root through the
# world's prompt.
if(target STREQUAL "data_links_data_dir_mover_cleanup_test")
    add_dependencies(${test_executable} moorwick-host standin-osascript)
    list(APPEND extra_deps moorwick_privileged)
endif()
# The scan over the sample Library has the world's tool lay it out first.
if(target STREQUAL "data_discovery_sample_library_scan_test")
    add_dependencies(${test_executable} moorwick-host moorwick-sample-app standin-codesign)
    list(APPEND extra_deps moorwick_host)
    target_compile_definitions(${test_executable} PRIVATE MOORWICK_HOST_EXECUTABLE="$<TARGET_FILE:moorwick-host>")
endif()
