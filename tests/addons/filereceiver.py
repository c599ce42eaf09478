#!/usr/bin/python3
"""File receiver for the send-file client, written from the protocol alone:
challenge, login check, header with its CRC, chained-CRC chunks, final
acknowledgement. Stores the file under its own root (refusing '..'), serves
one connection, then prints one JSON object with what happened.

Fault knobs: --no-challenge, --refuse-login, --bad-ack-crc, --bad-final,
--silent-after N (chunks), --close-after N (chunks), --slow SECONDS.
"""
import argparse
import json
import os
import socket
import struct
import sys
import time

from peercrc import crc16


def be16(v):
    return bytes([(v >> 8) & 0xFF, v & 0xFF])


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
    ap.add_argument('--port', type=int, required=True)
    ap.add_argument('--root', required=True)
    ap.add_argument('--user', default='')
    ap.add_argument('--password', default='')
    ap.add_argument('--key', default='3CA55E71920DE8', help='the seven login key bytes, hex')
    ap.add_argument('--no-challenge', action='store_true')
    ap.add_argument('--refuse-login', action='store_true')
    ap.add_argument('--bad-ack-crc', action='store_true')
    ap.add_argument('--bad-final', action='store_true')
    ap.add_argument('--silent-after', type=int, default=-1)
    ap.add_argument('--close-after', type=int, default=-1)
    ap.add_argument('--slow', type=float, default=0.0)
    ap.add_argument('--ready', help='file written once listening')
    a = ap.parse_args()
    K = bytes.fromhex(a.key)
    p = a.password.encode()
    result = {}

    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((a.host, a.port))
    ls.listen(1)
    if a.ready:
        open(a.ready, 'w').write('ready')
    ls.settimeout(120)
    s, _ = ls.accept()
    s.settimeout(120)
    try:
        if a.no_challenge:
            try:
                result['closed'] = s.recv(1) == b''
            except ConnectionError:
                result['closed'] = True
            raise StopIteration
        c = os.urandom(8)
        s.sendall(c)
        s1 = sum(c[0:4]) & 0xFF
        s2 = sum(c[4:8]) & 0xFF
        head = recv_exact(s, 2, a.slow)
        body = recv_exact(s, head[1], a.slow)
        n = head[1] - 8
        user = body[:n]
        crcs = [body[n + 2 * i] << 8 | body[n + 2 * i + 1] for i in range(4)]
        want = [crc16(bytes([K[0], c[0]]) + p + bytes([c[1]])),
                crc16(p + bytes([K[1], c[2], c[3]])),
                crc16(bytes([c[4]]) + p + bytes([K[2], c[5]])),
                crc16(bytes([K[3], c[6]]) + p + bytes([c[7]]))]
        result['user'] = user.decode()
        result['login_ok'] = crcs == want and user.decode() == a.user
        if a.refuse_login or not result['login_ok']:
            s.sendall(b'NO')
            raise StopIteration
        s.sendall(b'OK')
        h = recv_exact(s, 2, a.slow)
        rest = recv_exact(s, h[1], a.slow)
        header = h + rest[:-2]
        tick = header[2] << 8 | header[3]
        ident = header[4] << 8 | header[5]
        seq = header[6] << 8 | header[7]
        size = struct.unpack('<I', header[8:12])[0]
        remote = header[12:].decode()
        hcrc = rest[-2] << 8 | rest[-1]
        want = crc16(bytes([K[4], s1]) + header[2:12] + remote.encode() + bytes([K[5], s2]) + p)
        result.update({'id': ident, 'seq': seq, 'size': size, 'remote': remote, 'header_ok': hcrc == want})
        parts = [x for x in remote.replace('\\', '/').split('/') if x]
        if '..' in parts or not parts or not result['header_ok']:
            result['refused_path'] = '..' in parts
            s.sendall(b'\0\0')
            raise StopIteration
        ack = crc16(bytes([K[6], tick >> 8]) + p + bytes([tick & 0xFF]))
        if a.bad_ack_crc:
            ack ^= 0xFFFF
        s.sendall(be16(ack))
        prev = hcrc
        data = bytearray()
        chunks = 0
        ok = True
        while len(data) < size:
            if a.close_after >= 0 and chunks == a.close_after:
                raise StopIteration
            if a.silent_after >= 0 and chunks == a.silent_after:
                try:
                    while s.recv(4096):
                        pass
                except (ConnectionError, socket.timeout):
                    pass
                result['silent'] = True
                raise StopIteration
            lh = recv_exact(s, 4, a.slow)
            length = (lh[0] << 8 | lh[1]) - 4
            cseq = lh[2:4]
            if length < 0 or length > 498:
                ok = False
                break
            payload = recv_exact(s, length + 2, a.slow)
            chunk, ccrc = payload[:-2], payload[-2] << 8 | payload[-1]
            want = crc16(bytes([prev >> 8, s1]) + cseq + chunk + bytes([prev & 0xFF, s2]) + p)
            if ccrc != want:
                ok = False
                break
            prev = ccrc
            data += chunk
            chunks += 1
        result['chunks'] = chunks
        result['chunks_ok'] = ok
        final = prev ^ 0x1234 if a.bad_final else prev
        s.sendall(be16(final))
        if ok:
            target = os.path.join(a.root, *parts)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            open(target, 'wb').write(data)
            result['stored'] = target
    except StopIteration:
        pass
    except (EOFError, ConnectionError, socket.timeout) as e:
        result['error'] = str(e)
    finally:
        s.close()
        ls.close()
    print(json.dumps(result))
    sys.stdout.flush()
    return 0


if __name__ == '__main__':
    sys.exit(main())
