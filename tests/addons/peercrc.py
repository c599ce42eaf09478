"""CRC-16 of the test peers (reflected polynomial 0xA001, initial value
0xFFFF, no final exclusive-or), table driven; written apart from the
runtime's own."""


def _crc_table():
    table = []
    for n in range(256):
        crc = n
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC_TABLE = _crc_table()


def crc16(data):
    """CRC-16 with the reflected polynomial 0xA001, initial 0xFFFF."""
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ CRC_TABLE[(crc ^ b) & 0xFF]
    return crc
