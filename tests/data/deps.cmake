# The writer detection runs the world's open-files and process listers.
if(target STREQUAL "data_safety_writer_detection_test")
    add_dependencies(${target} standin-ps)
endif()
