// The SMS PDU codec: known vectors, the GSM alphabet both ways, the coding
// groups of received messages, user data headers, alphanumeric senders and
// every length check of a received PDU. Vectors marked "independent" were
// produced by a separate PDU library.
#include "addons/smspdu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Converts between hex strings and octets so that PDUs can be written and compared as text. Submit
// encodes a message and gives back either its hex or the negative error number as text, so one
// string comparison covers both outcomes. Deliver decodes a received PDU and gathers the answer,
// sender, text and encoding in a Decoded. The tests share no state: each builds its own buffers
// and passes the codec explicit sizes, which is how the limits are reached.
std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 2);
  EXPECT_EQ(HexDecodeBytes(s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size())),
            static_cast<int>(out.size()));
  return out;
}

// The buffer has one character more than the digits because HexEncodeBytes ends its output with a
// zero. The resize then drops that zero, so that comparisons with plain literals hold.
std::string HexOf(const uint8_t* p, int n) {
  std::string s(2 * n + 1, '\0');
  HexEncodeBytes(p, n, s.data());
  s.resize(2 * n);
  return s;
}

// No service centre is given, so a successful PDU starts with "00" and a leading '-' can only mean
// a refusal. The tests that check just the first character rely on this.
std::string Submit(const char* dest, const std::string& text, int dcs = kSmsDcs7Bit) {
  uint8_t out[kSmsMaxPdu];
  int n = SmsPdu_EncodeSubmit(nullptr, dest, text.data(), static_cast<int>(text.size()), out, sizeof out, dcs);
  return n < 0 ? std::to_string(n) : HexOf(out, n);
}

struct Decoded {
  int answer;
  std::string sender;
  std::string text;
  int encoding;
};

// textSize and senderSize are the limits told to the decoder, not the real array sizes of 400 and
// 64. A test can thus claim a small buffer while the memory behind it stays large enough.
Decoded Deliver(const std::string& hex, int textSize = 162, int senderSize = 32) {
  std::vector<uint8_t> pdu = Hex(hex);
  Decoded d{};
  char sender[64] = {};
  uint8_t text[400] = {};
  std::memset(text, 0xEE, sizeof text);
  d.answer = SmsPdu_DecodeDeliver(pdu.data(), static_cast<int>(pdu.size()), sender, senderSize, text,
                                  textSize, &d.encoding);
  d.sender = sender;
  // The text is taken by length, not up to a zero, because UCS-2 and 8-bit data may contain zero
  // octets. A negative answer leaves it empty.
  if (d.answer >= 0) d.text.assign(reinterpret_cast<char*>(text), static_cast<size_t>(d.answer));
  return d;
}

TEST(SmsPdu, HelloToNineDigitsIsTheKnownSubmit) {
  // Destination length 9, semi-octets 21 43 65 87 F9, user data length 5,
  // C8 32 9B FD 06.
  EXPECT_EQ(Submit("123456789", "Hello"), "0011000991214365" "87F90000B005C8329BFD06");
}

TEST(SmsPdu, EightSeptetsPackIntoSevenOctets) {
  uint8_t s[8] = {1, 2, 3, 4, 5, 6, 7, 0x7F};
  uint8_t out[8];
  // Eight septets are 56 bits, exactly seven octets. Six octets hold only 48 bits, so asking for
  // eight septets back from them must fail.
  EXPECT_EQ(SmsPdu_Pack7Bit(s, 8, out), 7);
  uint8_t back[8];
  EXPECT_EQ(SmsPdu_Unpack7Bit(out, 7, 8, back), 8);
  EXPECT_EQ(std::memcmp(s, back, 8), 0);
  EXPECT_EQ(SmsPdu_Unpack7Bit(out, 6, 8, back), -1) << "octets do not hold eight septets";
}

TEST(SmsPdu, EmptyTextHasNoUserData) {
  EXPECT_EQ(Submit("49", ""), "001100029194" "0000B000");
}

TEST(SmsPdu, ServiceCentreAndUcs2) {
  uint8_t out[kSmsMaxPdu];
  const uint16_t units[] = {0x4E2D, 0x0041};
  int n = SmsPdu_EncodeSubmit("+4911", "+49", units, 2, out, sizeof out, kSmsDcsUcs2);
  // The two numbers count their length differently: 03 for the service centre counts octets, type
  // 91 included, while 02 for the destination counts digits. The text length goes in as 2 units
  // and comes out as 04 octets, each unit with its high octet first.
  EXPECT_EQ(HexOf(out, n), "03919411" "11000291940008B0" "044E2D0041");
}

TEST(SmsPdu, SubmitRefusals) {
  uint8_t out[kSmsMaxPdu];
  EXPECT_EQ(Submit("", "x"), "-2");
  EXPECT_EQ(Submit("+", "x"), "-2");
  EXPECT_EQ(Submit("12 34", "x"), "-2") << "a blank would become a digit";
  EXPECT_EQ(Submit("12a4", "x"), "-2");
  EXPECT_EQ(Submit("+49+1", "x"), "-2");
  EXPECT_EQ(Submit("123456789012345678901", "x"), "-2") << "21 digits";
  EXPECT_NE(Submit("12345678901234567890", "x")[0], '-') << "20 digits";
  EXPECT_EQ(Submit("1", std::string(161, 'a')), "-3");
  // 81 characters become 162 septets, above the limit of 160, although 81 plain letters would fit.
  EXPECT_EQ(Submit("1", std::string(81, '{')), "-3") << "extension characters take two septets";
  EXPECT_NE(Submit("1", std::string(160, 'a'))[0], '-');
  // For "1234" ten octets come before the length octet, so 8 octets cannot even hold the header.
  // With 14 the header and length fit in 11, but the 7 packed octets of text do not, hence the
  // different error.
  EXPECT_EQ(SmsPdu_EncodeSubmit(nullptr, "1234", "x", 1, out, 8, 0), kSmsErrHeader);
  EXPECT_EQ(SmsPdu_EncodeSubmit(nullptr, "1234", "abcdefgh", 8, out, 14, 0), kSmsErrUserData);
  uint16_t u[71] = {};
  // 71 units are 142 octets, two more than the 140 that user data can hold.
  EXPECT_EQ(SmsPdu_EncodeSubmit(nullptr, "1", u, 71, out, sizeof out, kSmsDcsUcs2), kSmsErrTooLong);
  EXPECT_EQ(SmsPdu_EncodeSubmit(nullptr, "1", "x", 1, out, sizeof out, 4), kSmsErrUserData);
}

TEST(SmsPdu, SendingMapsLatin1ToTheGsmAlphabet) {
  // '@' is GSM 0, '$' 2, '_' 0x11, '{' the escape and 0x28, 'é' 5, '`' none.
  const uint8_t text[] = {'@', '$', '_', '{', 0xE9, '`'};
  uint8_t s[16];
  // Six characters give seven septets because '{' takes two. The character without a GSM
  // equivalent becomes 3F, a question mark, and is not dropped.
  ASSERT_EQ(SmsPdu_Latin1ToGsm(text, 6, s, 16), 7);
  const uint8_t want[] = {0x00, 0x02, 0x11, 0x1B, 0x28, 0x05, 0x3F};
  EXPECT_EQ(std::memcmp(s, want, 7), 0);
  // The answer is the number of whole characters that fit into the given septets. "a{" needs
  // three, so with two the count stops after 'a' and the escape pair is not split.
  EXPECT_EQ(SmsPdu_Latin1Fit(reinterpret_cast<const uint8_t*>("a{b"), 3, 2), 1);
  EXPECT_EQ(SmsPdu_Latin1Fit(reinterpret_cast<const uint8_t*>("a{b"), 3, 3), 2);
}

TEST(SmsPdu, EveryLatin1CharacterOfTheAlphabetRoundTrips) {
  for (int c = 1; c < 256; ++c) {
    uint8_t ch = static_cast<uint8_t>(c);
    uint8_t s[2];
    int n = SmsPdu_Latin1ToGsm(&ch, 1, s, 2);
    ASSERT_GT(n, 0);
    // Two septets mean an escape and a code, so only the second is converted, with the extension
    // flag set. A result of '?' is passed over since unmapped characters end there; any other
    // result must be the character that went in.
    uint8_t back = n == 2 ? SmsPdu_GsmToLatin1(s[1], true) : SmsPdu_GsmToLatin1(s[0]);
    if (back != '?') {
      EXPECT_EQ(back, ch) << "character " << c;
    }
  }
}

TEST(SmsPdu, GsmToLatin1) {
  EXPECT_EQ(SmsPdu_GsmToLatin1(0x20), ' ');
  EXPECT_EQ(SmsPdu_GsmToLatin1(0x00), '@');
  EXPECT_EQ(SmsPdu_GsmToLatin1(0x10), '?') << "Greek capital";
  EXPECT_EQ(SmsPdu_GsmToLatin1(0x1A), '?');
  EXPECT_EQ(SmsPdu_GsmToLatin1(0x7F), 0xE0);
  EXPECT_EQ(SmsPdu_GsmToLatin1(0x3C, true), '[');
  EXPECT_EQ(SmsPdu_GsmToLatin1(0x65, true), '?') << "the euro sign";
  // A code with no extension entry falls back to its meaning in the basic alphabet, while the euro
  // sign, which is known but absent from Latin-1, becomes '?'.
  EXPECT_EQ(SmsPdu_GsmToLatin1(0x41, true), 'A') << "unknown extension code";
}

TEST(SmsPdu, NumbersBothWays) {
  uint8_t o[10];
  ASSERT_EQ(SmsPdu_EncodeNumber("123456789", o, 20), 9);
  EXPECT_EQ(HexOf(o, 5), "21436587F9");
  char t[8];
  // Nine digits and the closing zero need ten characters, so eight are refused and nothing shorter
  // is returned.
  EXPECT_EQ(SmsPdu_DecodeNumber(o, 5, 9, t, sizeof t), -1) << "buffer too small";
  char u[16];
  EXPECT_EQ(SmsPdu_DecodeNumber(o, 5, 9, u, sizeof u), 9);
  EXPECT_STREQ(u, "123456789");
  const uint8_t special[] = {0xBA, 0xDC, 0xFE};
  // The low half of each octet comes first: BA DC FE reads A, B, C, D, E, F. The first five are
  // '*', '#', 'a', 'b', 'c'; the F is filler, so six semi-octets give five characters.
  EXPECT_EQ(SmsPdu_DecodeNumber(special, 3, 6, u, sizeof u), 5);
  EXPECT_STREQ(u, "*#abc");
  EXPECT_EQ(SmsPdu_DecodeNumber(special, 2, 6, u, sizeof u), -1) << "octets too few";
}

// Received messages from the independent library: 7-bit with extension
// characters, an alphanumeric sender, UCS-2, class 1 in coding group F.
struct DeliverCase {
  const char* name;
  const char* pdu;
  int answer;
  const char* sender;
  std::string text;
  int encoding;
};

TEST(SmsPdu, DeliverVectors) {
  // Lengths count septets in 7-bit messages, not characters. The first case has length 0A but
  // gives eight characters: 1B 28 is '{', and 1B 65, the euro sign, ends as '?'. The alphanumeric
  // sender has length 0A in semi-octets, that is five octets, which hold the five letters.
  const DeliverCase cases[] = {
      {"7-bit, first octet 0 (more messages waiting)",
       "03919411000791942143F50000421020304050000AC8340820886C509B32", 8, "4912345",
       std::string("Hi @$_{?"), kSmsText7Bit},
      {"alphanumeric sender", "03919411000AD041361C1D0600004210203040500002F83C", 2, "Alpha", "xy",
       kSmsText7Bit},
      {"coding group F, class 1", "03919411000191F100F1421020304050000363F61C", 3, "1", "cls",
       kSmsText7Bit},
      {"8-bit data", "0004029121000442102030405000030102FF", 3, "12", "\x01\x02\xFF", kSmsText8Bit},
      {"message class 0 with bit 4", "000402912100104210203040500001" "41", 1, "12", "A", kSmsText7Bit},
      {"compressed", "000402912100204210203040500001" "41", kSmsErrCoding, "", "", 0},
      {"a submit is not a deliver", "0011000291210000B00141", kSmsErrNotDeliver, "", "", 0},
  };
  for (const DeliverCase& c : cases) {
    Decoded d = Deliver(c.pdu);
    EXPECT_EQ(d.answer, c.answer) << c.name;
    // A refused message has no defined sender, text or encoding to compare.
    if (c.answer < 0) continue;
    EXPECT_EQ(d.sender, c.sender) << c.name;
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.encoding, c.encoding) << c.name;
  }
}

TEST(SmsPdu, DeliverUcs2InHostOrder) {
  Decoded d = Deliver("03919411000291940008421020304050000E0047007200FC00DF006500204E2D");
  ASSERT_EQ(d.answer, 14);
  EXPECT_EQ(d.encoding, kSmsTextUcs2);
  uint16_t u[7];
  // The answer counts octets, 14 for seven units. They are copied into an array of units because
  // the string holds bytes; the PDU has the high octet first, so the values match only if the
  // decoder put them in host order.
  std::memcpy(u, d.text.data(), 14);
  EXPECT_EQ(u[0], 'G');
  EXPECT_EQ(u[2], 0xFC);
  EXPECT_EQ(u[6], 0x4E2D);
}

TEST(SmsPdu, UserDataHeaderIsNotText) {
  // Part 1 of 2 of a concatenated message: header 05 00 03 2A 02 01, then
  // "Hi" after one fill bit (7-bit) or after the header octets (UCS-2).
  uint8_t septets[2] = {'H', 'i'};
  uint8_t ud[16] = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01};
  // The header takes 48 bits and the next septet boundary is at 49, hence one fill bit. The header
  // thus counts as seven septets, and with the two letters the length is 09. In UCS-2 the length
  // is in octets, 6 + 2 = 8, without fill.
  int n = SmsPdu_Pack7Bit(septets, 2, ud + 6, 1);
  std::string hex = "0044029121000042102030405000" + HexOf(reinterpret_cast<const uint8_t*>("\x09"), 1) +
                    HexOf(ud, 6 + n);
  Decoded d = Deliver(hex);
  EXPECT_EQ(d.answer, 2);
  EXPECT_EQ(d.text, "Hi");
  Decoded u = Deliver("004402912100084210203040500008" "0500032A0201" "0041");
  ASSERT_EQ(u.answer, 2);
  EXPECT_EQ(u.text[0], 'A');
  EXPECT_EQ(Deliver("0044029121000042102030405000" "03" "0900").answer, kSmsErrUdl)
      << "header longer than the user data";
}

TEST(SmsPdu, LengthChecks) {
  const std::string head = "000402912100004210203040500005";  // 7-bit, length 5
  EXPECT_EQ(Deliver("").answer, kSmsErrEmpty);
  EXPECT_EQ(Deliver("05").answer, kSmsErrShort);
  EXPECT_EQ(Deliver("00").answer, kSmsErrTruncated);
  EXPECT_EQ(Deliver("0004").answer, kSmsErrTruncated);
  EXPECT_EQ(Deliver("00041491").answer, kSmsErrTruncated) << "sender runs past the end";
  EXPECT_EQ(Deliver("00040291210000").answer, kSmsErrTruncated) << "ends before the length";
  EXPECT_EQ(Deliver(head + "C8329BFD").answer, kSmsErrUdl) << "one octet missing";
  EXPECT_EQ(Deliver(head + "C8329BFD06").answer, 5);
  // Five characters do not fit a text size of five: the size must be greater than the length.
  EXPECT_EQ(Deliver(head + "C8329BFD06", 5).answer, kSmsErrTextSize);
  // 282 hex digits are 141 octets, enough for 161 septets and for 141 octets of UCS-2, so these
  // two cases fail on the maximum length and not on missing data.
  EXPECT_EQ(Deliver("0004029121000042102030405000A1" + std::string(282, '0')).answer, kSmsErrUdl)
      << "161 septets";
  EXPECT_EQ(Deliver("00040291210008421020304050008D" + std::string(282, '0')).answer, kSmsErrUdl)
      << "141 octets";
  // Length 15 is 21 semi-octets, which take 11 octets or 22 hex digits. The 21 characters fit the
  // default sender size of 32 but not the 16 of the next case.
  EXPECT_EQ(Deliver("00041591" + std::string(22, '1') + "0000421020304050000100").answer, 1)
      << "21 semi-octets are refused only by a small buffer";
  EXPECT_EQ(Deliver("00041591" + std::string(22, '1') + "0000421020304050000100", 162, 16).answer,
            kSmsErrSender);
}

TEST(SmsPdu, TextBufferTooSmallWritesNothing) {
  std::vector<uint8_t> pdu = Hex("000402912100004210203040500005C8329BFD06");
  char sender[8];
  uint8_t text[8];
  std::memset(text, 0xEE, sizeof text);
  int enc = -1;
  // The array really has eight octets and only five are declared, so a write past the declared
  // size would show as well. The size has to be checked before the first character is stored.
  EXPECT_EQ(SmsPdu_DecodeDeliver(pdu.data(), static_cast<int>(pdu.size()), sender, sizeof sender, text, 5, &enc),
            kSmsErrTextSize);
  for (uint8_t b : text) EXPECT_EQ(b, 0xEE);
}

TEST(SmsPdu, HexBothWays) {
  uint8_t b[4];
  EXPECT_EQ(HexDecodeBytes("0aFf", 4, b, 4), 2);
  EXPECT_EQ(b[0], 0x0A);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(HexDecodeBytes("0a F", 4, b, 4), -1);
  EXPECT_EQ(HexDecodeBytes("0aF", 3, b, 4), -1);
  EXPECT_EQ(HexDecodeBytes("0a0b0c", 6, b, 2), -1);
  char t[5];
  // The octets still come from the first decode: the refused calls in between must not leave other
  // values in them, such as 0B from the call with too little room.
  HexEncodeBytes(b, 2, t);
  EXPECT_STREQ(t, "0AFF");
}

}  // namespace
