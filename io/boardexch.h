// Board exchange: the per-cycle entry point of the board I/O driver
// (BoardIO_Exchange, declared in io/boardio.h): presence check of the
// backplane slots 0..2, configuration pass, periodic driver work, the
// exchange of every configured record, and every 8000 ms the error pass
// that reports each first-group board record whose slot is not OK.
#pragma once

#include <cstdint>

struct Z9Database;
struct IoRec;

// Presence check (not in the first cycle): register 0 of slots 0..2 against
// their expected ID; a wrong byte takes the slot out of the exchange, a
// right byte after a miss marks it reappeared.
void BoardIO_CheckBoards();

// Exchange routines of the backplane boards.
void BoardIO_ReadDI(const IoRec& rec, Z9Database* db);
void BoardIO_WriteDO(const IoRec& rec, Z9Database* db);
void BoardIO_ReadAI(const IoRec& rec, Z9Database* db);
void BoardIO_WriteAO(const IoRec& rec, Z9Database* db);
void BoardIO_ReadFreqBoard(const IoRec& rec, Z9Database* db);
void BoardIO_ReadPwmInputs(const IoRec& rec, Z9Database* db);
void BoardIO_ReadCounterStatus(const IoRec& rec, Z9Database* db);
