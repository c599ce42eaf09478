"""Download time and idle cost of a runtime, beside their references (run by
bench/speed_bench.sh). Arguments: BIN_DIR BENCH_DIR."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN, HERE = sys.argv[1], sys.argv[2]
HOST, PORT = "127.0.77.4", 15704
REF_HOST, REF_PORT = "127.0.77.5", 15705
MB_HOST, MB_PORT = "127.0.77.6", 15706
FLOOR_HOST = "127.0.77.7"
IDLE_SECONDS = 10


def ticks(pid):
    """utime + stime of the process in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def switches(pid):
    """Times the process's threads were scheduled in (schedstat field 3)."""
    n = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                n += int(f.read().split()[2])
        except OSError:
            pass
    return n


def idle_cost(pid, seconds=IDLE_SECONDS):
    hz = os.sysconf("SC_CLK_TCK")
    t0, s0, w0 = ticks(pid), switches(pid), time.monotonic()
    time.sleep(seconds)
    t1, s1, w1 = ticks(pid), switches(pid), time.monotonic()
    wall = w1 - w0
    return 100.0 * (t1 - t0) / hz / wall, (s1 - s0) / wall


def start_runtime(root, image=None):
    os.makedirs(os.path.join(root, "System_Disk", "Orvane"), exist_ok=True)
    if image:
        subprocess.run([os.path.join(BIN, "z9img"), image, "-o",
                        os.path.join(root, "System_Disk", "Orvane", "z9.cod")], check=True)
    log = open(os.path.join(root, "runtime.log"), "w")
    p = subprocess.Popen([os.path.join(BIN, "z9runtime"), "--root", root, "--bind", HOST,
                          "/port=%d" % PORT], stdout=log, stderr=subprocess.STDOUT)
    for _ in range(100):
        try:
            socket.create_connection((HOST, PORT), 0.2).close()
            break
        except OSError:
            time.sleep(0.1)
    time.sleep(1.0)
    return p


def stop(p):
    p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def answer_every_piece(listener, done):
    """Reference server: answers each workbench frame with status 0 at once."""
    conn, _ = listener.accept()
    buf = b""
    while not done.is_set():
        data = conn.recv(65536)
        if not data:
            break
        buf += data
        while len(buf) >= 4:
            n = 4 + int.from_bytes(buf[2:4], "big")
            if len(buf) < n:
                break
            kind = buf[4]
            buf = buf[n:]
            conn.sendall(bytes([0x5A, 0x39, 0, 3, kind, 0, 0]))
    conn.close()


def time_download(host, port, path):
    t0 = time.monotonic()
    r = subprocess.run([os.path.join(BIN, "z9wb"), "--host", host, "--port", str(port),
                        "--timeout", "30000", "download", path, "1017", "bench"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return time.monotonic() - t0, r.stdout.strip().splitlines()[-1:] or [""]


def main():
    work = tempfile.mkdtemp()
    try:
        image = os.path.join(work, "big.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(1 << 20))
        print("== 1 MB download, 1017-byte pieces (s)")
        rt = start_runtime(os.path.join(work, "dl"))
        try:
            z9, z9_out = time_download(HOST, PORT, image)
        finally:
            stop(rt)
        lst = socket.socket()
        lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lst.bind((REF_HOST, REF_PORT))
        lst.listen(1)
        done = threading.Event()
        th = threading.Thread(target=answer_every_piece, args=(lst, done), daemon=True)
        th.start()
        ref, _ = time_download(REF_HOST, REF_PORT, image)
        done.set()
        lst.close()
        print("%-28s %8.3f   (%s)" % ("z9runtime", z9, z9_out[0]))
        print("%-28s %8.3f" % ("reference (answers at once)", ref))
        print("%-28s %8.1f" % ("ratio", z9 / ref if ref else 0))

        print("\n== idle, %d s each: CPU %% of one core, wake-ups per second" % IDLE_SECONDS)
        rows = []
        rt = start_runtime(os.path.join(work, "idle"))
        try:
            rows.append(("z9runtime, no application",) + idle_cost(rt.pid))
        finally:
            stop(rt)
        rt = start_runtime(os.path.join(work, "app"), os.path.join(HERE, "mbslave_bench.z9s"))
        try:
            rows.append(("z9runtime, 10 ms cycle app",) + idle_cost(rt.pid))
        finally:
            stop(rt)
        for name, argv in (("libmodbus server, waiting", ["z9_mbserver", MB_HOST, str(MB_PORT)]),
                           ("floor: bare 7 ms poll loop", ["idle_floor", FLOOR_HOST])):
            ref = subprocess.Popen([os.path.join(BIN, argv[0])] + argv[1:],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(0.5)
                rows.append((name,) + idle_cost(ref.pid))
            finally:
                stop(ref)
        for name, cpu, wake in rows:
            print("%-28s %8.3f %% %10.1f /s" % (name, cpu, wake))
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
