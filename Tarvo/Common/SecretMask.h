#pragma once

// The one place where secrets are taken out of text before it is logged:
// the application key, user keys, e-mail addresses and tokens. Every line of
// the web client that holds outside text (URLs, answers, error texts) goes
// through maskSecrets at every level, TRACE included.

#include <string>
#include <vector>

namespace Tarvo {

// Replaces with "***", whoever's credential it is, judged by where each form
// holds its value, not by how a name is spelled:
// - the value of a credential's name: a name whose last word is a key of a
//   user or an application ("user_key", "X-Api-Key"), a token, a secret, a
//   password, an e-mail address or an authorization, in any case, its words
//   joined by "_", "-", a capital or nothing; "key" and "code" also as a
//   parameter of an address's query or fragment. Its value is masked in
//   every form: query "name=value" (its "=" percent-encoded too, its value
//   wrapped over lines), name="value", JSON "\"name\": \"value\"" (the
//   value on a later line, too), "name: value" (a header, its value on a
//   line below it too), the content of an element of that name (CDATA
//   included) and the "value" attribute of its tag; an authorization's word
//   after its scheme ("Basic ..."); a value of one word that a writer broke
//   at a line's end goes on at the lines below that hold one word alone;
// - the value after "Authorization:", "Bearer " and a cookie header;
// - anything shaped like an e-mail address, its "@" as it stands,
//   percent-encoded once or more, or as "&#64;" / "&#x40;", its domain in
//   any script;
// - the user and password an address carries before its host
//   ("http://bob:p%40ss@proxy/"), in an address inside another too;
// - a web token by its shape: three or more base64url parts joined by ".",
//   the first a JSON object;
// - a base64 run that decodes to a credential or to "user:key";
// - every registered secret and every one of `values`, raw or
//   percent-encoded once or twice (either hex case), or broken over lines.
// Escapes that only spell a plain letter, digit or "." another way (JSON
// "\u006b", "%2E") are written plainly first, in the returned text too.
// Every form is looked for as a reader sees it: a fullwidth or small
// letter, "=", ":" or "@" as the plain one, a space that is no blank or a
// zero-width break as a blank, a joiner as nothing; those characters stay
// in the returned text.
std::string maskSecrets(const std::string& text);
std::string maskSecrets(const std::string& text, const std::vector<std::string>& values);

// Adds a value (an application or user key, an e-mail address) that must
// never appear in a log line, whatever the context. Values shorter than four
// characters are ignored: masking them would blank ordinary words.
void registerSecret(const std::string& value);
// Forgets every registered secret (tests).
void clearRegisteredSecrets();

} // namespace Tarvo
