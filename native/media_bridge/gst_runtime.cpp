/*
 * Initialises GStreamer once per process and holds helpers to build, start and check its elements.
 * A pipeline goes from parsePipeline to startPipeline, and error carries the reason when either
 * fails. Neither of them initialises GStreamer, so ensureGstreamer has to have run before.
 */
#include "native/media_bridge/gst_runtime.h"

#include <gst/gst.h>

#include <QThreadPool>
#include <atomic>
#include <mutex>

namespace kelvo::native {

void ensureGstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

GstElement* parsePipeline(const QString& description, QString* error) {
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &parseError);
    // gst_parse_launch can return a pipeline and an error together; that counts as a failure here,
    // and the partial pipeline is released.
    if (pipeline && !parseError)
        return pipeline;
    *error = QString::fromUtf8(parseError ? parseError->message : "unknown");
    if (parseError)
        g_error_free(parseError);
    if (pipeline)
        gst_object_unref(pipeline);
    return nullptr;
}

// On failure this gives up the caller's reference, so the pipeline must not be touched after
// false. True can also mean that the state change is still going on.
bool startPipeline(GstElement* pipeline, QString* error) {
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
        return true;
    error->clear();
    // The error is read before the pipeline goes to NULL, since by default that step flushes its
    // bus.
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        if (e) {
            *error = QString::fromUtf8(e->message);
            g_error_free(e);
        }
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return false;
}

void prewarmDtlsCertificate() {
    ensureGstreamer();
    static std::atomic_bool started{false};
    if (started.exchange(true))
        return;
    QThreadPool::globalInstance()->start([] {
        // Creating one DTLS element makes the shared certificate; the element itself is dropped.
        if (GstElement* dec = gst_element_factory_make("dtlsdec", nullptr)) {
            // A new element starts with a floating reference; sinking it makes the unref below
            // drop an owned one.
            gst_object_ref_sink(dec);
            gst_object_unref(dec);
        }
    });
}

bool webrtcElementsAvailable(QString* missing) {
    ensureGstreamer();
    for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlsdec", "sctpenc"}) {
        GstElementFactory* f = gst_element_factory_find(name);
        if (!f) {
            if (missing)
                *missing = QString::fromLatin1(name);
            return false;
        }
        gst_object_unref(f);
    }
    return true;
}

void switchOffUpnp(GstElement* webrtcbin) {
    GObject* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    GObject* agent = nullptr;
    // GObject warns about a property the class lacks, so "agent" and "upnp" are looked up first;
    // when either is missing, nothing is changed.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
            g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
    }
    g_object_unref(ice);
}

}  // namespace kelvo::native
