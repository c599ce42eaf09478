// SMS PDUs: the SMS-SUBMIT of an outgoing message and the SMS-DELIVER of a
// received one, with the GSM 7-bit default alphabet (and its extension
// table) mapped to and from ISO 8859-1, septet packing and UCS-2.
//
// Every function is pure and checks each length, count and offset it reads
// against the bytes it was given; nothing is written past a buffer's size.
#pragma once

#include <cstdint>

// Data coding schemes this codec sends.
constexpr int kSmsDcs7Bit = 0;
constexpr int kSmsDcsUcs2 = 8;
// Text encodings a decode reports: GSM 7-bit mapped to ISO 8859-1, 8-bit
// data as its octets, UCS-2 as 16-bit units in host order.
constexpr int kSmsText7Bit = 0;
constexpr int kSmsText8Bit = 4;
constexpr int kSmsTextUcs2 = 8;

constexpr int kSmsMaxSeptets = 160;
constexpr int kSmsMaxUcs2Units = 70;
constexpr int kSmsMaxUserData = 140;     // octets
constexpr int kSmsMaxAddressDigits = 20;
// The longest PDU either direction can carry (service centre included).
constexpr int kSmsMaxPdu = 180;

// Encode answers (and decode answers below 0).
constexpr int kSmsErrHeader = -1;      // buffer too small for the header
constexpr int kSmsErrNumber = -2;      // a number that is empty, too long or not digits
constexpr int kSmsErrTooLong = -3;     // text too long
constexpr int kSmsErrUserData = -4;    // user data does not fit
// Decode answers.
constexpr int kSmsErrEmpty = -1;
constexpr int kSmsErrShort = -2;       // shorter than the service-centre part
constexpr int kSmsErrNotDeliver = -3;  // the TPDU is not an SMS-DELIVER
constexpr int kSmsErrSender = -4;      // sender longer than its buffer allows
constexpr int kSmsErrTruncated = -5;   // ends before the user data length
constexpr int kSmsErrTextSize = -6;    // user data length above the text buffer size
constexpr int kSmsErrUdl = -7;         // user data shorter than its length says, or invalid
constexpr int kSmsErrCoding = -8;      // compressed text: not supported

// Builds an SMS-SUBMIT: service centre (null or "" for the modem's default),
// destination (digits, an optional leading '+'), the text and the data
// coding scheme (0: ISO 8859-1 text of textLength bytes, sent in the GSM
// alphabet, at most 160 septets; 8: textLength 16-bit units, at most 70).
// Answers the PDU length in octets including the service-centre octets, or
// one of the encode answers above.
int SmsPdu_EncodeSubmit(const char* smsc, const char* dest, const void* text, int textLength,
                        uint8_t* out, int outSize, int dcs);

// Decodes an SMS-DELIVER of `length` octets (service centre first). The
// sender becomes NUL-terminated text: the digits of a number, or the
// characters of an alphanumeric sender. The text becomes the message body
// (without its user data header) with a NUL (two for UCS-2) after it, and
// *encoding one of kSmsText*. Answers the body's length in bytes, or one of
// the decode answers above (then nothing useful is in the buffers).
int SmsPdu_DecodeDeliver(const uint8_t* pdu, int length, char* sender, int senderSize, uint8_t* text,
                         int textSize, int* encoding);

// --- Pieces ---------------------------------------------------------------

// Packs n septets into ceil(7n / 8) octets, least significant bit first,
// starting `fill` bits into the first octet (0 without a user data header).
// Answers the octet count.
int SmsPdu_Pack7Bit(const uint8_t* septets, int n, uint8_t* out, int fill = 0);
// Unpacks n septets from `octets` available bytes, skipping `fill` bits
// first. Answers n, or -1 when the octets do not hold them.
int SmsPdu_Unpack7Bit(const uint8_t* in, int octets, int n, uint8_t* septets, int fill = 0);
// Copies n 16-bit units from big-endian octets to host order, or back.
void SmsPdu_SwapUcs2(const uint8_t* in, int n, uint16_t* out);
void SmsPdu_Ucs2ToOctets(const uint16_t* in, int n, uint8_t* out);
// Semi-octets of a digit text (an optional leading '+' skipped); answers the
// digit count, or -1 for a character other than a digit or more than
// maxDigits of them. The octets are ceil(count / 2), the last padded with F.
int SmsPdu_EncodeNumber(const char* number, uint8_t* out, int maxDigits);
// `digits` semi-octets into text: 0-9, '*', '#', 'a', 'b', 'c', the filler F
// dropped, then a NUL. Answers the character count, or -1 when the octets or
// the buffer are too short.
int SmsPdu_DecodeNumber(const uint8_t* in, int octets, int digits, char* out, int outSize);
// One GSM default-alphabet code to ISO 8859-1 ('?' for the Greek capitals);
// with `escaped`, the code after an escape, from the extension table.
uint8_t SmsPdu_GsmToLatin1(uint8_t code, bool escaped = false);
// ISO 8859-1 text into GSM septets (characters of the extension table take
// two, characters the alphabet lacks become '?'). Answers the septet count,
// or -1 when more than max would be needed.
int SmsPdu_Latin1ToGsm(const uint8_t* text, int n, uint8_t* septets, int max);
// How many leading characters of the text fit into max septets.
int SmsPdu_Latin1Fit(const uint8_t* text, int n, int max);

// Bytes to upper-case hexadecimal text and a NUL (2n + 1 characters).
void HexEncodeBytes(const uint8_t* in, int n, char* out);
// Hexadecimal text (either case, even length) to octets; answers the octet
// count or -1 for a bad digit, an odd length or more than outSize octets.
int HexDecodeBytes(const char* in, int length, uint8_t* out, int outSize);
