"""A Modbus peer that answers every request wrongly, one fault per port, for
the master's fault process test:

    mbfaultpeer.py ADDR BASE_PORT [RTU_DEVICE ASCII_DEVICE]

TCP ports BASE+0.. : silent, late (after 400 ms), wrong transaction id, wrong
unit, wrong function, exception 2, short byte count, over-long frame, closed
mid-frame. UDP port BASE+9: the reply comes from another address. The serial
devices answer with a bad CRC (RTU) and a bad LRC (ASCII)."""
import socket
import struct
import sys
import threading
import time

FAULTS = ["silent", "late", "wrongid", "wrongunit", "wrongfn", "exception", "short", "long", "closemid"]


def reply_for(fault, req):
    tid, _, _, unit, fn = struct.unpack(">HHHBB", req[:8])
    good = bytes([fn, 2, 0, 99])
    if fault == "wrongid":
        tid = (tid + 1) & 0xFFFF
    elif fault == "wrongunit":
        unit ^= 1
    elif fault == "wrongfn":
        good = bytes([fn + 1, 2, 0, 99])
    elif fault == "exception":
        good = bytes([fn | 0x80, 2])
    elif fault == "short":
        good = bytes([fn, 4, 0, 99])
    elif fault == "long":
        good = bytes([fn, 2, 0, 99, 0, 0])
    pdu = bytes([unit]) + good
    return struct.pack(">HHH", tid, 0, len(pdu)) + pdu


def serve_tcp(listener, fault):
    while True:
        conn, _ = listener.accept()
        try:
            while True:
                head = conn.recv(6)
                if len(head) < 6:
                    break
                rest = conn.recv(struct.unpack(">H", head[4:6])[0])
                req = head + rest
                print("REQ %s %d" % (fault, req[7]), flush=True)
                if fault == "silent":
                    continue
                if fault == "late":
                    time.sleep(0.4)
                ans = reply_for(fault, req)
                if fault == "closemid":
                    conn.sendall(ans[:8])
                    break
                conn.sendall(ans)
        except OSError:
            pass
        conn.close()


def serve_udp(sock, addr):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    while True:
        req, sender = sock.recvfrom(512)
        print("REQ udp-foreign %d" % req[7], flush=True)
        other.sendto(reply_for("good", req), sender)


def crc16(b):
    c = 0xFFFF
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return bytes([c & 0xFF, c >> 8])


def serve_serial(path, ascii_mode):
    import os
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    buf = b""
    while True:
        buf += os.read(fd, 256)
        if ascii_mode:
            if b"\n" not in buf:
                continue
            frame, buf = buf.split(b"\n", 1)
            req = bytes.fromhex(frame.strip()[1:-2].decode())
            print("REQ ascii-lrc %d" % req[1], flush=True)
            pdu = bytes([req[0], req[1], 2, 0, 99])
            lrc = (-sum(pdu) + 1) & 0xFF  # one off
            os.write(fd, b":" + pdu.hex().upper().encode() + ("%02X" % lrc).encode() + b"\r\n")
        else:
            if len(buf) < 8:
                continue
            req, buf = buf[:8], buf[8:]
            print("REQ rtu-crc %d" % req[1], flush=True)
            pdu = bytes([req[0], req[1], 2, 0, 99])
            c = crc16(pdu)
            os.write(fd, pdu + bytes([c[0] ^ 0xFF, c[1]]))


def main():
    addr, base = sys.argv[1], int(sys.argv[2])
    for i, fault in enumerate(FAULTS):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, base + i))
        s.listen(2)
        threading.Thread(target=serve_tcp, args=(s, fault), daemon=True).start()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((addr, base + 9))
    threading.Thread(target=serve_udp, args=(u, addr), daemon=True).start()
    if len(sys.argv) > 4:
        threading.Thread(target=serve_serial, args=(sys.argv[3], False), daemon=True).start()
        threading.Thread(target=serve_serial, args=(sys.argv[4], True), daemon=True).start()
    print("READY", flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
