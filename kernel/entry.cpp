/*
 * Defines the entry records zeroed, so each subsystem starts out absent.
 */
#include "kernel/entry.h"

Z9IoEntry Z9Entry_Io{};
Z9ModbusEntry Z9Entry_Modbus{};
Z9ShellEntry Z9Entry_Shell{};
