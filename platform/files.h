// File access by narrow controller path, for the standard library's file
// functions, the CSV log block, the send-file client and the redundancy.
//
// Paths are in the controller's form ("\System_Disk\Orvane\x.txt", either
// slash) and are mapped into the data root; a path the mapping refuses fails
// as a missing file would. Handles are C streams; null means none. Every
// failure is a result (null, false, 0); nothing is reported.
#pragma once

#include <cstdint>
#include <cstdio>

using FileHandle = std::FILE*;

// Mode "wb" when write is set, else "rb". Null on failure.
FileHandle File_Open(const char* path, bool write);
// Mode "ab" (created when missing). Null on failure.
FileHandle File_OpenAppend(const char* path);
// Closes; nothing (true) for null. False when the stream met an error: a
// write that failed before or at the close (what it still buffered did not
// reach the file).
bool File_Close(FileHandle file);
// End-of-file state; true for null.
bool File_Eof(FileHandle file);
// Reads one block of n bytes: true only when all n were read; false for null.
bool File_Read(FileHandle file, void* buffer, size_t n);
// Writes one block of n bytes: true only when it was written whole.
bool File_Write(FileHandle file, const void* bytes, size_t n);
// Reads one line: at most (max mod 256) characters and never more than 255;
// CR is dropped, LF ends the line and is not stored, the end of the file ends
// it. A NUL follows the stored characters, so the buffer must hold that many
// characters + 1. Answers the number stored (0 for a null file).
uint32_t File_ReadLine(FileHandle file, char* buffer, uint32_t max);
// Writes the text and then CR LF; true when both were written.
bool File_WriteLine(FileHandle file, const char* text);
// True when a file or folder matches the path; '*' and '?' in the last
// component match any entry of its folder, without regard to case.
bool File_Exists(const char* path);
// Size in bytes (low 32 bits); 0 when absent or a folder.
uint32_t File_Size(const char* path);
// Copies a file, replacing an existing destination. The destination is
// written beside itself and renamed into place, so a failed copy leaves it
// as it was.
bool File_Copy(const char* from, const char* to);
// Deletes a file (not a folder).
bool File_Delete(const char* path);
// Moves or renames a file or folder; fails when the destination exists.
bool File_Move(const char* from, const char* to);
