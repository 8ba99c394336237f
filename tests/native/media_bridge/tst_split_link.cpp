// Two bridges in two processes, each in its own network namespace, joined by one veth pair, so
// nftables in one namespace can cut the link and let it back.
#include <QRegularExpression>
#include <QtTest>

#include "tests/support/bridge_client.h"
#include "tests/support/bridge_peer_process.h"
#include "tests/support/network_namespace.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Prefixes of event channel names. The peer connection id is appended to the first; the second
// takes that id followed directly by the data channel's velmoId.
const QString kPcEvents = "VelmoWebRTC/peerConnectionEvent";
const QString kDcEvents = "VelmoWebRTC/dataChannelEvent";

// One end of the call. Until remoteSet is true, candidates meant for this end wait in held,
// because a candidate can't be added before the remote description is there. The event handlers
// keep references to a Side, so it must stay in place while they can run.
struct Side {
    std::unique_ptr<BridgePeerProcess> peer;
    QString pc;
    bool remoteSet = false;
    QVariantList held;
    // The newest state reported so far, or an empty text before the first report. It comes from
    // the recorded events, so it doesn't ask the child process.
    QString state() const {
        const QVariantList s = peer->eventsOn(kPcEvents + pc, "peerConnectionState");
        return s.isEmpty() ? QString() : s.last().toMap().value("state").toString();
    }
    QVariantMap withPc(QVariantMap m) const {
        m.insert("peerConnectionId", pc);
        return m;
    }
};

// Logs the code and message of a refused call, as the callers only see false. Inside a retry loop
// such warnings can appear in a run that passes.
bool ok(const MethodResponse& r) {
    if (r.kind != MethodResponse::Kind::Value)
        qWarning("call failed: %s %s", qPrintable(r.code), qPrintable(r.message));
    return r.kind == MethodResponse::Kind::Value;
}

}  // namespace

// The order of the slots matters, as Qt Test runs them as declared: the packet counters read by
// the last test mean something only after the call has been made. Both tests share the namespaces
// built in initTestCase.
class TestSplitLink : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cutBetweenNamespacesFailsAndIceRestartRecovers();
    void noRouterDiscoveryLeftEitherEnd();

private:
    static qint64 discoveryPackets(const NetworkNamespace& ns);
    bool negotiate(Side& host, Side& viewer, const QVariantMap& constraints, QString* offerSdp);
    std::unique_ptr<NetworkNamespace> a_, b_;
};

void TestSplitLink::initTestCase() {
    QString why;
    // A skip here skips the whole class, so a machine that can't create namespaces reports no
    // failure.
    if (!NetworkNamespace::available(&why))
        QSKIP(qPrintable(why));
    QString error;
    a_ = NetworkNamespace::createLinkedPair(&b_, &error);
    QVERIFY2(a_ && b_, qPrintable(error));
    // Counts what either end sends to the UPnP discovery group (SSDP): a WebRTC peer has no
    // business searching the network for routers to map ports on. A multicast route makes sure
    // such a search would leave the host rather than fail for want of a route.
    const std::pair<NetworkNamespace*, const char*> ends[] = {{a_.get(), "kva"}, {b_.get(), "kvb"}};
    // The commands run inside each namespace, so the table and chain can have the same name at
    // both ends; only the device differs.
    for (const auto& [ns, device] : ends) {
        QCOMPARE(ns->run({"ip", "route", "add", "239.0.0.0/8", "dev", device}), 0);
        QCOMPARE(ns->run({"nft", "add table inet kelvo_ssdp"}), 0);
        // The chain sits on the output hook, so it sees packets leaving this end, and its policy
        // accepts them: it is there to count, not to block.
        QCOMPARE(ns->run({"nft",
                          "add chain inet kelvo_ssdp out { type filter hook output "
                          "priority 0; policy accept; }"}),
                 0);
        // The rule has a counter but no verdict, so a matching packet is counted and then passes
        // by the chain's policy.
        QCOMPARE(ns->run({"nft", "add rule inet kelvo_ssdp out ip daddr 239.255.255.250 counter"}),
                 0);
    }
}

// Reads the number after "packets" in the listing; the chain has a single counter, so the first
// match is the right one. A failed command or an unexpected listing gives -1, which can't be
// mistaken for the expected 0.
qint64 TestSplitLink::discoveryPackets(const NetworkNamespace& ns) {
    QString out;
    if (ns.run({"nft", "list chain inet kelvo_ssdp out"}, &out) != 0)
        return -1;
    const QRegularExpressionMatch m = QRegularExpression("packets (\\d+)").match(out);
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// Runs after the cut and the ICE restart: two gatherings on each end.
void TestSplitLink::noRouterDiscoveryLeftEitherEnd() {
    QCOMPARE(discoveryPackets(*a_), 0);
    QCOMPARE(discoveryPackets(*b_), 0);
}

// One full offer and answer round, used for the first connection and again for the ICE restart. It
// stops at the first refused call and returns false. offerSdp is written without a check, so it
// must not be null.
bool TestSplitLink::negotiate(Side& host, Side& viewer, const QVariantMap& constraints,
                              QString* offerSdp) {
    // Matters on the second round: candidates of the restart belong to the new descriptions, so
    // they have to wait again although an older remote description is set.
    host.remoteSet = viewer.remoteSet = false;
    const MethodResponse offer =
        host.peer->call("createOffer", host.withPc({{"constraints", constraints}}));
    if (!ok(offer))
        return false;
    *offerSdp = offer.value.toMap().value("sdp").toString();
    // Setting the local description starts gathering, so the host's candidates can turn up before
    // the viewer has the offer. Those are the ones that land in held.
    if (!ok(host.peer->call("setLocalDescription", host.withPc({{"description", offer.value}}))))
        return false;
    if (!ok(viewer.peer->call("setRemoteDescription",
                              viewer.withPc({{"description", offer.value}}))))
        return false;
    auto flush = [](Side& s) {
        // The flag goes up before the queue is sent, so later candidates go directly.
        // std::exchange empties the queue first, so the loop walks a list that nothing else can
        // change.
        s.remoteSet = true;
        for (const QVariant& c : std::exchange(s.held, {}))
            s.peer->callLater("addCandidate", s.withPc({{"candidate", c}}));
    };
    // The viewer has the offer now and can take the host's candidates without waiting for its own
    // answer.
    flush(viewer);
    const MethodResponse answer =
        viewer.peer->call("createAnswer", viewer.withPc({{"constraints", QVariantMap{}}}));
    if (!ok(answer))
        return false;
    if (!ok(viewer.peer->call("setLocalDescription",
                              viewer.withPc({{"description", answer.value}}))))
        return false;
    if (!ok(host.peer->call("setRemoteDescription", host.withPc({{"description", answer.value}}))))
        return false;
    // The host can take candidates only once it has the answer, so its queue is released last.
    flush(host);
    return true;
}

void TestSplitLink::cutBetweenNamespacesFailsAndIceRestartRecovers() {
    Side host, viewer;
    // Each process is started in its own namespace, so the veth pair is what joins the two.
    host.peer = std::make_unique<BridgePeerProcess>(a_->name());
    viewer.peer = std::make_unique<BridgePeerProcess>(b_->name());
    QVERIFY(host.peer->started() && viewer.peer->started());
    for (Side* s : {&host, &viewer}) {
        QVERIFY(
            ok(s->peer->call("initialize", {{"options", QVariantMap{{"logSeverity", "none"}}}})));
        // The connection's id comes from this response and is part of the event channel's name, so
        // listening can't start any earlier.
        const MethodResponse r =
            s->peer->call("createPeerConnection",
                          {{"configuration", QVariantMap{}}, {"constraints", QVariantMap{}}});
        QVERIFY(ok(r));
        s->pc = r.value.toMap().value("peerConnectionId").toString();
        s->peer->listen(kPcEvents + s->pc);
    }
    // Stands in for signalling: a candidate reported by one end is passed to the other, at once or
    // through its queue. Other events are ignored here and read later from the record.
    auto wire = [](Side& from, Side& to) {
        from.peer->onEvent = [&to](const QString&, const QVariantMap& e) {
            if (e.value("event") != "onCandidate")
                return;
            if (to.remoteSet)
                to.peer->callLater("addCandidate",
                                   to.withPc({{"candidate", e.value("candidate")}}));
            else
                to.held.append(e.value("candidate"));
        };
    };
    wire(host, viewer);
    wire(viewer, host);
    // Let the listens reach the children before anything happens.
    QVERIFY(ok(host.peer->call("getSignalingState", host.withPc({}))));
    QVERIFY(ok(viewer.peer->call("getSignalingState", viewer.withPc({}))));

    // Created before the offer, so that the offer has a data section; with no media and no channel
    // there would be no transport to connect.
    const MethodResponse dc = host.peer->call(
        "createDataChannel",
        host.withPc(
            {{"label", "kelvo"}, {"dataChannelDict", QVariantMap{{"ordered", true}, {"id", 0}}}}));
    QVERIFY(ok(dc));
    const QString hostChannel = dc.value.toMap().value("velmoId").toString();
    QString offer;
    QVERIFY(negotiate(host, viewer, {}, &offer));
    // On a timeout the events of both ends are printed first, since the state alone wouldn't show
    // how far the connection got.
    if (!spinUntil([&] { return host.state() == "connected" && viewer.state() == "connected"; },
                   20000)) {
        for (const QVariant& e : host.peer->events())
            qInfo("host %s",
                  QJsonDocument::fromVariant(e).toJson(QJsonDocument::Compact).constData());
        for (const QVariant& e : viewer.peer->events())
            qInfo("viewer %s",
                  QJsonDocument::fromVariant(e).toJson(QJsonDocument::Compact).constData());
        QFAIL("not connected");
    }
    // The viewer learns of the channel from the host over the connection itself, so this can come
    // later than "connected" and needs its own wait.
    QVERIFY(spinUntil(
        [&] {
            return !viewer.peer->eventsOn(kPcEvents + viewer.pc, "didOpenDataChannel").isEmpty();
        },
        10000));
    const QString viewerChannel = viewer.peer->eventsOn(kPcEvents + viewer.pc, "didOpenDataChannel")
                                      .last()
                                      .toMap()
                                      .value("velmoId")
                                      .toString();
    // The name holds the viewer's own id for the channel, known only from the open event, so this
    // listen can't be set up in advance.
    viewer.peer->listen(kDcEvents + viewer.pc + viewerChannel);
    // The viewer can see the channel open before the host's end has opened; until then a send
    // is refused, so it is tried again.
    QVERIFY(spinUntil(
        [&] {
            // Each round sends again until a message has been seen, so several copies may arrive.
            // The check asks for at least one, not for exactly one.
            return ok(host.peer->call("dataChannelSend",
                                      host.withPc({{"dataChannelId", hostChannel},
                                                   {"type", "text"},
                                                   {"data", "across"}}))) &&
                   !viewer.peer
                        ->eventsOn(kDcEvents + viewer.pc + viewerChannel,
                                   "dataChannelReceiveMessage")
                        .isEmpty();
        },
        10000));

    QTest::qWait(1500);  // keep-alives arm the watch
    // Only one namespace is cut, yet both ends have to notice: neither gets an answer from the
    // other any more.
    QVERIFY(b_->cutLink());
    QElapsedTimer cut;
    cut.start();
    QVERIFY(
        spinUntil([&] { return host.state() == "failed" && viewer.state() == "failed"; }, 15000));
    qInfo("cut between namespaces: both failed after %lld ms", cut.elapsed());
    QVERIFY(!host.peer->eventsOn(kPcEvents + host.pc, "peerConnectionState").isEmpty());
    // "disconnected" is passed through on the way to "failed" and polling the newest state could
    // miss it, so the viewer's whole record is searched.
    bool sawDisconnected = false;
    for (const QVariant& e : viewer.peer->eventsOn(kPcEvents + viewer.pc, "peerConnectionState"))
        sawDisconnected = sawDisconnected || e.toMap().value("state") == "disconnected";
    QVERIFY(sawDisconnected);

    // The link has to be back before the restart, whose new candidates must be able to reach the
    // other end.
    QVERIFY(b_->restoreLink());
    // Openings stay in the record, so the count before the restart is what tells a new one from
    // the old: with 1 here, the wait below ends at 2.
    const int opened = viewer.peer->eventsOn(kPcEvents + viewer.pc, "didOpenDataChannel").size();
    QString restartOffer;
    // The same peer connections are negotiated again, not replaced. The restart is asked for both
    // as a plain key and as a mandatory constraint.
    QVERIFY(negotiate(host, viewer,
                      {{"iceRestart", true},
                       {"mandatory", QVariantMap{{"IceRestart", "true"}}},
                       {"optional", QVariantList{}}},
                      &restartOffer));
    // The newest state at both ends was "failed", so the earlier "connected" in the record can't
    // satisfy this wait.
    QVERIFY(spinUntil([&] { return host.state() == "connected" && viewer.state() == "connected"; },
                      20000));
    QVERIFY(spinUntil(
        [&] {
            return viewer.peer->eventsOn(kPcEvents + viewer.pc, "didOpenDataChannel").size() >
                   opened;
        },
        10000));
    // The last opening is the one that came after the restart; the first would give the id from
    // before the cut.
    const QString fresh = viewer.peer->eventsOn(kPcEvents + viewer.pc, "didOpenDataChannel")
                              .last()
                              .toMap()
                              .value("velmoId")
                              .toString();
    viewer.peer->listen(kDcEvents + viewer.pc + fresh);
    QVERIFY(spinUntil(
        [&] {
            // The host still sends on the channel id it got at the start, while the viewer listens
            // under the id of its new opening.
            return ok(host.peer->call("dataChannelSend",
                                      host.withPc({{"dataChannelId", hostChannel},
                                                   {"type", "text"},
                                                   {"data", "back"}}))) &&
                   !viewer.peer
                        ->eventsOn(kDcEvents + viewer.pc + fresh, "dataChannelReceiveMessage")
                        .isEmpty();
        },
        10000));
    // Repeated sends carry the same text, so the first message is enough. It must be "back" and
    // not the "across" sent before the cut.
    QCOMPARE(viewer.peer->eventsOn(kDcEvents + viewer.pc + fresh, "dataChannelReceiveMessage")
                 .first()
                 .toMap()
                 .value("data")
                 .toString(),
             QString("back"));
}

QTEST_GUILESS_MAIN(TestSplitLink)
#include "tst_split_link.moc"
