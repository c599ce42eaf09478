"""pymodbus servers for the master process tests, one per process:

    mbpeers.py udp ADDR PORT | rtu DEVICE | ascii DEVICE

Unit 1; holding and input register i hold 2000 + i (UDP), 3000 + i (RTU),
4000 + i (ASCII). Every request is printed as "REQ function address count"
(flushed), so that the test sees what arrived."""
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


class LoggingContext(ModbusSlaveContext):
    def getValues(self, fc_as_hex, address, count=1):
        print("REQ %d %d %d" % (fc_as_hex, address, count), flush=True)
        return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        print("REQ %d %d %d" % (fc_as_hex, address, len(values)), flush=True)
        for i, v in enumerate(values):
            print("REG %d %d" % (address + i, int(v)), flush=True)
        return super().setValues(fc_as_hex, address, values)


def context(base):
    regs = [base + i for i in range(200)]
    slave = LoggingContext(hr=ModbusSequentialDataBlock(0, list(regs)),
                           ir=ModbusSequentialDataBlock(0, list(regs)),
                           co=ModbusSequentialDataBlock(0, [0] * 200),
                           di=ModbusSequentialDataBlock(0, [0] * 200), zero_mode=True)
    return ModbusServerContext(slaves={1: slave}, single=False)


def main():
    from pymodbus.server import StartSerialServer, StartUdpServer
    kind = sys.argv[1]
    print("READY", flush=True)
    if kind == "udp":
        StartUdpServer(context=context(2000), address=(sys.argv[2], int(sys.argv[3])))
    elif kind == "rtu":
        StartSerialServer(context=context(3000), framer=ModbusRtuFramer, port=sys.argv[2], baudrate=19200,
                          timeout=0.05)
    else:
        StartSerialServer(context=context(4000), framer=ModbusAsciiFramer, port=sys.argv[2], baudrate=19200,
                          timeout=0.05)


if __name__ == "__main__":
    main()
