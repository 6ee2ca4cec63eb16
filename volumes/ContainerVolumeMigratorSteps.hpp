#pragma once
// The steps behind the data-volume migrator's face: the volume primitives
// and state they share (ContainerVolumeMigratorVolumes.hpp) and one class per
// operation, each owning its steps. The program outside this layer reaches
// none of it but through `ContainerVolumeMigrator`; the migrator's own
// sources and the tests that drive one step alone include this.
#include "volumes/ContainerVolumeMigratorVolumes.hpp"
#include "volumes/ContainerVolumeMigratorMigrationSteps.hpp"
#include "volumes/ContainerVolumeMigratorRestoreSteps.hpp"
#include "volumes/ContainerVolumeMigratorVerifiedResumeSteps.hpp"
#include "volumes/ContainerVolumeMigratorPreparationSteps.hpp"
#include "volumes/ContainerVolumeMigratorRetainedCleanupSteps.hpp"
#include "volumes/ContainerVolumeMigratorRecoverySteps.hpp"
#include "volumes/ContainerVolumeMigratorRollbackSteps.hpp"
#include "volumes/ContainerVolumeMigratorRemountSteps.hpp"
