// The application of the bindings fuzz targets: a redundant pair of
// partners whose bound variables cover every value type, a STRING, the
// status kinds, time of day and date; built once, with a copy of its
// database as built for every input to start from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/bindings.h"
#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/lifecycle.h"
#include "platform/host/vmmem.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace bindfuzz {

using z9img::Bytes;

// Appends the low byte first; bits above the lower 16 are dropped.
inline void Le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Holds one database for the life of the process. Restore copies the snapshot over it in place, so
// db, partners and the addresses stored inside the database stay valid from input to input.
struct World {
  Z9Database* db = nullptr;
  uint32_t dbSize = 0;
  std::vector<uint8_t> snapshot;
  Z9BindPartner* partners = nullptr;

  // `address`: the partners' address in their records.
  explicit World(const std::string& address) {
    z9img::ImageBuilder b;
    b.SetName("BINDFUZZ");
    struct Bound {
      uint8_t type, kind;
      uint16_t index, id;
    };
    // The initializers run in order, so each Add call creates its variable and puts the index it
    // returns into the entry. The last three entries share id 9: one received value feeds a time
    // of day, a date and a plain DINT.
    std::vector<Bound> bound = {
        {Z9TYPE_DINT, kZ9BindPartnerStatus, b.AddDint(), 0},
        {Z9TYPE_DINT, kZ9BindPairStatus, b.AddDint(), 1},
        {Z9TYPE_DINT, kZ9BindStatusBit + 16 * 2, b.AddDint(), 0},
        {Z9TYPE_BOOL, kZ9BindValue, b.AddBool(), 2},
        {Z9TYPE_INT, kZ9BindValue, b.AddInt(), 3},
        {Z9TYPE_DINT, kZ9BindValue, b.AddDint(), 4},
        {Z9TYPE_REAL, kZ9BindValue, b.AddReal(), 5},
        {Z9TYPE_LINT, kZ9BindValue, b.AddLint(), 6},
        {Z9TYPE_LREAL, kZ9BindValue, b.AddLreal(), 7},
        {Z9TYPE_STRING, kZ9BindValue, b.AddString(10), 8},
        {Z9TYPE_DINT, kZ9BindTimeOfDay, b.AddDint(), 9},
        {Z9TYPE_DINT, kZ9BindDate, b.AddDint(), 9},
        {Z9TYPE_DINT, kZ9BindValue, b.AddDint(), 9},
    };
    Bytes partnerList, vars;
    // Both partners get the same 13 entries, so they write the same variables. The first partner's
    // entries start at 0 and the second's at 13, which must match the order in which they are
    // appended to vars.
    for (uint16_t k = 0; k < 2; ++k) {
      Bytes rec = z9img::BindingPartnerRecord(static_cast<uint16_t>(15500 + k), k == 0 ? kZ9BindPairFirst : kZ9BindPairSecond,
                                static_cast<uint16_t>(bound.size() * k), static_cast<uint16_t>(bound.size()), address);
      partnerList.insert(partnerList.end(), rec.begin(), rec.end());
      for (const Bound& v : bound) {
        vars.push_back(v.type);
        vars.push_back(v.kind);
        Le16(vars, v.index);
        Le16(vars, v.id);
      }
    }
    // The partner list ends with a 16-bit zero, the variable list with a single zero byte where
    // the next entry's type would stand.
    Le16(partnerList, 0);
    vars.push_back(0);
    b.SetBindingLists(partnerList, vars);
    b.SetCycleList({b.AddProgram({68})});
    std::vector<uint8_t> bytes = b.Build();
    VmAddr image = VmMem_Alloc(static_cast<uint32_t>(bytes.size()));
    std::memcpy(VmMem_Ptr(image), bytes.data(), bytes.size());
    const Z9CodeImage* code = VmMem_As<const Z9CodeImage>(image);
    uint16_t r = Z9Code_CheckImage(code);
    // Each step runs only if those before it succeeded, so r keeps the first error.
    if (r == 0) r = Z9Db_Create(code, &db, &dbSize);
    if (r == 0) r = Z9VM_InitDb(code, db, false);
    // The count is checked too, because the code below and the fuzz targets index partners[0] and
    // partners[1] directly.
    if (r != 0 || db->table[Z9DB_PARTNERS].used < 2) {
      std::fprintf(stderr, "fuzz database not built: %u\n", r);
      std::abort();
    }
    partners = Z9Db_Table<Z9BindPartner>(db, Z9DB_PARTNERS);
    // Set before the snapshot is taken, so every Restore brings back two connected partners.
    for (int k = 0; k < 2; ++k) partners[k].state = kZ9BindConnected;
    snapshot.assign(reinterpret_cast<uint8_t*>(db), reinterpret_cast<uint8_t*>(db) + dbSize);
  }

  // The database back as built.
  void Restore() { std::memcpy(db, snapshot.data(), dbSize); }
};

}  // namespace bindfuzz
