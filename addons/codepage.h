// Windows code page numbers as applications give them, mapped to the host's
// character set converter (iconv), and text converted between such a code
// page and UTF-16. A page the table does not know is refused.
#pragma once

#include <cstdint>

// The converter name of a code page (1252 "CP1252", 65001 "UTF-8", 936
// "GBK", ...), or null for a page the table does not know.
const char* CodePage_Name(int32_t page);

// Text of n bytes in the code page to at most maxUnits UTF-16 units (host
// order), never splitting a surrogate pair; a byte sequence the page does
// not define becomes '?'. Answers the units written, or -1 for an unknown
// page.
int CodePage_ToUtf16(int32_t page, const char* in, int n, uint16_t* out, int maxUnits);

// n UTF-16 units (host order) to at most maxBytes bytes of the code page,
// never splitting a character; a character the page lacks, and a lone
// surrogate, become '?'. Answers the bytes written, or -1 for an unknown
// page.
int CodePage_FromUtf16(int32_t page, const uint16_t* in, int n, char* out, int maxBytes);
