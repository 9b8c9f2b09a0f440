#include "src/BLL/WebAddress.h"

#include "Tarvo/REST/Pathova.h"
#include "Tarvo/REST/WebConnection.h"

#include <cstdlib>

namespace Zembrin {

bool useWebAddress(const std::string& webUrl, const std::string& caFile)
{
    if (webUrl.empty())
        return caFile.empty();
    // "https:host" and the like: nothing would ever be sent to it.
    if (!Pathova::isUsableAddress(webUrl))
        return false;
    // Every facade reads the address from here when it is made.
    ::setenv(Pathova::kWebUrlVariable, webUrl.c_str(), 1);
    if (!caFile.empty())
        Ridodu::WebConnection::setCaFile(caFile);
    return true;
}

} // namespace Zembrin
