// Runs the stand-in web service for manual sessions: it listens on 127.0.0.1
// at a free port, prints "port N", then one line per request it answers
// (method, target and status, with app key, user key, e-mail and tokens
// masked) and runs until interrupted or until standard input closes.
//
//   --https   serve https with the test certificates; prints "ca FILE", the
//             CA a client must trust
//
// Every resource answers 404 until later work adds its routes.
#include <cstdio>
#include <string>

#include "Tarvo/Common/SecretMask.h"
#include "support/WebStandIn.h"
#include "StopSignals.h"

int main(int argc, char** argv)
{
    using TestSupport::WebStandIn;
    WebStandIn::Tls tls = WebStandIn::Tls::None;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--https") {
            tls = WebStandIn::Tls::Good;
        } else {
            std::fprintf(stderr, "usage: %s [--https]\n"
                                 "  --https  serve https; prints the CA file a client must trust\n",
                         argv[0]);
            return 2;
        }
    }

    const Tools::StopSignals stop;

    WebStandIn server(tls);
    server.setObserver([](const TestSupport::RecordedRequest& request, int status) {
        const std::string line = request.method + " " + request.target + " -> " +
                                 (status ? std::to_string(status) : std::string("scripted"));
        std::printf("%s\n", Tarvo::maskSecrets(line).c_str());
        std::fflush(stdout);
    });
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    if (tls != WebStandIn::Tls::None)
        std::printf("ca %s\n", WebStandIn::caFile().c_str());
    std::fflush(stdout);

    Tools::StopSignals::stopWhenStdinCloses();

    stop.wait();
    server.stop();
    std::printf("stopped, %zu requests received\n", server.requestCount());
    return 0;
}
