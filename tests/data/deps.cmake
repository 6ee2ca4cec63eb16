# The writer detection runs the world's open-files and process listers.
if(target STREQUAL "data_safety_writer_detection_test")
    add_dependencies(${target} standin-ps)
endif()
# The data-folder mover's transfers and its retained-copy cleanup inspect
# writers with the same process lister.
if(target MATCHES "^data_links_data_dir_mover_(transfer|cleanup|completion|unbind|adopt|normalize|power_cut|resume)_test$")
    add_dependencies(${target} standin-ps)
endif()
