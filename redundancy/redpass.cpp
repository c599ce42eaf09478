/*
 * Turns the byte stream of one data pass into changes on the target. Red_ReceivePass loops over
 * records that each start with a type byte: table pieces are checked and read directly into the
 * database, the others go through a local buffer to the callbacks. Nothing is rolled back when a
 * pass fails, so the caller must distrust the database after a false answer.
 */
#include "redundancy/redpass.h"

#include <cstring>

#include "kernel/database.h"
#include "platform/bytes.h"

namespace {

bool Fail(RedPassTarget* t, const char* why) {
  t->refusal = why;
  return false;
}

// A length of 0 succeeds without asking the reader, which covers empty pieces and records.
bool Read(RedReader* r, uint8_t* buffer, uint32_t n) { return n == 0 || r->read(r->context, buffer, n); }

}  // namespace

bool Red_ReceivePass(RedReader* reader, RedPassTarget* t) {
  t->refusal = nullptr;
  t->pieces = 0;
  bool fileOpen = false;
  // Has to hold the largest record body: a retain block, two names of up to 255 bytes each, or
  // kRedSkipMax bytes.
  uint8_t buffer[kRedReceiveMax];
  for (;;) {
    uint8_t type;
    if (!Read(reader, &type, 1)) return Fail(t, "cut short");
    // A type below the table count is the table number itself.
    if (type < Z9DB_TABLE_COUNT) {
      uint8_t head[8];
      if (!Read(reader, head, 8)) return Fail(t, "cut short");
      uint32_t length = z9::LoadBE32(head), offset = z9::LoadBE32(head + 4);
      // Must precede the read, which writes to the computed address without a further test.
      if (!Red_PieceFits(t->db, t->dbSize, type, offset, length)) return Fail(t, "table piece outside its table");
      uint8_t* at = static_cast<uint8_t*>(Z9Db_Table(t->db, type)) + offset;
      if (!Read(reader, at, length)) return Fail(t, "cut short");
      ++t->pieces;
      continue;
    }
    switch (type) {
      case kRedRecRetainFlag: {
        uint8_t w[4];
        if (!Read(reader, w, 4)) return Fail(t, "cut short");
        if (t->retainFlag) t->retainFlag(t->context, z9::LoadLE32(w));
        break;
      }
      case kRedRecRetainBlock: {
        uint8_t block;
        if (!Read(reader, &block, 1) || !Read(reader, buffer, kRedRetainBlockBytes))
          return Fail(t, "cut short");
        // The number comes from the link and is used as an index behind the callback.
        if (block >= kRedRetainBlocks) return Fail(t, "retain block number out of range");
        if (t->retainBlock) t->retainBlock(t->context, block, buffer);
        break;
      }
      case kRedRecFileStart: {
        uint8_t lengths[2];
        if (!Read(reader, lengths, 2) || !Read(reader, buffer, lengths[0] + lengths[1]))
          return Fail(t, "cut short");
        if (fileOpen || !Red_ScheduleNameOk(buffer, lengths[0], buffer + lengths[0], lengths[1]))
          return Fail(t, "file name refused");
        if (!t->fileStart || !t->fileStart(t->context)) return Fail(t, "file not created");
        fileOpen = true;
        break;
      }
      case kRedRecFileData: {
        uint8_t l[2];
        if (!Read(reader, l, 2)) return Fail(t, "cut short");
        // Little-endian, unlike the big-endian length and offset of a table piece.
        uint32_t n = z9::LoadLE16(l);
        if (n > kRedSkipMax) return Fail(t, "file record too long");
        if (!Read(reader, buffer, n)) return Fail(t, "cut short");
        if (!fileOpen) return Fail(t, "file data without a file");
        if (!t->fileData(t->context, buffer, n)) return Fail(t, "file not written");
        break;
      }
      case kRedRecFileEnd:
        if (!fileOpen) return Fail(t, "file end without a file");
        // Cleared before the callback, since the file counts as finished even when saving it
        // fails.
        fileOpen = false;
        if (!t->fileEnd(t->context)) return Fail(t, "file not saved");
        break;
      case kRedRecEnd: {
        uint8_t settings[kRedSettingsSize];
        if (!Read(reader, settings, kRedSettingsSize)) return Fail(t, "cut short");
        // The settings are stored only for a pass whose file, if it had one, was ended.
        if (fileOpen) return Fail(t, "file not ended");
        RedSettings_Decode(settings, &t->settings);
        return true;
      }
      // An unknown record is skipped by its length: the length bytes 05 00 skip five bytes and the
      // pass goes on.
      default: {
        uint8_t l[2];
        if (!Read(reader, l, 2)) return Fail(t, "cut short");
        uint32_t n = z9::LoadLE16(l);
        if (n > kRedSkipMax) return Fail(t, "record too long");
        if (!Read(reader, buffer, n)) return Fail(t, "cut short");
        break;
      }
    }
  }
}
