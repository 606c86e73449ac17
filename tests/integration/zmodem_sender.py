# A minimal file sender for the terminal's ZMODEM tests: offers one small file under any name
# (given in hex), so names no real sender would produce can reach the receiver.
import binascii, os, select, struct, sys

name = bytes.fromhex(sys.argv[1])
data = b"hostile\n"
ZDLE = 0x18


def esc(b):
    out = bytearray()
    for c in b:
        if c in (0x18, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x98):
            out += bytes([ZDLE, c ^ 0x40])
        else:
            out.append(c)
    return bytes(out)


def hex_header(t, p=b"\0\0\0\0"):
    h = bytes([t]) + p
    return b"**\x18B" + (h + struct.pack(">H", binascii.crc_hqx(h, 0))).hex().encode() + b"\r\x8a\x11"


def bin32_header(t, p=b"\0\0\0\0"):
    h = bytes([t]) + p
    return b"*\x18C" + esc(h + struct.pack("<I", binascii.crc32(h)))


def subpacket(b, end):
    return esc(b) + bytes([ZDLE, end]) + esc(struct.pack("<I", binascii.crc32(b + bytes([end]))))


seen = b""


def wait_for(t):
    global seen
    mark = b"\x18B%02x" % t
    while mark not in seen:
        if not select.select([0], [], [], 20)[0]:
            sys.exit(3)
        seen += os.read(0, 4096)
    seen = seen[seen.index(mark) + 3:]


out = os.fdopen(1, "wb", 0)
out.write(b"rz\r" + hex_header(0))
wait_for(1)
info = name + b"\0" + str(len(data)).encode() + b" 0 100644\0"
out.write(bin32_header(4, b"\0\0\0\x01") + subpacket(info, ord("k")))
wait_for(9)
out.write(bin32_header(10) + subpacket(data, ord("h")) + hex_header(11, struct.pack("<I", len(data))))
wait_for(1)
out.write(hex_header(8))
wait_for(8)
out.write(b"OO")
