#pragma once

// The conversions between values and text that every subsystem uses: the
// data tree and JSON, hexadecimal text, device dates and date-time text, and
// one-byte device text.
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/StringUtils.h"
