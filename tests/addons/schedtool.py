#!/usr/bin/python3
"""Schedule tool client: talks to the schedule file server the way the PC tool
does (challenge, login, upload with its CRC list, download, clock read and
set), with knobs for faults. Written from the protocol alone.

Prints one JSON object with what happened on stdout.
"""
import argparse
import json
import socket
import struct
import sys
import time

from peercrc import crc16


def login_crc(key, challenge, command):
    k = struct.pack('<I', key & 0xFFFFFFFF)
    m = struct.pack('<i', command)
    mix = bytearray()
    for i in range(4):
        mix += bytes([k[i], challenge[i], m[i]])
    return crc16(mix)


def recv_exact(s, n, slow=0.0):
    out = b''
    while len(out) < n:
        part = s.recv(1 if slow else n - len(out))
        if not part:
            raise EOFError('closed after %d of %d bytes' % (len(out), n))
        out += part
        if slow:
            time.sleep(slow)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--host', required=True)
    ap.add_argument('--port', type=int, default=49495)
    ap.add_argument('--key', type=lambda v: int(v, 0), default=0)
    ap.add_argument('--op', required=True,
                    choices=['upload', 'download', 'clockget', 'clockset', 'nothing', 'nochallenge'])
    ap.add_argument('--file', help='file to upload / where to write a download')
    ap.add_argument('--date', type=int, default=0)
    ap.add_argument('--time', type=int, default=0)
    ap.add_argument('--size', type=int, help='upload: size announced (default: the file size)')
    ap.add_argument('--wrong-answer', action='store_true', help='a wrong login CRC')
    ap.add_argument('--split-login', action='store_true', help='the login answer in two pieces')
    ap.add_argument('--bad-crc-list', action='store_true', help='upload: one CRC entry wrong')
    ap.add_argument('--bad-clock-ack', action='store_true', help='clock read: a wrong acknowledgement')
    ap.add_argument('--bad-clock-crc', action='store_true', help='clock set: a wrong frame CRC')
    ap.add_argument('--close-after', type=int, default=-1, help='upload: close after N blocks')
    ap.add_argument('--silent-after', type=int, default=-1, help='upload: go silent after N blocks')
    ap.add_argument('--slow', type=float, default=0.0, help='read byte by byte with this pause')
    ap.add_argument('--then', default='', help='after a clock command: a second command (clockget)')
    ap.add_argument('--timeout', type=float, default=60.0)
    a = ap.parse_args()

    result = {}
    s = socket.create_connection((a.host, a.port), timeout=a.timeout)
    try:
        if a.op == 'nochallenge':
            # Connect and say nothing: the server drops the client when idle.
            try:
                recv_exact(s, 4)
                data = s.recv(1)
                result['closed'] = data == b''
            except (EOFError, ConnectionError):
                result['closed'] = True
            print(json.dumps(result))
            return 0

        sent = {}

        def login(command):
            challenge = recv_exact(s, 4, a.slow)
            crc = login_crc(a.key, challenge, command)
            if a.wrong_answer:
                crc ^= 0x0101
            answer = struct.pack('<i', command) + bytes([crc & 0xFF, crc >> 8])
            sent['answer'] = answer
            if a.split_login:
                s.sendall(answer[:4])
                time.sleep(0.2)
                s.sendall(answer[4:])
            else:
                s.sendall(answer)

        def clock_get():
            login(-1)
            frame = recv_exact(s, 10, a.slow)
            date, tod = struct.unpack('<ii', frame[:8])
            crc_ok = crc16(frame[:8]) == frame[8] | (frame[9] << 8)
            out = {'date': date, 'time': tod, 'crc_ok': crc_ok}
            if date == 0 and tod == 0 and a.wrong_answer:
                return out
            ack = crc16(bytes([frame[0], frame[2], frame[4], frame[6]]))
            if a.bad_clock_ack:
                ack ^= 0xFFFF
            s.sendall(bytes([ack & 0xFF, ack >> 8]))
            return out

        if a.op == 'upload':
            data = open(a.file, 'rb').read()
            size = a.size if a.size is not None else len(data)
            login(size)
            blocks = []
            for i in range(0, size, 2000):
                block = data[i:i + 2000]
                if a.close_after >= 0 and len(blocks) == a.close_after:
                    s.close()
                    result['closed_early'] = True
                    print(json.dumps(result))
                    return 0
                if a.silent_after >= 0 and len(blocks) == a.silent_after:
                    got = s.recv(1)
                    result['dropped'] = got == b''
                    print(json.dumps(result))
                    return 0
                s.sendall(block)
                blocks.append(crc16(block))
            if a.bad_crc_list and blocks:
                blocks[-1] ^= 0x5555
            s.sendall(b''.join(bytes([c & 0xFF, c >> 8]) for c in blocks))
            result['blocks'] = len(blocks)
            try:
                ack = recv_exact(s, 6, a.slow)
                result['ack'] = ack.hex()
                result['ack_ok'] = ack == sent['answer']
            except (EOFError, ConnectionError) as e:
                result['ack'] = None
                result['error'] = str(e)
        elif a.op == 'download':
            login(0)
            size = struct.unpack('<i', recv_exact(s, 4, a.slow))[0]
            result['size'] = size
            if size > 0:
                data = recv_exact(s, size, a.slow)
                nblocks = (size + 1999) // 2000
                crcs = recv_exact(s, 2 * nblocks, a.slow)
                ok = all(crc16(data[i * 2000:(i + 1) * 2000]) == crcs[2 * i] | (crcs[2 * i + 1] << 8)
                         for i in range(nblocks))
                result['crc_ok'] = ok
                result['blocks'] = nblocks
                if a.file:
                    open(a.file, 'wb').write(data)
        elif a.op == 'clockget':
            result.update(clock_get())
        elif a.op == 'clockset':
            login(-2)
            frame = struct.pack('<ii', a.date, a.time)
            crc = crc16(frame)
            if a.bad_clock_crc:
                crc ^= 0x00FF
            frame += bytes([crc & 0xFF, crc >> 8])
            s.sendall(frame)
            try:
                ack = recv_exact(s, 2, a.slow)
                want = crc16(bytes([frame[1], frame[3], frame[5], frame[7]]))
                result['ack_ok'] = ack[0] | (ack[1] << 8) == want
            except (EOFError, ConnectionError):
                result['ack_ok'] = None
        elif a.op == 'nothing':
            login(-3)
            result['new_challenge'] = len(recv_exact(s, 4, a.slow)) == 4
        if a.then == 'clockget':
            result['then'] = clock_get()
        # A refused command: the server waits for us to close.
    except (EOFError, ConnectionError, socket.timeout) as e:
        result['error'] = str(e)
    finally:
        s.close()
    print(json.dumps(result))
    return 0


if __name__ == '__main__':
    sys.exit(main())
