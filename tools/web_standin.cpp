// Runs the stand-in web service for manual sessions: it listens on 127.0.0.1
// at a free port, prints "port N", then one line per request it answers
// (method, target and status, with app key, user key, e-mail and tokens
// masked) and runs until interrupted or until standard input closes.
//
//   --https   serve https with the test certificates; prints "ca FILE", the
//             CA a client must trust
//   --appkey KEY, --user EMAIL USERKEY (repeatable)
//             the keys the user-device store ("/userdevices/") accepts;
//             devices are registered there by their own POST
//
// Every other resource answers 404 until later work adds its routes.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Tarvo/Common/SecretMask.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"
#include "StopSignals.h"

int main(int argc, char** argv)
{
    using TestSupport::WebStandIn;
    WebStandIn::Tls tls = WebStandIn::Tls::None;
    std::string appkey;
    std::vector<std::pair<std::string, std::string>> users;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--https") {
            tls = WebStandIn::Tls::Good;
        } else if (arg == "--appkey" && i + 1 < argc) {
            appkey = argv[++i];
        } else if (arg == "--user" && i + 2 < argc) {
            users.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            std::fprintf(stderr, "usage: %s [--https] [--appkey KEY] [--user EMAIL USERKEY]...\n"
                                 "  --https  serve https; prints the CA file a client must trust\n"
                                 "  --appkey, --user  the keys the user-device store accepts\n",
                         argv[0]);
            return 2;
        }
    }

    const Tools::StopSignals stop;

    WebStandIn server(tls);
    TestSupport::UserDeviceStore userDevices(server);
    userDevices.setAppkey(appkey);
    for (const auto& user : users)
        userDevices.addUser(user.first, user.second);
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
