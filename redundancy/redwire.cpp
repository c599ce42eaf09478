/*
 * Defines the byte layouts the redundancy pair exchanges and the checks on what may be exchanged.
 * Each encoder has a decoder using the same fixed offsets, so the two must change together. The
 * code info is little-endian, whereas the settings and the piece headers are big-endian. Outgoing
 * records are gathered in a packer, which must be initialised first and flushed after the last
 * append, since appending alone may leave bytes in the buffer.
 */
#include "redundancy/redwire.h"

#include <strings.h>

#include <cstring>

#include "kernel/database.h"
#include "platform/bytes.h"

namespace {

constexpr int kExchanged[] = {0, 4, 5, 6, 7, 8, 9, 10, 14, 15, 18, 20, 21, 23, 35, 39};

bool EqualNoCase(const uint8_t* a, size_t n, const char* b) {
  size_t m = std::strlen(b);
  // Comparing lengths first keeps the loop inside both texts and rules out a match on a mere
  // prefix.
  if (n != m) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = a[i], y = static_cast<uint8_t>(b[i]);
    if (x == 0) return false;
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool Red_IsExchangedTable(int table) {
  for (int t : kExchanged)
    if (t == table) return true;
  return false;
}

uint32_t Red_ExchangedSize(int table, const Z9DbTable& t) {
  if (!Red_IsExchangedTable(table)) return 0;
  uint64_t size = Z9Db_TableSize(t);
  // Rounds up to a multiple of 8, so 13 bytes become 16. The sum is done in 64 bits so that it
  // cannot wrap; a result too large for 32 bits is reported as 0, which means nothing to exchange.
  size = (size + 7) & ~uint64_t{7};
  return size > 0xFFFFFFF8u ? 0 : static_cast<uint32_t>(size);
}

bool Red_PieceFits(const Z9Database* db, uint32_t dbSize, int table, uint32_t offset,
                   uint32_t length) {
  if (db == nullptr || table < 0 || table >= Z9DB_TABLE_COUNT) return false;
  if (length == 0 || length > kRedReceiveMax) return false;
  const Z9DbTable& t = db->table[table];
  uint32_t size = Red_ExchangedSize(table, t);
  // Testing the offset first keeps the subtraction from wrapping. With size 16 and offset 12, a
  // length of 4 passes and 5 fails.
  if (size == 0 || offset > size || length > size - offset) return false;
  // The table itself must lie in the block: the descriptors are the
  // backup's own, but the check costs nothing.
  VmAddr base = VmMem_Addr(db);
  if (t.data < base) return false;
  uint64_t start = uint64_t{t.data - base} + offset;
  // The lower bound keeps a piece from overwriting the database header; the upper one matters
  // because the rounded size may reach past the table's real end.
  return start >= Z9DB_HEADER_SIZE && start + length <= dbSize;
}

bool Red_ScheduleNameOk(const uint8_t* folder, size_t folderLength, const uint8_t* name,
                        size_t nameLength) {
  return EqualNoCase(folder, folderLength, kRedScheduleFolder) &&
         EqualNoCase(name, nameLength, kRedScheduleName);
}

void Red_Frame(uint8_t out[4], uint8_t mode, uint8_t code) {
  out[0] = '{';
  out[1] = mode;
  out[2] = code;
  out[3] = '}';
}

bool Red_IsFrame(const uint8_t in[4]) { return in[0] == '{' && in[3] == '}'; }

// Bytes not written stay zero. The monitor pairs start at 13, the port codes at 45 and the
// schedule size at 205, followed by the schedule CRC with its low byte first.
void RedInfo_Encode(const RedCodeInfo& info, uint8_t out[kRedInfoSize]) {
  std::memset(out, 0, kRedInfoSize);
  Red_Frame(out, info.mode, '1');
  z9::StoreLE32(out + 4, info.crc);
  z9::StoreLE32(out + 8, info.size);
  out[12] = info.monitorEnabled ? 1 : 0;
  for (int k = 0; k < kRedMonitorEntries; ++k) {
    out[13 + 2 * k] = info.monitor[k][0];
    out[14 + 2 * k] = info.monitorEnabled ? info.monitor[k][1] : 0;
  }
  std::memcpy(out + 45, info.portCodes, sizeof info.portCodes);
  z9::StoreLE32(out + 205, info.scheduleSize);
  out[209] = static_cast<uint8_t>(info.scheduleCrc);
  out[210] = static_cast<uint8_t>(info.scheduleCrc >> 8);
}

// The result is cleared before the frame is checked, so a rejected message leaves all fields zero.
bool RedInfo_Decode(const uint8_t in[kRedInfoSize], RedCodeInfo* info) {
  std::memset(info, 0, sizeof *info);
  if (!Red_IsFrame(in) || in[2] != '1') return false;
  info->mode = in[1];
  info->crc = z9::LoadLE32(in + 4);
  info->size = z9::LoadLE32(in + 8);
  info->monitorEnabled = in[12] == 1;
  for (int k = 0; k < kRedMonitorEntries; ++k) {
    uint8_t com = in[13 + 2 * k], timeout = in[14 + 2 * k];
    // A port outside 1 to 4, or monitoring switched off, gives port 0. The timeout is clamped to 1
    // to 60 in either case: a received 0 becomes 1 and 200 becomes 60.
    if (!info->monitorEnabled || com < 1 || com > 4) com = 0;
    if (timeout < 1) timeout = 1;
    if (timeout > 60) timeout = 60;
    info->monitor[k][0] = com;
    info->monitor[k][1] = timeout;
  }
  std::memcpy(info->portCodes, in + 45, sizeof info->portCodes);
  info->scheduleSize = z9::LoadLE32(in + 205);
  info->scheduleCrc = static_cast<uint16_t>(in[209] | in[210] << 8);
  return true;
}

void RedSettings_Encode(const RedSettings& s, uint8_t out[kRedSettingsSize]) {
  std::memset(out, 0, kRedSettingsSize);
  z9::StoreBE32(out, s.address);
  z9::StoreBE32(out + 4, s.mask);
  z9::StoreBE32(out + 8, s.gateway);
  // Without a clock, bytes 12 to 18 stay zero, which the decoder recognises by the zero date.
  if (s.hasClock) {
    out[12] = static_cast<uint8_t>(s.year >> 8);
    out[13] = static_cast<uint8_t>(s.year);
    out[14] = s.month;
    out[15] = s.day;
    out[16] = s.hour;
    out[17] = s.minute;
    out[18] = s.second;
  }
}

void RedSettings_Decode(const uint8_t in[kRedSettingsSize], RedSettings* s) {
  *s = RedSettings{};
  s->address = z9::LoadBE32(in);
  s->mask = z9::LoadBE32(in + 4);
  s->gateway = z9::LoadBE32(in + 8);
  s->year = static_cast<uint16_t>(in[12] << 8 | in[13]);
  s->month = in[14];
  s->day = in[15];
  s->hour = in[16];
  s->minute = in[17];
  s->second = in[18];
  // Only the date decides, because a time of 00:00:00 is a legitimate midnight.
  s->hasClock = s->year != 0 || s->month != 0 || s->day != 0;
}

bool RedSettings_ClockValid(const RedSettings& s) {
  if (!s.hasClock) return false;
  if (s.year < 2000 || s.year > 2999 || s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31 ||
      s.hour > 23 || s.minute > 59 || s.second > 59)
    return false;
  uint32_t tod = s.hour * 3600u + s.minute * 60u + s.second;
  // Times within 20 seconds of midnight are refused: 00:00:19 and 23:59:41 fail, while 00:00:20
  // and 23:59:40 (86380) pass.
  return tod >= 20 && tod <= 86380;
}

// The first four bytes echo the request being answered.
void RedAnswer_Encode(const RedAnswer& a, uint8_t out[kRedAnswerSize]) {
  std::memset(out, 0, kRedAnswerSize);
  std::memcpy(out, a.request, 4);
  out[4] = a.lan1Up;
  out[5] = static_cast<uint8_t>(a.portActivity);
  out[6] = static_cast<uint8_t>(a.portActivity >> 8);
  out[7] = a.scheduleDiffers ? 1 : 0;
}

void RedAnswer_Decode(const uint8_t in[kRedAnswerSize], RedAnswer* a) {
  std::memcpy(a->request, in, 4);
  a->lan1Up = in[4] ? 1 : 0;
  a->portActivity = static_cast<uint16_t>(in[5] | in[6] << 8);
  a->scheduleDiffers = in[7] == 1;
}

void RedPack_Init(RedPacker* p, bool (*flush)(void*, const uint8_t*, uint32_t), void* context) {
  p->used = 0;
  p->total = 0;
  p->failed = false;
  p->flush = flush;
  p->context = context;
}

// A failure is sticky: later flushes and appends return false until the packer is initialised
// again. An empty buffer succeeds without calling the callback, and the total counts only bytes
// the callback accepted.
bool RedPack_Flush(RedPacker* p) {
  if (p->failed) return false;
  if (p->used == 0) return true;
  if (!p->flush(p->context, p->buffer, p->used)) {
    p->failed = true;
    return false;
  }
  p->total += p->used;
  p->used = 0;
  return true;
}

// A record is never split between two flushes: if it does not fit behind the bytes already held,
// those go out first. One larger than the whole buffer is refused without marking the packer as
// failed.
bool RedPack_Append(RedPacker* p, const uint8_t* record, uint32_t n) {
  if (p->failed || n > kRedBufferSize) return false;
  if (p->used + n > kRedBufferSize && !RedPack_Flush(p)) return false;
  std::memcpy(p->buffer + p->used, record, n);
  p->used += n;
  return true;
}

// The length comes before the offset. A length of 300 is written as 00 00 01 2C in bytes 1 to 4.
void Red_PieceHeader(uint8_t out[9], int table, uint32_t length, uint32_t offset) {
  out[0] = static_cast<uint8_t>(table);
  z9::StoreBE32(out + 1, length);
  z9::StoreBE32(out + 5, offset);
}
