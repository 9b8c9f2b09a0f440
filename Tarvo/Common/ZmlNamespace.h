#pragma once

// Namespace names written on the root of every ZML document, whether it comes
// from a device's markup read or from a converted exercise log. One place, so
// that the documents the web service receives never disagree.

namespace Tarvo {

// The W3C XML Schema (2001) instance and schema namespace names.
inline constexpr const char* kXmlSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kXmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";

// The ZML schema's own namespace, under the web service's domain.
inline constexpr const char* kZmlNamespace = "http://schemas.pathova.invalid/zml";

} // namespace Tarvo
