#pragma once
// Proxies and a receiver the tests publish and listen with.
#include <vel/services/jsinterop/Proxy.h>

#include <QObject>
#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace jsinteroptest {

// Known to no meta-type registry.
struct Opaque {
    int value = 0;
};

class TestProxy : public vel::services::jsinterop::ProxyBase {
    Q_OBJECT
    Q_PROPERTY(int value READ value WRITE setValue)

public:
    explicit TestProxy(std::string name) : mName(std::move(name)) {}
    std::string getName() const override { return mName; }
    int value() const { return mValue; }
    void setValue(int value) { mValue = value; }
    Q_INVOKABLE int twice(int x) const { return 2 * x; }

signals:
    void step(int n, QString label);
    void ping();
    void opaque(jsinteroptest::Opaque* what);

private:
    std::string mName;
    int mValue = 0;
};

// Records what the signals of one proxy deliver, as "step <n> <label>", "ping", "opaque <value>".
class Receiver : public QObject {
    Q_OBJECT

public:
    std::vector<std::string> seen;

public slots:
    void onStep(int n, QString label) { seen.push_back("step " + std::to_string(n) + " " + label.toStdString()); }
    void onPing() { seen.push_back("ping"); }
    void onOpaque(jsinteroptest::Opaque* what) {
        seen.push_back("opaque " + (what != nullptr ? std::to_string(what->value) : std::string("null")));
    }
    void onObjectNameChanged(QString) { seen.push_back("objectNameChanged"); }

public:
    // Listens to what the object's meta-object calls these signals.
    void listenTo(QObject& object) {
        QObject::connect(&object, SIGNAL(step(int, QString)), this, SLOT(onStep(int, QString)));
        QObject::connect(&object, SIGNAL(ping()), this, SLOT(onPing()));
        QObject::connect(&object, SIGNAL(opaque(jsinteroptest::Opaque*)), this, SLOT(onOpaque(jsinteroptest::Opaque*)));
        QObject::connect(&object, SIGNAL(objectNameChanged(QString)), this, SLOT(onObjectNameChanged(QString)));
    }
};

}  // namespace jsinteroptest
