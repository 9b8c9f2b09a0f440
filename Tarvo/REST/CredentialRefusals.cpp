/*
 * Keeps refused user keys in one process-wide set under one lock; a note adds a key and a take
 * removes it, so repeated notes before a take still yield a single true.
 */
#include "Tarvo/REST/CredentialRefusals.h"

#include <mutex>
#include <set>

namespace Ridodu {

namespace {

std::mutex& lock()
{
    static std::mutex refusalsLock;
    return refusalsLock;
}

std::set<std::string>& refused()
{
    static std::set<std::string> keys;
    return keys;
}

} // namespace

void noteCredentialsRefused(const std::string& userkey)
{
    // An empty key is never noted, so taking it always gives false.
    if (userkey.empty())
        return;
    std::lock_guard<std::mutex> guard(lock());
    refused().insert(userkey);
}

bool takeCredentialsRefused(const std::string& userkey)
{
    std::lock_guard<std::mutex> guard(lock());
    return refused().erase(userkey) > 0;
}

} // namespace Ridodu
