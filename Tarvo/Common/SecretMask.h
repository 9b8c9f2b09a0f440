#pragma once

// The one place where secrets are taken out of text before it is logged:
// the application key, user keys, e-mail addresses and tokens. Every line of
// the web client that holds outside text (URLs, answers, error texts) goes
// through maskSecrets at every level, TRACE included.

#include <string>

namespace Tarvo {

// Replaces with "***":
// - the values of the parameters "appkey", "userkey", "email" and any name
//   ending in "token" (query "name=value", JSON "\"name\": \"value\"");
// - the value after "Authorization:" or "Bearer ";
// - anything shaped like an e-mail address, with "@" or "%40";
// - every registered secret, raw or percent-encoded (either hex case).
std::string maskSecrets(const std::string& text);

// Adds a value (an application or user key, an e-mail address) that must
// never appear in a log line, whatever the context. Values shorter than four
// characters are ignored: masking them would blank ordinary words.
void registerSecret(const std::string& value);
// Forgets every registered secret (tests).
void clearRegisteredSecrets();

} // namespace Tarvo
