// The relay's answers to an accepted move upload: the accepted document
// ("URL", "ETC"), the status document ("PV_HTTP_Status") and the check that
// a status address lies on the relay. Whatever arrives, each reader ends
// with true or false, a status becomes one of the return codes, and an
// address is taken only with the relay's own scheme, host and port.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/OrbelService.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_relay_upload_answers {
TARVO_FUZZ_TARGET(relay_upload_answers)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    using Ridodu::OrbelService;

    std::string url = "unchanged";
    int etc = -12345;
    if (!OrbelService::readAcceptedAnswer(text, url, etc, "fuzz") && (url != "unchanged" || etc != -12345))
        std::abort();

    Ridodu::ReturnCode code = Ridodu::PENDING;
    if (OrbelService::readStatusAnswer(text, code, "fuzz")) {
        if (code < Ridodu::OK || code > Ridodu::ACCEPTED || code == Ridodu::PENDING)
            std::abort();
    } else if (code != Ridodu::PENDING) {
        std::abort();
    }

    const std::string relay = "https://relay.example.invalid:8443/orbel-prod";
    if (OrbelService::isRelayAddress(text, relay)) {
        // It must name that host (in any letter case, or escaped).
        std::string folded = text;
        for (char& c : folded)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (folded.find("relay.example.invalid") == std::string::npos && folded.find('%') == std::string::npos)
            std::abort();
    }
    OrbelService::isRelayAddress(url, relay);
    return 0;
}
} // namespace fuzz_relay_upload_answers
