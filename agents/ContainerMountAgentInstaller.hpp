#pragma once
// The disk maintenance agent: the per-user launch agent that runs the program
// with --mount-agent at login and whenever /Volumes changes. The launchctl
// tools and the checks of where the program runs from, which the update
// guardian's installer shares, are core's ContainerMountAgentInstaller.
#include "core/agents/ContainerMountAgentInstaller.hpp"
