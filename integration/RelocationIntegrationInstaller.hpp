#pragma once
// Gives the relocation services the program's system integration: the
// current user's Dock service and Homebrew cask routing. Called once at start.
namespace moorwick {

void installRelocationIntegration();

}  // namespace moorwick
