add_dependencies(${target} moorwick-host moorwick-sample-app)
# The maintenance test resumes transfers, whose writer checks run the world's process lister.
if(target STREQUAL "tasks_data_transfer_maintenance_test")
    add_dependencies(${target} standin-ps)
endif()
# The data stage's recovery test runs volume operations on the world's disks.
if(target STREQUAL "tasks_data_stage_recovery_test")
    add_dependencies(${target} standin-diskutil standin-mount standin-ps)
endif()
