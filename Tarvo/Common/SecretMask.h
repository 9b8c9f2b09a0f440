#pragma once

// The one place where secrets are taken out of text before it is logged:
// the application key, user keys, e-mail addresses and tokens. Every line of
// the web client that holds outside text (URLs, answers, error texts) goes
// through maskSecrets at every level, TRACE included.

#include <string>
#include <vector>

namespace Tarvo {

// Replaces with "***", whoever's credential it is:
// - the values of the names "appkey", "userkey", "email", "password",
//   "passwd", "pwd" and any name ending in "token", in any case, with or
//   without "_" or "-" between their words, or "X-" before them: query
//   "name=value" (its "=" percent-encoded too), name="value", JSON
//   "\"name\": \"value\"" (the value on a later line, too), "name: value"
//   (a header), and the content of an element of that name, CDATA included;
// - the value after "Authorization:" or "Bearer ";
// - anything shaped like an e-mail address, its "@" as it stands,
//   percent-encoded once or more, or as "&#64;" / "&#x40;", its domain in
//   any script;
// - every registered secret and every one of `values`, raw or
//   percent-encoded once or twice (either hex case).
std::string maskSecrets(const std::string& text);
std::string maskSecrets(const std::string& text, const std::vector<std::string>& values);

// Adds a value (an application or user key, an e-mail address) that must
// never appear in a log line, whatever the context. Values shorter than four
// characters are ignored: masking them would blank ordinary words.
void registerSecret(const std::string& value);
// Forgets every registered secret (tests).
void clearRegisteredSecrets();

} // namespace Tarvo
