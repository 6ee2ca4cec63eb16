add_dependencies(${target} moorwick-host moorwick-sample-app)
# The maintenance test resumes transfers, whose writer checks run the world's process lister.
if(target STREQUAL "tasks_data_transfer_maintenance_test")
    add_dependencies(${target} standin-ps)
endif()
