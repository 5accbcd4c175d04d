// A race of our own inside work posted to the GUI thread: a worker posts a function that writes
// a counter and then writes the same counter itself, with nothing ordering the two writes.
// ThreadSanitizer must report it even though Qt's event-loop frames lie beneath the posted
// write; scripts/sanitizer-tests builds and runs this to check that the suppressions do not
// hide it. It is never part of the test suites.
#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <thread>

namespace {

int counter = 0;

__attribute__((noinline)) void bumpOnTheGuiThread() { ++counter; }

__attribute__((noinline)) void bumpOnTheWorker() { ++counter; }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::thread worker([&application] {
        QMetaObject::invokeMethod(&application, [] { bumpOnTheGuiThread(); }, Qt::QueuedConnection);
        bumpOnTheWorker();
    });
    // Long enough for the posted write to have run; the race is reported whichever runs first.
    QTimer::singleShot(200, &application, &QCoreApplication::quit);
    const int status = application.exec();
    worker.join();
    return status;
}
