#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace kelvo::test {

// A scripted HTTP peer on a loopback address for answers a real server would never give:
// malformed heads, silence, a head without its body, redirects. It writes exactly the bytes it
// is given once a request's head (and its announced body) has arrived.
class RawHttpServer : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        Answer,    // write the answer, then close
        Silent,    // read the request, never answer
        HeadOnly,  // write the answer's head part, keep the rest until sendRest()
    };

    explicit RawHttpServer(QObject* parent = nullptr);
    bool listen(const QHostAddress& address = QHostAddress::LocalHost);
    quint16 port() const { return server_.serverPort(); }
    QString baseUrl() const;

    void answer(QByteArray raw) {
        mode_ = Mode::Answer;
        answer_ = std::move(raw);
    }
    void silent() { mode_ = Mode::Silent; }
    // Answers the next requests with these, one each, before falling back to the mode.
    void queue(QList<QByteArray> answers) { queue_ = std::move(answers); }
    // A complete JSON answer with the given status.
    static QByteArray json(int status, const QByteArray& body);
    // head is written at once; rest only when sendRest() is called.
    void headOnly(QByteArray head, QByteArray rest) {
        mode_ = Mode::HeadOnly;
        answer_ = std::move(head);
        rest_ = std::move(rest);
    }
    void sendRest();

    int connections() const { return connections_; }
    // Every complete request received (head and body), in order.
    const QList<QByteArray>& requests() const { return requests_; }

private:
    void onReadable(QTcpSocket* socket);

    QTcpServer server_;
    Mode mode_ = Mode::Answer;
    QByteArray answer_;
    QByteArray rest_;
    QList<QByteArray> queue_;
    int connections_ = 0;
    QList<QByteArray> requests_;
    QList<QPointer<QTcpSocket>> waiting_;
};

}  // namespace kelvo::test
