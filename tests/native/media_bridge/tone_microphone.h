#pragma once

#include <gst/gst.h>

#include <QString>

#include "native/media_bridge/gst_runtime.h"
#include "tests/support/pulse_server.h"

namespace kelvo::test {

// A microphone for tests: a private sound server whose default source hears a 440 Hz tone (a
// 0.3 sine played into the null sink whose monitor is that source). The bridge opens only real
// microphones, so tests that send audio start one of these.
class ToneMicrophone {
public:
    ~ToneMicrophone() { stop(); }
    // False, with the reason, when the sound server or the tone did not come up.
    bool start(QString* why) {
        if (!PulseServer::available()) {
            *why = QStringLiteral("pulseaudio is not installed (scripts/setup installs it)");
            return false;
        }
        if (!server_.start()) {
            *why = server_.error();
            return false;
        }
        native::ensureGstreamer();
        GError* e = nullptr;
        tone_ = gst_parse_launch(
            "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 ! audioconvert "
            "! pulsesink name=dev",
            &e);
        if (e) {
            *why = QString::fromUtf8(e->message);
            g_error_free(e);
        }
        if (!tone_)
            return false;
        GstElement* dev = gst_bin_get_by_name(GST_BIN(tone_), "dev");
        g_object_set(dev, "device", PulseServer::kMic, nullptr);
        gst_object_unref(dev);
        if (gst_element_set_state(tone_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            *why = QStringLiteral("the tone did not start");
            return false;
        }
        return true;
    }
    void stop() {
        if (tone_) {
            gst_element_set_state(tone_, GST_STATE_NULL);
            gst_object_unref(tone_);
            tone_ = nullptr;
        }
        server_.stop();
    }

    PulseServer& server() { return server_; }

private:
    PulseServer server_;
    GstElement* tone_ = nullptr;
};

}  // namespace kelvo::test
