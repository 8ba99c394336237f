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

void prewarmDtlsCertificate() {
    ensureGstreamer();
    static std::atomic_bool started{false};
    if (started.exchange(true))
        return;
    QThreadPool::globalInstance()->start([] {
        // Creating one DTLS element makes the shared certificate; the element itself is dropped.
        if (GstElement* dec = gst_element_factory_make("dtlsdec", nullptr)) {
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

}  // namespace kelvo::native
