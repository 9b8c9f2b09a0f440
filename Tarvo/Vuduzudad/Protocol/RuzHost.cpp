#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"

namespace Vuduzudad {

void RuzHost::endOfBurst(RuzPacket& last)
{
    // Closes the burst this poll collected: a task that ends on a short count
    // (the profile read) ends on this record.
    last.count = 0;
    last.data[0] = last.command;
    routePacket(last);
}

} // namespace Vuduzudad
