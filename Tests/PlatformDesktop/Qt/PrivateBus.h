#pragma once

#include "Support/ChildProcess.h"
#include "TestSupport/TempDir.h"

#include <QDBusConnection>
#include <QString>

#include <memory>
#include <vector>

namespace tessaray::testing {

// A D-Bus daemon of the test's own (session configuration, any name may be owned), on a socket in
// a folder of its own; it ends with the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();

    bool isRunning() const { return !address_.isEmpty(); }
    // A new connection to the bus, under a name unique to this bus and `role`.
    QDBusConnection connect(const QString& role);

private:
    TempDir folder_;
    SerialQueue exits_{"tessaray.test.bus"};
    std::unique_ptr<ChildProcess> daemon_;
    QString address_;
    QString prefix_;
    std::vector<QString> connections_;
};

}  // namespace tessaray::testing
