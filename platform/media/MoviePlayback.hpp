#pragma once
// Whether this machine can play a film at all, asked before a player is
// made. A Mac always can. On Linux the media framework is assembled from
// plugins, and a player made while one it needs is missing or fails to load
// does not fail cleanly: it crashes the program. A film the framework can
// open but not decode is not caught here; the player reports that itself.
#include <optional>
#include <string>

namespace moorwick::movie_playback {

// Nothing when films can be played; otherwise why not, in the framework's
// own terms (for the log). Asked once per process: the answer is kept.
std::optional<std::string> unavailableReason();

}  // namespace moorwick::movie_playback
