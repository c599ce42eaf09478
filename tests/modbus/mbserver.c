/* Modbus TCP test server on libmodbus for the master process tests: holding
 * and input register i start at 1000 + i, coils and discrete inputs at
 * i mod 2. Every request is printed as "REQ function address count" (and
 * after a write, "REG address value" for each register written), flushed.
 * Usage: z9_mbserver ADDR PORT. Serves one connection after another until
 * killed. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s ADDR PORT\n", argv[0]);
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
  modbus_mapping_t* map = modbus_mapping_new(2000, 2000, 500, 500);
  if (ctx == NULL || map == NULL) return 1;
  for (int i = 0; i < 500; ++i) {
    map->tab_registers[i] = (uint16_t)(1000 + i);
    map->tab_input_registers[i] = (uint16_t)(1000 + i);
  }
  for (int i = 0; i < 2000; ++i) {
    map->tab_bits[i] = (uint8_t)(i % 2);
    map->tab_input_bits[i] = (uint8_t)(i % 2);
  }
  int listener = modbus_tcp_listen(ctx, 1);
  if (listener < 0) return 1;
  printf("READY\n");
  fflush(stdout);
  for (;;) {
    int s = modbus_tcp_accept(ctx, &listener);
    if (s < 0) continue;
    for (;;) {
      uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
      int n = modbus_receive(ctx, q);
      if (n < 0) break;
      if (n == 0) continue;
      int h = modbus_get_header_length(ctx);
      int fn = q[h];
      int addr = (q[h + 1] << 8) | q[h + 2];
      int count = (fn == 5 || fn == 6) ? 1 : ((q[h + 3] << 8) | q[h + 4]);
      printf("REQ %d %d %d\n", fn, addr, count);
      modbus_reply(ctx, q, n, map);
      if (fn == 6 || fn == 16) {
        for (int i = 0; i < count && addr + i < 500; ++i) printf("REG %d %d\n", addr + i, map->tab_registers[addr + i]);
      }
      fflush(stdout);
    }
    close(s);
  }
}
