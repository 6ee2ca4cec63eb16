#include "platform/media/MoviePlayback.hpp"

#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace moorwick::movie_playback {

namespace {

// What the window's media backend builds the moment a player is made, before
// any film is opened: its pipeline, the video and audio branches and the
// decoder front. Without any one of these the backend links a missing element
// and crashes; a demuxer or decoder for one film is looked for only when that
// film plays, and its absence is an error the player reports.
const char* const elementsOfAPlayer[] = {
    "pipeline",     "bin",          "input-selector", "queue",         "identity",  "fakesink",
    "videoconvert", "audioconvert", "audioresample",  "volume",        "typefind",  "decodebin",
    "uridecodebin", "filesrc",      "autoaudiosink",
};

std::optional<std::string> askTheMediaFramework() {
    // The backend is the framework's only where nothing else was chosen.
    if (const char* chosen = std::getenv("QT_MEDIA_BACKEND"); chosen && *chosen && std::strcmp(chosen, "gstreamer") != 0)
        return std::nullopt;
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::string why = "the media framework did not start";
        if (error) {
            why += std::string(": ") + error->message;
            g_error_free(error);
        }
        return why;
    }
    std::string missing;
    for (const char* name : elementsOfAPlayer) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (factory) {
            // A factory whose plugin cannot be loaded is as good as missing.
            GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
            gst_object_unref(factory);
            if (loaded) {
                gst_object_unref(loaded);
                continue;
            }
        }
        missing += missing.empty() ? "" : ", ";
        missing += name;
    }
    if (missing.empty()) return std::nullopt;
    return "the media framework lacks " + missing;
}

}  // namespace

std::optional<std::string> unavailableReason() {
    static std::once_flag once;
    static std::optional<std::string> answer;
    std::call_once(once, [] { answer = askTheMediaFramework(); });
    return answer;
}

}  // namespace moorwick::movie_playback
