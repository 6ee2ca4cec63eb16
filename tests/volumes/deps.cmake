# A volume restore killed at each of its journaled steps, then the drive's
# power cut: each step migrates, restores and cuts power in a world of its
# own, and together they do not fit in one test's time limit.
if(target STREQUAL "volumes_container_volume_recovery_test")
    foreach(step IN ITEMS begun recoveryMountMade sourceRecorded copying copyPrepared root_created destinationClaimed
                          copied sourceUnmounted sourceReadOnly verified switching unmounted placeCleared moved finalized)
        list(APPEND split_cases "restore_killed_at_${step}" "AKillAtEachJournaledStep/VolumeRestoreKilled.*/${step}")
    endforeach()
endif()
if(target STREQUAL "volumes_container_volume_restore_test")
    list(APPEND split_cases "changed_before_the_switch"
         "VolumeRestore.AChangeOfTheVolumeBeforeTheSwitchEndsTheRestoreWithTheChangeInUse")
endif()
# A verified migration's resume killed at each of its steps after each kill
# of the forward migration: each pair in a world of its own.
if(target STREQUAL "volumes_container_volume_verified_migration_resume_test")
    foreach(pair IN ITEMS switching_then_stagingMounted verified_then_switching verified_then_stagingUnmounted
                          movedAside_then_stagingUnmounted verified_then_movedAside verified_then_backupRecorded
                          verified_then_activating verified_then_mountedAtEntry verified_then_committed
                          activating_then_activating activating_then_mountedAtEntry mounted_then_entryConfirmed)
        list(APPEND split_cases "${pair}" "AKillAtEachStepOfAMigrationResume/MigrationResumeKilled.*/${pair}")
    endforeach()
endif()
# The same for a verified restore's resume; its finish from every state a
# kill of the forward restore leaves runs apart too.
if(target STREQUAL "volumes_container_volume_verified_restore_resume_test")
    foreach(pair IN ITEMS verified_then_recoveryMounted verified_then_sourceUnmounted verified_then_sourceReadOnly
                          verified_then_switching verified_then_unmounted
                          verified_then_placeCleared verified_then_moved verified_then_finalized moved_then_switching)
        list(APPEND split_cases "${pair}" "AKillAtEachStepOfARestoreResume/RestoreResumeKilled.*/${pair}")
    endforeach()
    list(APPEND split_cases "from_wherever_it_stopped" "VerifiedResume.ARestoreIsFinishedFromWhereverItsSwitchStopped")
endif()
# Tests whose every step migrates, kills and cuts power take minutes each on
# a loaded machine: each runs on its own, within a run's time limit.
if(target STREQUAL "volumes_container_volume_retained_cleanup_kill_test")
    foreach(step IN ITEMS automaticMountDetached volumeMounted volumeRequested volumeDeletionBegun volumeUnmounted
                          commandRun volumeDeleted recordClosed)
        list(APPEND split_cases "volume_removal_killed_at_${step}" "AKillAtEachStepOfTheVolumeRemoval/VolumeRemovalKilled.*/${step}")
    endforeach()
endif()
if(target STREQUAL "volumes_container_volume_rollback_test")
    foreach(case IN ITEMS switching_whole switching_remounted switching_marked switching_remounted_power_cut
                          switching_marked_power_cut copyPrepared_whole verified_whole unmounted_whole unmounted_marked
                          unmounted_whole_foreign_file)
        list(APPEND split_cases "restore_${case}" "AnUnfinishedRestore/RestoreRolledBack.*/${case}")
    endforeach()
endif()
if(target STREQUAL "volumes_container_volume_cleanup_completion_test")
    list(APPEND split_cases "killed_removal" "VolumeCleanup.AKillDuringEitherRemovalThenAPowerCutIsFinishedByTheNextRun")
endif()
# The library image and ejection tests run the built program's helper roles
# and the disk image tools and script runner the world lays over its /.
if(target MATCHES "^volumes_library-image_|^volumes_ejection_")
    add_dependencies(${test_executable} Moorwick moorwick-host standin-hdiutil standin-diskutil standin-osascript)
    target_compile_definitions(${test_executable} PRIVATE MOORWICK_PROGRAM="$<TARGET_FILE:Moorwick>")
endif()
