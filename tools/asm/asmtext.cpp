/*
 * Turns assembler text into a Source, one line at a time, checking form only: operand names and
 * mnemonics are stored, not resolved. Parse cuts out a line, Tokenize splits it, and the parse
 * functions consume the tokens through a Cursor. They throw Fail on the first error in a line;
 * Parse catches it, adds a Diag with the line number and goes on, so one run reports errors from
 * many lines. Whether a line is an instruction or a directive depends on whether a program is open
 * at that point.
 */
#include "tools/asm/asmtext.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace z9asm {

std::string FormatDiag(const std::string& file, const Diag& d) {
  return file + ":" + std::to_string(d.line) + ": " + d.message;
}

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Token {
  enum class T { Ident, Int, Float, Text, Punct, End };
  // Starting as End makes a plain Token{} the end marker that Tokenize appends.
  T t = T::End;
  std::string s;   // Ident, Text, Punct
  int64_t i = 0;   // Int
  double f = 0;    // Float
};

// Character classes of the text form, one table lookup a character.
enum : uint8_t { kBlank = 1, kIdStart = 2, kIdChar = 4, kDigit = 8, kXDigit = 16, kPunct = 32, kDigitRun = 64, kXDigitRun = 128 };
// The eight flags fill the uint8_t, so another class needs a wider type. NUL and '\n' must stay
// without flags, because the unbounded scans in Tokenize rely on them to stop.
constexpr std::array<uint8_t, 256> kCharClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'), digit = c >= '0' && c <= '9';
    uint8_t k = 0;
    if (c == ' ' || c == '\t' || c == '\r') k |= kBlank;
    // '@' may start a name, so @12 arrives as one Ident, which ParseVar takes as an index. '.' and
    // '$' may only follow.
    if (alpha || c == '_' || c == '@') k |= kIdStart;
    if (alpha || digit || c == '_' || c == '@' || c == '.' || c == '$') k |= kIdChar;
    if (digit) k |= kDigit;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= kXDigit;
    // Digits of a number, with the '_' that may group them.
    if (digit || c == '_') k |= kDigitRun;
    if ((k & kXDigit) || c == '_') k |= kXDigitRun;
    for (const char* p = ":,=[](){}#+-"; *p; p++)
      if (c == *p) k |= kPunct;
    t[static_cast<size_t>(c)] = k;
  }
  return t;
}();
bool Is(char c, uint8_t k) { return (kCharClass[static_cast<unsigned char>(c)] & k) != 0; }

bool IsIdentStart(char c) { return Is(c, kIdStart); }
bool IsIdentChar(char c) { return Is(c, kIdChar); }
bool IsDigit(char c) { return Is(c, kDigit); }
// Valid only for characters that passed the kXDigit test. Setting bit 0x20 folds upper case into
// lower, so 'F' gives 'f' - 'a' + 10 = 15.
int HexDigit(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// The characters of a text token from line[i] (after the opening quote) to
// its closing quote; false when the line ends first or an escape is bad.
// Runs without escapes are copied whole.
bool TextToken(std::string_view line, size_t& i, std::string& out, std::string& err) {
  const char* p = line.data();
  size_t n = line.size();
  const void* q = std::memchr(p + i, '"', n - i);
  size_t quote = q ? static_cast<size_t>(static_cast<const char*>(q) - p) : n;
  // Each round copies the run up to the next backslash or the quote, whichever is first. In a\"b"
  // the quote is first found at 2, but the escape at 1 moves i to 3, so the search runs again and
  // finds the real end at 4.
  while (true) {
    const void* b = std::memchr(p + i, '\\', quote - i);
    size_t stop = b ? static_cast<size_t>(static_cast<const char*>(b) - p) : quote;
    out.append(p + i, stop - i);
    i = stop;
    // Tested before the quote, since `quote` equals n when there is none and an unclosed text
    // would otherwise be accepted.
    if (i == n) break;
    if (i == quote) {
      i++;
      return true;
    }
    i++;  // the backslash
    if (i == n) {
      out += '\\';
      break;
    }
    char e = line[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case 'x':
        // The length test comes first so that neither digit is read past the line. \x4A gives 4 <<
        // 4 | 10 = 74, 'J'.
        if (i + 2 > n || !Is(line[i], kXDigit) || !Is(line[i + 1], kXDigit)) {
          err = "bad \\x escape in text";
          return false;
        }
        out += static_cast<char>(HexDigit(line[i]) << 4 | HexDigit(line[i + 1]));
        i += 2;
        break;
      default: out += e;
    }
    // An escape may have taken the quote found before: find the next one.
    if (i > quote) {
      q = std::memchr(p + i, '"', n - i);
      quote = q ? static_cast<size_t>(static_cast<const char*>(q) - p) : n;
    }
  }
  err = "text not closed with \"";
  return false;
}

// Splits one line into tokens; a ';' outside a text starts a comment. The
// line is followed by its '\n' or by the text's closing NUL, neither of which
// is part of a token: the scans of blanks, names and digits stop there
// without a separate count.
bool Tokenize(std::string_view line, std::vector<Token>& out, std::string& err) {
  const char* p = line.data();
  size_t i = 0, n = line.size();
  while (true) {
    while (Is(p[i], kBlank)) i++;
    if (i >= n) break;
    char c = line[i];
    if (c == ';') break;
    Token& t = out.emplace_back();  // filled in place (a line with an error is dropped whole)
    if (c == '"') {
      t.t = Token::T::Text;
      i++;
      if (!TextToken(line, i, t.s, err)) return false;
      continue;
    }
    bool neg = false;
    size_t start = i;
    // A sign joins the number only when a digit follows directly. Otherwise it becomes a Punct,
    // which is how ParseOperand gets to see the '-' of -inf.
    if ((c == '-' || c == '+') && i + 1 < n && IsDigit(line[i + 1])) {
      neg = c == '-';
      i++;
      c = line[i];
    }
    if (IsDigit(c)) {
      size_t j = i;
      bool isFloat = false;
      if (c == '0' && j + 1 < n && (line[j + 1] == 'x' || line[j + 1] == 'X')) {
        j += 2;
        while (Is(p[j], kXDigitRun)) j++;
      } else if (c == '0' && j + 1 < n && (line[j + 1] == 'b' || line[j + 1] == 'B')) {
        j += 2;
        while (j < n && (line[j] == '0' || line[j] == '1' || line[j] == '_')) j++;
      } else {
        while (Is(p[j], kDigitRun)) j++;
        if (j < n && line[j] == '.') {
          isFloat = true;
          j++;
          while (IsDigit(p[j])) j++;
        }
        if (j < n && (line[j] == 'e' || line[j] == 'E')) {
          // The exponent is taken only if a digit follows it. In "1e" j stays on the 'e', and the
          // check after the scans refuses the number.
          size_t k = j + 1;
          if (k < n && (line[k] == '+' || line[k] == '-')) k++;
          if (k < n && IsDigit(line[k])) {
            isFloat = true;
            j = k;
            while (IsDigit(p[j])) j++;
          }
        }
      }
      // A number may not run into a name character: 12abc and 1.2.3 are errors, not two tokens
      // each.
      if (j < n && IsIdentChar(line[j])) { err = "bad number '" + std::string(line.substr(start, j + 1 - start)) + "'"; return false; }
      std::string digits(line.substr(i, j - i));
      // strtod and strtoull would stop at an underscore, so 1_000 has to become 1000 first.
      if (digits.find('_') != std::string::npos) digits.erase(std::remove(digits.begin(), digits.end(), '_'), digits.end());
      if (isFloat) {
        t.t = Token::T::Float;
        t.f = std::strtod(digits.c_str(), nullptr);
        if (neg) t.f = -t.f;
      } else {
        t.t = Token::T::Int;
        int base = 10;
        const char* p = digits.c_str();
        if (digits.size() > 1 && (digits[1] == 'x' || digits[1] == 'X')) { base = 16; p += 2; }
        else if (digits.size() > 1 && (digits[1] == 'b' || digits[1] == 'B')) { base = 2; p += 2; }
        // Catches a bare 0x or 0b, whose digit scan accepts an empty run.
        if (*p == 0) { err = "bad number '" + digits + "'"; return false; }
        // strtoull sets errno only on failure, so an older ERANGE would be taken for this
        // number's.
        errno = 0;
        unsigned long long v = std::strtoull(p, nullptr, base);
        // Refuses only what exceeds 64 unsigned bits. 0xFFFFFFFFFFFFFFFF passes and is stored as
        // -1.
        if (errno == ERANGE) { err = "number too large '" + digits + "'"; return false; }
        // Negated in unsigned arithmetic: "-9223372036854775808" has no
        // positive counterpart in 64 signed bits.
        t.i = static_cast<int64_t>(neg ? 0 - v : v);
      }
      i = j;
      continue;
    }
    i = start;
    c = line[i];
    // TIME literal t#1h2m3s4ms (also T#, time#): milliseconds.
    if ((c == 't' || c == 'T') && i + 1 < n && line[i + 1] == '#') {
      // Handled ahead of names, because 't' could start one as well. Each round reads digits and a
      // unit and adds them up: t#1h30m gives 3600000 + 1800000 = 5400000. An underscore may follow
      // each part.
      size_t j = i + 2;
      int64_t ms = 0;
      bool any = false;
      while (j < n && IsDigit(line[j])) {
        int64_t v = 0;
        while (j < n && IsDigit(line[j])) v = v * 10 + (line[j++] - '0');
        std::string unit;
        while (j < n && std::isalpha(static_cast<unsigned char>(line[j]))) unit += static_cast<char>(std::tolower(line[j++]));
        // A missing or unknown unit gives 0, which serves as the error mark, so t#5 is refused.
        int64_t mul = unit == "d" ? 86400000 : unit == "h" ? 3600000 : unit == "m" ? 60000 : unit == "s" ? 1000 : unit == "ms" ? 1 : 0;
        if (mul == 0) { err = "bad TIME unit '" + unit + "'"; return false; }
        ms += v * mul;
        any = true;
        if (j < n && line[j] == '_') j++;
      }
      if (!any || (j < n && IsIdentChar(line[j]))) { err = "bad TIME literal"; return false; }
      t.t = Token::T::Int;
      t.i = ms;
      i = j;
      continue;
    }
    if (IsIdentStart(c)) {
      size_t j = i;
      while (IsIdentChar(p[j])) j++;
      t.t = Token::T::Ident;
      t.s.assign(line.data() + i, j - i);
      i = j;
      continue;
    }
    if (Is(c, kPunct)) {
      t.t = Token::T::Punct;
      t.s.assign(1, c);
      i++;
      continue;
    }
    err = std::string("unexpected character '") + c + "'";
    return false;
  }
  // Every successful line ends with this marker, an empty one too. Cursor needs it to look at the
  // current token without a bounds check.
  out.push_back(Token{});
  return true;
}

// Tokens are read once: what next() hands out may be moved from.
struct Cursor {
  // Only a reference: the vector must outlive the cursor and must not grow while tokens are in
  // use.
  std::vector<Token>& toks;
  size_t pos = 0;
  const Token& peek() const { return toks[pos]; }
  // Stays on the End token once it is reached, so peek() remains valid however often this is
  // called.
  Token& next() { return toks[pos < toks.size() - 1 ? pos++ : pos]; }
  bool atEnd() const { return toks[pos].t == Token::T::End; }
  bool punct(char p) {
    if (toks[pos].t == Token::T::Punct && toks[pos].s[0] == p) { pos++; return true; }
    return false;
  }
  // Compares in lower case, so `w` must be given in lower case. Like punct(), it moves on only
  // when it matches.
  bool word(const char* w) {
    if (toks[pos].t == Token::T::Ident && Lower(toks[pos].s) == w) { pos++; return true; }
    return false;
  }
};

// Thrown by the parse functions without a line number; Parse adds that when it catches it.
struct Fail {
  std::string msg;
};

std::string Describe(const Token& t) {
  switch (t.t) {
    case Token::T::End: return "end of line";
    case Token::T::Ident: return "'" + t.s + "'";
    case Token::T::Int: return std::to_string(t.i);
    case Token::T::Float: return "a number";
    case Token::T::Text: return "a text";
    case Token::T::Punct: return "'" + t.s + "'";
  }
  return "?";
}

std::string ExpectIdent(Cursor& c, const char* what) {
  // The type is checked before the token is consumed, so the message can still name what was
  // found.
  if (c.peek().t != Token::T::Ident) throw Fail{std::string("expected ") + what + ", found " + Describe(c.peek())};
  return std::move(c.next().s);
}

int64_t ExpectInt(Cursor& c, const char* what, int64_t lo, int64_t hi) {
  if (c.peek().t != Token::T::Int) throw Fail{std::string("expected ") + what + ", found " + Describe(c.peek())};
  int64_t v = c.next().i;
  // Both limits are allowed. Callers choose them to fit the field they fill, so their narrowing
  // casts lose nothing.
  if (v < lo || v > hi) {
    throw Fail{std::string(what) + " " + std::to_string(v) + " outside " + std::to_string(lo) + ".." + std::to_string(hi)};
  }
  return v;
}

void ExpectPunct(Cursor& c, char p) {
  if (!c.punct(p)) throw Fail{std::string("expected '") + p + "', found " + Describe(c.peek())};
}

void ExpectEnd(Cursor& c) {
  if (!c.atEnd()) throw Fail{"unexpected " + Describe(c.peek())};
}

Operand ParseOperand(Cursor& c, int line) {
  Operand o;
  o.line = line;
  // Refers to the first token even after the cursor has moved on, so the error at the end names
  // the one that could not start an operand.
  const Token& t = c.peek();
  if (c.punct('[')) {
    o.kind = Operand::Kind::List;
    if (!c.punct(']')) {
      // Lists may nest, each level calling back into this function. A comma must be followed by
      // another item, so [1,] is an error.
      do o.items.push_back(ParseOperand(c, line));
      while (c.punct(','));
      ExpectPunct(c, ']');
    }
    return o;
  }
  if (c.punct('#')) {
    o.kind = Operand::Kind::Raw;
    o.intValue = ExpectInt(c, "a raw value", INT64_MIN, INT64_MAX);
    return o;
  }
  switch (t.t) {
    case Token::T::Int:
      o.kind = Operand::Kind::Int;
      o.intValue = c.next().i;
      return o;
    case Token::T::Float:
      o.kind = Operand::Kind::Float;
      o.floatValue = c.next().f;
      return o;
    case Token::T::Text:
      o.kind = Operand::Kind::Text;
      o.name = std::move(c.next().s);
      return o;
    case Token::T::Ident: {
      // These four words are recognised in any letter case before names are, so an operand cannot
      // refer to something called true, false, inf or nan.
      std::string w = Lower(t.s);
      if (w == "true" || w == "false") {
        c.next();
        o.kind = Operand::Kind::Int;
        o.intValue = w == "true";
        return o;
      }
      if (w == "inf" || w == "nan") {
        c.next();
        o.kind = Operand::Kind::Float;
        o.floatValue = w == "inf" ? INFINITY : NAN;
        return o;
      }
      o.kind = Operand::Kind::Name;
      o.name = std::move(c.next().s);
      // Blanks leave no token, so A [3] is element 3 of A just like A[3]; a comma is needed to
      // pass a list after a name.
      if (c.punct('[')) {
        o.hasElement = true;
        o.element = ExpectInt(c, "an element number", 0, 65535);
        ExpectPunct(c, ']');
      } else if (c.punct('+')) {
        o.hasElement = true;
        o.element = ExpectInt(c, "an element number", 0, 65535);
      }
      return o;
    }
    case Token::T::Punct:
      // Looking one token ahead stays in bounds because a Punct is always followed by at least the
      // End token.
      if (t.s[0] == '-' && c.toks[c.pos + 1].t == Token::T::Ident &&
          Lower(c.toks[c.pos + 1].s) == "inf") {
        c.pos += 2;
        o.kind = Operand::Kind::Float;
        o.floatValue = -INFINITY;
        return o;
      }
      break;
    default: break;
  }
  throw Fail{"expected an operand, found " + Describe(t)};
}

// Operands to the end of the line, separated by commas or blanks.
std::vector<Operand> ParseOperands(Cursor& c, int line) {
  std::vector<Operand> ops;
  // Room for the usual few in one step: at most one operand a token.
  ops.reserve(std::min<size_t>(c.toks.size() - 1 - c.pos, 8));
  while (!c.atEnd()) {
    ops.push_back(ParseOperand(c, line));
    // Without a comma the next token must be able to start an operand. A stray ')' or '=' is
    // reported here, while '[', '#' and '-' are left for ParseOperand.
    if (!c.punct(',') && !c.atEnd() && c.peek().t == Token::T::Punct &&
        c.peek().s[0] != '[' && c.peek().s[0] != '#' && c.peek().s[0] != '-') {
      throw Fail{"unexpected " + Describe(c.peek())};
    }
  }
  return ops;
}

// var NAME : TYPE[(cap)] [ '[' count ']' ] [@index] [new] [= init | = { init, ... }]
Variable ParseVar(Cursor& c, int line) {
  Variable v;
  v.line = line;
  v.name = ExpectIdent(c, "a variable name");
  ExpectPunct(c, ':');
  // Put in upper case because LookupType matches only that; `v.type` keeps the upper-case form.
  v.type = Upper(ExpectIdent(c, "a type"));
  if (!LookupType(v.type, v.cls, v.typeCode)) throw Fail{"unknown type '" + v.type + "'"};
  if (v.cls == VarClass::String) {
    // A STRING without a capacity gets 80. The upper limit of 255 is what fits the uint8_t.
    v.capacity = 80;
    if (c.punct('(')) {
      v.capacity = static_cast<uint8_t>(ExpectInt(c, "a STRING capacity", 1, 255));
      ExpectPunct(c, ')');
    }
  }
  if (c.punct('[')) {
    v.count = static_cast<uint16_t>(ExpectInt(c, "an element count", 1, 65535));
    ExpectPunct(c, ']');
  }
  // The size test matters: all_of is true for an empty range, so a bare '@' would otherwise pass
  // as an index.
  if (c.peek().t == Token::T::Ident && c.peek().s.size() > 1 && c.peek().s[0] == '@' &&
      std::all_of(c.peek().s.begin() + 1, c.peek().s.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); })) {
    long idx = std::strtol(c.next().s.c_str() + 1, nullptr, 10);
    // strtol returns its largest value for an overlong number, so that is refused here too.
    if (idx < 1 || idx > 65535) throw Fail{"index @" + std::to_string(idx) + " outside 1..65535"};
    v.explicitIndex = static_cast<int>(idx);
  }
  if (c.punct('=')) {
    if (c.punct('{')) {
      if (!c.punct('}')) {
        do v.init.push_back(ParseOperand(c, line));
        while (c.punct(','));
        ExpectPunct(c, '}');
      }
      // Fewer values than elements are accepted, even none with {}. A value without braces is
      // stored as a single entry whatever the count.
      if (v.init.size() > v.count) throw Fail{"more initial values than elements"};
    } else {
      v.init.push_back(ParseOperand(c, line));
    }
  }
  ExpectEnd(c);
  return v;
}

}  // namespace

// Expects the name in upper case. Both outputs are left untouched when the type is unknown.
bool LookupType(const std::string& u, VarClass& cls, uint8_t& code) {
  static const std::unordered_map<std::string_view, std::pair<VarClass, uint8_t>> kTypes = {
      {"BOOL", {VarClass::B8, 1}},    {"SINT", {VarClass::B8, 10}},   {"USINT", {VarClass::B8, 14}},
      {"BYTE", {VarClass::B8, 14}},   {"INT", {VarClass::B16, 11}},   {"UINT", {VarClass::B16, 15}},
      {"WORD", {VarClass::B16, 15}},  {"DINT", {VarClass::B32, 2}},   {"REAL", {VarClass::B32, 3}},
      {"UDINT", {VarClass::B32, 16}}, {"DWORD", {VarClass::B32, 16}}, {"LINT", {VarClass::B64, 12}},
      {"LREAL", {VarClass::B64, 13}}, {"ULINT", {VarClass::B64, 17}}, {"LWORD", {VarClass::B64, 17}},
      {"TIME", {VarClass::Time, 4}},  {"STRING", {VarClass::String, 5}},
      {"B8", {VarClass::B8, 0}},      {"B16", {VarClass::B16, 0}},    {"B32", {VarClass::B32, 0}},
      {"B64", {VarClass::B64, 0}},
  };
  auto it = kTypes.find(u);
  if (it == kTypes.end()) return false;
  cls = it->second.first;
  code = it->second.second;
  return true;
}

const char* ClassName(VarClass c) {
  // Indexed by the enumerator's value, so the order must follow VarClass.
  static const char* kNames[] = {"8-bit", "16-bit", "32-bit", "64-bit", "TIME", "STRING"};
  return kNames[static_cast<int>(c)];
}

Source Parse(const std::string& text, std::vector<Diag>& diags) {
  Source src;
  // Points at the last element of src.programs. Growing that vector would invalidate it, but a
  // program is added only while this is null.
  Program* current = nullptr;
  int lineNo = 0;
  size_t pos = 0;
  std::vector<Token> toks;  // one line's, its room kept from line to line
  std::unordered_set<std::string> programNames;  // lower case
  // With <= a last line without a newline is read as well, and an empty text still makes one pass.
  // At the end pos becomes size + 1, which stops the loop.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line = std::string_view(text).substr(pos, eol - pos);
    pos = eol + 1;
    lineNo++;
    toks.clear();
    std::string err;
    if (!Tokenize(line, toks, err)) {
      diags.push_back({lineNo, err});
      continue;
    }
    Cursor c{toks};
    try {
      // Labels: NAME ':' at the start of a line inside a program.
      while (current != nullptr && c.peek().t == Token::T::Ident && toks[c.pos + 1].t == Token::T::Punct &&
             toks[c.pos + 1].s[0] == ':') {
        // A label records how many instructions precede it, so it marks the next one, on this line
        // or a later one. After the last instruction it holds code.size(), one past the end.
        current->labels.push_back({lineNo, std::move(c.next().s), current->code.size()});
        c.next();
      }
      if (c.atEnd()) continue;
      if (c.peek().t != Token::T::Ident) throw Fail{"expected a directive or mnemonic, found " + Describe(c.peek())};
      std::string lower = Lower(c.peek().s);
      std::string_view word = lower;  // compared by size first
      if (current != nullptr) {
        c.next();
        if (word == "end_program") {
          ExpectEnd(c);
          current = nullptr;
          continue;
        }
        // The throw leaves the outer program open, so the lines after this one still go to it.
        if (word == "program") throw Fail{"'program' inside program '" + current->name + "' (missing 'END_PROGRAM'?)"};
        Instruction ins;
        ins.line = lineNo;
        // `word` is a view of `lower`, so it must not be used after this move.
        ins.mnemonic = std::move(lower);
        ins.operands = ParseOperands(c, lineNo);
        current->code.push_back(std::move(ins));
        continue;
      }
      c.next();
      Header& h = src.header;
      if (word == "app") {
        std::string name = c.peek().t == Token::T::Text ? c.next().s : ExpectIdent(c, "an application name");
        if (name.size() > 15) throw Fail{"application name longer than 15 characters"};
        // The escapes \0 and \x00 can put a NUL into a quoted name.
        if (name.find('\0') != std::string::npos) throw Fail{"application name with a NUL"};
        h.name = name;
        h.line = lineNo;
        ExpectEnd(c);
      } else if (word == "cycletime") {
        h.cycleUs = static_cast<uint32_t>(ExpectInt(c, "a cycle time in microseconds", 0, UINT32_MAX));
        ExpectEnd(c);
      } else if (word == "start") {
        if (c.word("run")) h.startMode = 0;
        else if (c.word("stop")) h.startMode = 1;
        else throw Fail{"expected 'run' or 'stop'"};
        ExpectEnd(c);
      } else if (word == "depth") {
        h.callDepth = static_cast<uint16_t>(ExpectInt(c, "a call depth limit", 0, 65535));
        ExpectEnd(c);
      } else if (word == "appid") {
        // The first word must not be 0; the second may be, and may be left out.
        h.appId1 = static_cast<uint32_t>(ExpectInt(c, "an identity word", 1, UINT32_MAX));
        if (!c.atEnd()) h.appId2 = static_cast<uint32_t>(ExpectInt(c, "an identity word", 0, UINT32_MAX));
        ExpectEnd(c);
      } else if (word == "codeid") {
        h.codeId = static_cast<uint32_t>(ExpectInt(c, "a code identity", 0, UINT32_MAX));
        ExpectEnd(c);
      } else if (word == "var") {
        src.vars.push_back(ParseVar(c, lineNo));
      } else if (word == "program") {
        Program p;
        p.line = lineNo;
        p.name = ExpectIdent(c, "a program name");
        if (c.word("kind")) p.kind = static_cast<uint16_t>(ExpectInt(c, "a program kind", 0, 65535));
        ExpectEnd(c);
        // Names are compared in lower case, so Main and MAIN clash.
        if (!programNames.insert(Lower(p.name)).second) throw Fail{"program '" + p.name + "' defined twice"};
        src.programs.push_back(std::move(p));
        current = &src.programs.back();
      } else if (word == "list") {
        NamedList l;
        l.line = lineNo;
        l.name = c.peek().t == Token::T::Text ? c.next().s : ExpectIdent(c, "a list name");
        if (!c.atEnd()) l.programs = ParseOperands(c, lineNo);
        src.lists.push_back(std::move(l));
      } else if (word == "step" || word == "transition" || word == "function" || word == "class" ||
                 word == "instance") {
        Named n;
        n.line = lineNo;
        // Names as the image holds them may need quotes: function "A-B".
        n.name = c.peek().t == Token::T::Text ? c.next().s : ExpectIdent(c, "a name");
        n.args = ParseOperands(c, lineNo);
        auto& dest = word == "step" ? src.steps : word == "transition" ? src.transitions
                   : word == "function" ? src.functions : word == "class" ? src.classes : src.instances;
        dest.push_back(std::move(n));
      } else if (word == "end_program") {
        throw Fail{"'END_PROGRAM' outside a program"};
      } else {
        Named n;
        n.line = lineNo;
        // An unknown directive is no error here: it is kept as a setting under its lower-case
        // name, so a misspelt one adds no Diag. The move also ends the use of `word`.
        n.name = std::move(lower);
        n.args = ParseOperands(c, lineNo);
        src.settings.push_back(std::move(n));
      }
    } catch (const Fail& f) {
      // Reading goes on with the next line. Values stored before the throw stay, such as a cycle
      // time followed by extra text, so the result is complete only if no Diag was added.
      diags.push_back({lineNo, f.msg});
    }
  }
  // Reported at the line that opened the program, since the missing end has no line of its own.
  if (current != nullptr) diags.push_back({current->line, "program '" + current->name + "' has no 'END_PROGRAM'"});
  return src;
}

}  // namespace z9asm
