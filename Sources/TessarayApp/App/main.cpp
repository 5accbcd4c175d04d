#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/Qt/ClipboardPasteboard.h"
#include "Support/Executor.h"
#include "Support/StderrLine.h"
#include "TessarayApp/App/AppArgs.h"
#include "TessarayApp/App/QtMainExecutor.h"

#include <QApplication>

#include <memory>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
    using namespace tessaray;
    // Parsed before the application object exists, from the whole list as given.
    const auto parsed = AppArgs::parse(std::vector<std::string>(argv, argv + argc));
    if (std::holds_alternative<AppArgs::HelpRequested>(parsed)) {
        writeStderrLine(AppArgs::usageText());
        return 0;
    }

    QApplication application(argc, argv);
    // Before anything asks for the main executor, so that nothing ever gets the stand-in queue.
    const auto mainExecutor = std::make_shared<QtMainExecutor>();
    MainExecutor::install(mainExecutor);
    Pasteboard::setGeneral(std::make_shared<ClipboardPasteboard>());

    const int status = application.exec();

    // While the application object still exists: the clipboard and the loop's pending work go.
    Pasteboard::setGeneral(nullptr);
    mainExecutor->shutdown();
    return status;
}
