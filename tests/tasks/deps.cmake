add_dependencies(${test_executable} moorwick-host moorwick-sample-app)
# The maintenance test resumes transfers and the pending items' test removes an old copy:
# their writer checks run the world's process lister.
if(target STREQUAL "tasks_data_transfer_maintenance_test" OR target STREQUAL "tasks_pending_items_test")
    add_dependencies(${test_executable} standin-ps)
endif()
# The data stage's recovery test runs volume operations on the world's disks.
if(target STREQUAL "tasks_data_stage_recovery_test")
    add_dependencies(${test_executable} standin-diskutil standin-mount standin-ps)
endif()
# A WeChat account split onto volumes of the world's disks and back, killed
# at each step of its members' migrations and restores: the migration's and
# the restore's kills each run in a world of their own.
if(target STREQUAL "tasks_wechat_account_volumes_test")
    add_dependencies(${test_executable} standin-diskutil standin-mount standin-ps)
    foreach(operation IN ITEMS migrate restore)
        list(APPEND split_cases "kill_during_${operation}"
             "AtEachJournaledStep/WeChatAccountKilled.*/${operation}_*")
    endforeach()
endif()
# A person's retry of an old copy that holds root's folder asks the world's
# prompt to start this executable again as root, in the program's
# administrator mode; the removal checks writers with the process lister, and
# the volume's kept original lies beside a volume of the world's disks.
if(target STREQUAL "tasks_data_cleanup_retry_test")
    add_dependencies(${test_executable} standin-osascript standin-ps standin-diskutil standin-mount)
    list(APPEND extra_deps moorwick_privileged)
endif()
# A custom folder pair killed as its copy's root appears, by link and on a
# volume of the world's disks.
if(target STREQUAL "tasks_custom_pair_interruption_test")
    add_dependencies(${test_executable} standin-diskutil standin-mount standin-ps)
endif()
# The data screen's jobs without the screen: links on a drive of the world,
# volumes made on it, and the writer checks of the movers.
if(target STREQUAL "tasks_data_folder_jobs_test")
    add_dependencies(${test_executable} standin-diskutil standin-mount standin-ps)
endif()
