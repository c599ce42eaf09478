// A fuzz input handed out as the pieces a peer sends: the first byte of each
// piece gives its length (mod `most`; 0 stands for nothing ready yet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct FuzzPieces {
  const uint8_t* in = nullptr;
  size_t left = 0;

  // Copies the next piece (at most n bytes) into buf; answers its length.
  uint16_t Next(uint16_t n, uint8_t* buf, size_t most) {
    size_t piece = in[0] % most;
    ++in;
    --left;
    if (piece > left) piece = left;
    if (piece > n) piece = n;
    std::memcpy(buf, in, piece);
    in += piece;
    left -= piece;
    return static_cast<uint16_t>(piece);
  }
};
