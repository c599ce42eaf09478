/* Modbus TCP test client on libmodbus: checks a slave laid out as the slave
 * process test builds it (unit 1; holding 0..199 with register 0 mapped to a
 * variable the program copies, plus one, to holding 1 and input register 0;
 * coils 0..1999 with coil 0 mapped to a BOOL that discrete input 0 shows).
 * Usage: z9_mbclient HOST PORT. Prints one line per failed check; exit 0
 * when all pass. */
#include <errno.h>
#include <modbus.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int failures = 0;
/* A failed check is counted and the run goes on, so one run shows all failures. The message
   arguments are evaluated only on failure, after the condition, which lets them show errno or the
   values just read. */
#define CHECK(cond, ...)                  \
  do {                                    \
    if (!(cond)) {                        \
      printf("FAIL %d: ", __LINE__);      \
      printf(__VA_ARGS__);                \
      printf("\n");                       \
      ++failures;                         \
    }                                     \
  } while (0)

static modbus_t* open_ctx(const char* host, int port) {
  modbus_t* c = modbus_new_tcp(host, port);
  if (c == NULL || modbus_connect(c) != 0) {
    /* Without a connection no check makes sense, so the program ends with 2, apart from the 1 for
       failed checks. */
    printf("FAIL connect: %s\n", modbus_strerror(errno));
    exit(2);
  }
  modbus_set_slave(c, 1);
  modbus_set_response_timeout(c, 2, 0);
  return c;
}

static void pause_ms(int ms) {
  /* The nanosecond part must stay below one second, hence the split: 20 ms becomes 0 s and
     20000000 ns. */
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Raw frame on the context's socket: MBAP header + pdu; answer length or -1. */
static int raw(modbus_t* c, const uint8_t* pdu, int n, uint8_t* ans, int room, int timeout_ms) {
  /* Each frame gets a new transaction id, so a late answer to an earlier frame shows up as -2 and
     is not taken for the current one. */
  static uint16_t tid = 0x4000;
  uint8_t f[300];
  ++tid;
  /* The pdu passed in begins with the unit id, which the MBAP length includes, so n goes in
     unchanged. Six bytes make a frame of 12. */
  f[0] = tid >> 8; f[1] = tid & 0xFF; f[2] = 0; f[3] = 0; f[4] = n >> 8; f[5] = n & 0xFF;
  memcpy(f + 6, pdu, n);
  int s = modbus_get_socket(c);
  if (write(s, f, 6 + n) != 6 + n) return -1;
  int got = 0;
  /* TCP may deliver the answer in pieces. Once six bytes are in, the length field tells where the
     answer ends, which saves a last 200 ms wait. */
  while (got < room) {
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, got == 0 ? timeout_ms : 200) <= 0) break;
    int r = (int)read(s, ans + got, room - got);
    if (r <= 0) break;
    got += r;
    if (got >= 6 && got >= 6 + ((ans[4] << 8) | ans[5])) break;
  }
  if (got == 0) return -1;
  if (got >= 2 && (ans[0] != f[0] || ans[1] != f[1])) return -2;
  return got;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* host = argv[1];
  int port = atoi(argv[2]);
  modbus_t* a = open_ctx(host, port);
  modbus_t* b = open_ctx(host, port);
  uint16_t regs[200];
  uint8_t bits[2000];

  /* 6 on one connection; the program's copy (+1) read back on the other (3, 4). */
  CHECK(modbus_write_register(a, 0, 41) == 1, "fc6: %s", modbus_strerror(errno));
  int seen = 0;
  /* The copy appears only after the program has run, so this polls for about two seconds before
     giving up. */
  for (int i = 0; i < 100 && !seen; ++i) {
    if (modbus_read_registers(b, 0, 2, regs) == 2 && regs[0] == 41 && regs[1] == 42) seen = 1;
    else pause_ms(20);
  }
  CHECK(seen, "fc3: holding 0-1 = %u %u, want 41 42", regs[0], regs[1]);
  CHECK(modbus_read_input_registers(b, 0, 1, regs) == 1 && regs[0] == 42, "fc4: %u", regs[0]);

  /* 16 and 3 across connections; the 125-register limit. */
  uint16_t w[100];
  /* These values stay in holding 50 to 149; the short fc16 check further down relies on them. */
  for (int i = 0; i < 100; ++i) w[i] = (uint16_t)(0x1000 + i);
  CHECK(modbus_write_registers(a, 50, 100, w) == 100, "fc16: %s", modbus_strerror(errno));
  CHECK(modbus_read_registers(b, 50, 100, regs) == 100 && memcmp(regs, w, 200) == 0, "fc3 after fc16");
  CHECK(modbus_read_registers(b, 0, 125, regs) == 125, "fc3 125: %s", modbus_strerror(errno));
  /* 150 + 51 = 201 reaches one register past the area of 200. */
  CHECK(modbus_read_registers(b, 150, 51, regs) == -1 && errno == EMBXILADD, "fc3 past the area");

  /* 5, 15 and 1; coil 0 reaches discrete input 0 through the program (2). */
  CHECK(modbus_write_bit(a, 0, 1) == 1, "fc5: %s", modbus_strerror(errno));
  uint8_t on[40];
  /* libmodbus keeps one byte per coil, and packs them into bits only on the wire. */
  for (int i = 0; i < 40; ++i) on[i] = (uint8_t)(i % 3 == 0);
  CHECK(modbus_write_bits(a, 100, 40, on) == 40, "fc15: %s", modbus_strerror(errno));
  CHECK(modbus_read_bits(b, 100, 40, bits) == 40 && memcmp(bits, on, 40) == 0, "fc1 after fc15");
  CHECK(modbus_read_bits(b, 0, 2000, bits) == 2000, "fc1 2000: %s", modbus_strerror(errno));
  seen = 0;
  for (int i = 0; i < 100 && !seen; ++i) {
    if (modbus_read_input_bits(b, 0, 1, bits) == 1 && bits[0] == 1) seen = 1;
    else pause_ms(20);
  }
  CHECK(seen, "fc2: discrete input 0 follows coil 0");

  /* Raw frames. */
  uint8_t ans[300];
  int n;
  uint8_t diag[] = {1, 8, 0, 0, 0xA5, 0x5A};
  n = raw(a, diag, 6, ans, sizeof ans, 2000);
  CHECK(n == 12 && memcmp(ans + 6, diag, 6) == 0, "fc8 echo: %d", n);
  uint8_t diag1[] = {1, 8, 0, 1, 0, 0};
  n = raw(a, diag1, 6, ans, sizeof ans, 2000);
  /* An exception answer has 9 bytes: six of header, the unit, the function code with 0x80 added (8
     becomes 0x88) and the exception code. */
  CHECK(n == 9 && ans[7] == 0x88 && ans[8] == 1, "fc8 sub 1: %d", n);
  uint8_t id[] = {1, 0x2B, 0x0E, 1, 0};
  n = raw(a, id, 5, ans, sizeof ans, 2000);
  /* Byte 13 is the number of objects; the first one follows with its id, its length and its text
     from byte 16. */
  CHECK(n > 14 && ans[7] == 0x2B && ans[13] == 3 && ans[14] == 0 && ans[15] == 6 && memcmp(ans + 16, "Dravex", 6) == 0,
        "fc43 basic: %d", n);
  uint8_t idbad[] = {1, 0x2B, 0x0E, 1, 3};
  n = raw(a, idbad, 5, ans, sizeof ans, 2000);
  CHECK(n == 9 && ans[7] == 0xAB && ans[8] == 2, "fc43 object 3: %d", n);
  /* 126 is one over the limit for a read, though the area has that many registers. It goes out raw
     because libmodbus refuses such a count itself. */
  uint8_t over[] = {1, 3, 0, 0, 0, 126};
  n = raw(a, over, 6, ans, sizeof ans, 2000);
  CHECK(n == 9 && ans[7] == 0x83 && ans[8] == 2, "fc3 126: %d", n);
  uint8_t over1[] = {1, 1, 0, 0, 0x07, 0xD1};
  n = raw(a, over1, 6, ans, sizeof ans, 2000);
  CHECK(n == 9 && ans[7] == 0x81 && ans[8] == 2, "fc1 2001: %d", n);
  /* The register count is left out, while the MBAP length matches what is sent, so the slave gets
     a complete frame with a request that is too short. */
  uint8_t shortf[] = {1, 3, 0, 0};
  n = raw(a, shortf, 4, ans, sizeof ans, 2000);
  CHECK(n == 9 && ans[7] == 0x83 && ans[8] == 3, "short fc3: %d", n);
  uint8_t short16[] = {1, 16, 0, 60, 0, 4, 8, 1, 2, 3, 4};
  n = raw(a, short16, sizeof short16, ans, sizeof ans, 2000);
  CHECK(n == 9 && ans[7] == 0x90 && ans[8] == 3, "fc16 with fewer data bytes: %d", n);
  /* Holding 60 is the eleventh register written from 50 on, so it must still hold 0x1000 + 10. */
  CHECK(modbus_read_registers(b, 60, 4, regs) == 4 && regs[0] == 0x1000 + 10 && regs[3] == 0x1000 + 13,
        "fc16 short frame wrote nothing");
  uint8_t foreign[] = {9, 3, 0, 0, 0, 1};
  /* Silence is the right answer here and the whole timeout is waited out, so it is kept short. */
  n = raw(a, foreign, 6, ans, sizeof ans, 500);
  CHECK(n == -1, "foreign unit answered: %d", n);
  uint8_t broadcast[] = {0, 3, 0, 0, 0, 1};
  n = raw(a, broadcast, 6, ans, sizeof ans, 2000);
  /* 11 bytes are a normal answer with one register: six of header, unit, function, byte count and
     two of data. */
  CHECK(n == 11 && ans[6] == 0 && ans[7] == 3, "unit 0 over TCP: %d", n);
  /* The connection still works after all of it. */
  CHECK(modbus_read_registers(a, 0, 1, regs) == 1 && regs[0] == 41, "fc3 at the end");

  /* Closing comes first, as modbus_free releases the context but does not close its socket. */
  modbus_close(a);
  modbus_close(b);
  modbus_free(a);
  modbus_free(b);
  printf("%s\n", failures ? "FAILED" : "ALL OK");
  return failures ? 1 : 0;
}
