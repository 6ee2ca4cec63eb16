# A volume restore killed at each of its journaled steps, then the drive's
# power cut: each step migrates, restores and cuts power in a world of its
# own, and together they do not fit in one test's time limit.
if(target STREQUAL "volumes_container_volume_restore_test")
    foreach(step IN ITEMS begun sourceRecorded copying copyPrepared root_created destinationClaimed copied verified switching
                          unmounted placeCleared moved finalized)
        list(APPEND split_cases "kill_at_${step}" "AKillAtEachJournaledStep/VolumeRestoreKilled.*/${step}")
    endforeach()
endif()
# The library image and ejection tests run the built program's helper roles
# and the disk image tools and script runner the world lays over its /.
if(target MATCHES "^volumes_library-image_|^volumes_ejection_")
    add_dependencies(${target} Moorwick moorwick-host standin-hdiutil standin-diskutil standin-osascript)
    target_compile_definitions(${target} PRIVATE MOORWICK_PROGRAM="$<TARGET_FILE:Moorwick>")
endif()
