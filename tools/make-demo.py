#!/usr/bin/env python3
"""Writes the demo working directory: Device/devices.xml and Files/*.hex.

Usage: tools/make-demo.py [OUTDIR]     (default: examples/demo beside this script)

The output is deterministic: the same script always writes the same bytes, so the
committed demo can be checked with `tools/make-demo.py /tmp/x && diff -r /tmp/x examples/demo`.

The catalogue lists eight circuit-breaker trip devices; every device file carries
the same version byte at the version address, so the catalogue loads without a
message, and its CRC element holds the right checksum (no service password).
"""
import hashlib
import os
import sys

VERSION_BYTE = 0x23            # shown as "ver. 2.3"
TABLE_ADDRESS = 0x3F00         # where the image's address table goes (inside the base image's area)
VERSION_ADDRESS = 0x4004       # the version byte inside every device file
DEVICE_FILE_START = 0x4000
BASE_IMAGE = "base.hex"

# name, code text, icon, files
DEVICES = [
    ("Selectra TM-160 thermal-magnetic", "16", 1, ["tm160.hex"]),
    ("Selectra TM-250 thermal-magnetic", "25", 2, ["tm250.hex"]),
    ("Selectra EL-400 LI electronic", "40", 3, ["el400_main.hex", "el400_curves.hex"]),
    ("Selectra EL-630 LSI electronic", "63", 4, ["el630_main.hex", "el630_curves.hex"]),
    ("Selectra EL-1600 LSIG electronic", "160", 5, ["el1600_main.hex", "el1600_curves.hex", "el1600_earth.hex"]),
    ("Selectra MP-100 motor protection", "100", 6, ["mp100.hex"]),
    ("Selectra GP-800 generator protection", "80", 7, ["gp800_main.hex", "gp800_curves.hex"]),
    ("Selectra RC-63 residual current", "0x120", 8, ["rc63.hex"]),
]
LINK = ("19200", "none", "1")


def record(address, data, record_type=0):
    body = bytes([len(data), address >> 8, address & 0xFF, record_type]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + body.hex().upper() + "%02X" % checksum


def filler(label, index, length=16):
    """Deterministic bytes that look like code or tables."""
    return hashlib.sha256(("%s:%d" % (label, index)).encode()).digest()[:length]


def hex_text(records):
    return "".join(line + "\r\n" for line in records + [":00000001FF"])


def base_image():
    # Start-up code and the runtime, 0x0000 upwards; the address table area stays free.
    return hex_text([record(0x0000 + 16 * i, filler("base", i)) for i in range(96)])


def device_file(name, code, file_index, records):
    header = [ord("V"), ord("S"), code & 0xFF, (code >> 8) & 0xFF, VERSION_BYTE, file_index,
              records & 0xFF, 0x00] + list(filler(name, -1, 8))
    assert DEVICE_FILE_START + 4 == VERSION_ADDRESS
    lines = [record(DEVICE_FILE_START, header)]
    lines += [record(DEVICE_FILE_START + 16 * i, filler(name, i)) for i in range(1, records)]
    return hex_text(lines)


def checksum_step(checksum, text):
    h = 3132874868
    for b in text.encode("cp1252", errors="replace"):
        c = b - 256 if b > 127 else b
        h = (h + c * h) & 0xFFFFFFFF
    g = ~h & 0xFFFFFFFF
    return ((g ^ 0x5AB35CA7) * g + checksum + 1) & 0xFFFFFFFF


def catalogue():
    fed = [BASE_IMAGE, "%04X" % TABLE_ADDRESS, "%04X" % VERSION_ADDRESS] + list(LINK)
    devices = []
    for name, code, icon, files in DEVICES:
        fed += [name, code] + files + [str(icon)]
        devices.append(
            "  <device>\n"
            "    <name>%s</name>\n"
            "    <code>%s</code>\n" % (name, code)
            + "".join("    <file>%s</file>\n" % f for f in files)
            + "    <image>%d</image>\n"
            "  </device>\n" % icon)
    checksum = 0
    for text in fed:
        checksum = checksum_step(checksum, text)
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        "<!-- Demo catalogue of the KV550/M: written by tools/make-demo.py -->\n"
        "<Veltro>\n"
        "  <page0>%s</page0>\n"
        "  <addresses>\n"
        "    <table>%04X</table>\n"
        "    <version>%04X</version>\n"
        "  </addresses>\n"
        "  <port>\n"
        "    <baud>%s</baud>\n"
        "    <parity>%s</parity>\n"
        "    <stopbit>%s</stopbit>\n"
        "  </port>\n"
        % ((BASE_IMAGE, TABLE_ADDRESS, VERSION_ADDRESS) + LINK)
        + "".join(devices)
        + "  <CRC>%08X</CRC>\n"
        "</Veltro>\n" % checksum
    ).replace("\n", "\r\n")


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "examples", "demo")
    os.makedirs(os.path.join(out, "Device"), exist_ok=True)
    os.makedirs(os.path.join(out, "Files"), exist_ok=True)
    for old in os.listdir(os.path.join(out, "Files")):
        if old.endswith(".hex"):
            os.remove(os.path.join(out, "Files", old))
    write(os.path.join(out, "Device", "devices.xml"), catalogue())
    write(os.path.join(out, "Files", BASE_IMAGE), base_image())
    for name, code, _icon, files in DEVICES:
        code_value = int(code, 0)
        for index, f in enumerate(files):
            write(os.path.join(out, "Files", f), device_file(f, code_value, index + 1, 24 + 8 * index))


if __name__ == "__main__":
    main()
