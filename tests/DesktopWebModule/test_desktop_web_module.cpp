// The web module as the program loads it: this program links neither the
// web engine nor anything that makes a GL context, and makes its application
// as the program does, under an X server (xvfb-run -a). The GL stack stays
// out of the process until the first web view, and the view from the module
// then loads and draws its page.

#include "DesktopWeb/WebEngineRun.h"
#include "src/GUI/Qt/QtTsanSuppressions.h"
#include "src/GUI/Qt/QtWebModule.h"
#include "src/GUI/Qt/QtWebWidget.h"
#include "support/WebStandIn.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tests_DesktopWebModule_test_desktop_web_module {
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

std::vector<std::string> warnings;

void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        warnings.push_back(message.toStdString());
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// The libraries of a GL driver: the vendor-neutral dispatchers that QtGui
// links are not among them.
std::vector<std::string> glDriverLibraries()
{
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    std::vector<std::string> found;
    for (const char* library : {"libGLX_mesa", "_dri.so", "libLLVM", "xcbglintegrations"})
        if (mapped.find(library) != std::string::npos)
            found.push_back(library);
    return found;
}

class Reports : public Zembrin::WebViewClient {
public:
    int finished = 0;
    int failed = 0;
    bool navigationRequested(const Zembrin::WebNavigation&) override { return true; }
    void loadFinished() override { ++finished; }
    void loadFailed(bool) override { ++failed; }
};

bool plain(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != image.pixel(0, 0))
                return false;
    return true;
}

} // namespace

TEST(WebModule, TheGlStackComesWithTheFirstViewWhosePageDraws)
{
    if (WebEngineRun::skipUnderSanitizer())
        GTEST_SKIP() << WebEngineRun::kSanitizerSkip;
    EXPECT_EQ(glDriverLibraries(), std::vector<std::string>{}) << "mapped before any web view";

    std::string error;
    std::unique_ptr<Zembrin::QtWebWidget> view(Zembrin::makeWebWidgetFromModule(ZEMBRIN2_WEB_MODULE, nullptr, error));
    ASSERT_TRUE(view) << error;
    EXPECT_FALSE(glDriverLibraries().empty());

    WebStandIn server;
    server.on("GET", "/page",
              StandInReply::text(200,
                                 "<html><body style='margin:0;background:#fff'>"
                                 "<div style='width:50%;height:50%;background:#c00'></div></body></html>",
                                 "text/html"));
    Reports reports;
    view->setClient(&reports);
    view->resize(400, 300);
    view->show();
    Zembrin::WebRequest request;
    request.url = server.baseUrl() + "/page";
    view->load(request);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    QImage shot;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (reports.finished == 0)
            continue;
        shot = view->grab().toImage();
        if (!shot.isNull() && !plain(shot))
            break;
    }
    EXPECT_EQ(reports.finished, 1);
    EXPECT_EQ(reports.failed, 0);
    ASSERT_FALSE(shot.isNull());
    EXPECT_FALSE(plain(shot)) << "the engine drew nothing";
    // The engine found the shared context it wants already made.
    for (const std::string& warning : warnings)
        EXPECT_EQ(warning.find("AA_ShareOpenGLContexts"), std::string::npos) << warning;
    view->setClient(nullptr);
    view.reset();
    server.stop();
}
} // namespace tests_DesktopWebModule_test_desktop_web_module


int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!WebEngineRun::prepareDisplay())
        return 1;
    qInstallMessageHandler(tests_DesktopWebModule_test_desktop_web_module::keepWarnings);
    // As the program makes its application.
    Zembrin::prepareWebModule();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
