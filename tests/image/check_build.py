#!/usr/bin/env python3
"""Checks `crvuctl build` against the independent image builder, byte for byte.

Usage:
    check_build.py CRVUCTL [--cases N] [--seed S] [--select name|index] [--keep DIR] [-v]

For each case, generated from the seed so that a failure can be replayed, it writes a
working directory with a random catalogue (Device/devices.xml) and random Intel HEX
files (Files/), chooses a random configuration, and runs

    CRVUCTL build -o OUT DEVICE...

in that directory. The expected result comes from independent_build.py beside this
script, which is written from the rules and shares no code with the tool:
  - a built image: exit status 0 and OUT identical, byte for byte;
  - a refused build (checksum text or versions wrong, no service mode): exit status 1
    and no OUT file.
The cases cover CR LF and LF files, files without a final line end or with an empty
last line, lower-case hexadecimal, codes above 255, tables high in the address range,
one to seven files per device, devices chosen more than once, file names whose letter
case differs from the catalogue, names beyond ASCII, wrong checksums, inconsistent
versions and the service password; devices dropped for a missing file (positions count
them); and files spoiled after loading (a line that is no record, a bad checksum, a lost
end-of-file record), which must refuse the build.

--select index names devices by their 1-based position in the catalogue instead of
their names. --keep DIR keeps every case's directory under DIR (failed cases are
always kept, in a temporary directory that is printed). Exit status: 0 all cases
agree, 1 a case differs, 2 usage.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import independent_build as ib  # noqa: E402

ACCESS_CODE = "QM-RHOW-TKLN-ZPV"
NAME_EXTRAS = ["é", "Ü", "ß", "µ"]


def record(address, data, lower=False):
    line = ib.make_record(address, 0, "".join("%02X" % b for b in data))
    return line.lower() if lower else line


def hex_file(rng, version_address, version):
    """Lines of a device or base file; the first record holds the version byte, so that
    reading the version never reaches what follows (an empty last line, say)."""
    lower = rng.random() < 0.15
    start = version_address - rng.randrange(0, 4) if version_address >= 4 else version_address
    start = max(0, start)
    data = [rng.randrange(256) for _ in range(version_address - start)] + [version]
    data += [rng.randrange(256) for _ in range(rng.randrange(0, 8))]
    lines = [record(start, data, lower)]
    for _ in range(rng.randrange(0, 60)):
        n = rng.choice([1, 4, 16, 16, 16, 32])
        lines.append(record(rng.randrange(0, 0x10000 - n), [rng.randrange(256) for _ in range(n)], lower))
    lines.append(":00000001ff" if lower else ":00000001FF")
    if rng.random() < 0.1:
        lines.append("")  # a blank last line
    end = rng.choice(["\r\n", "\r\n", "\n"])
    text = end.join(lines)
    if rng.random() < 0.85:
        text += end
    return text.encode("ascii")


def random_case(rng, root):
    os.makedirs(os.path.join(root, "Device"))
    os.makedirs(os.path.join(root, "Files"))
    version_address = rng.randrange(0, 0x8000)
    version = rng.randrange(256)

    def write_file(name, data):
        path = os.path.join(root, "Files", *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    write_file("base.hex", hex_file(rng, version_address, version))
    xml = ['<?xml version="1.0" encoding="UTF-8"?>', "<Veltro>", "  <page0>base.hex</page0>"]
    table = rng.randrange(0, 0xFFE4)
    table_text = "%X" % table if rng.random() < 0.7 else "%x" % table
    xml.append("  <addresses><table>%s</table><version>%X</version></addresses>" % (table_text, version_address))
    if rng.random() < 0.5:
        xml.append("  <port><baud>%d</baud><parity>%s</parity><stopbit>1</stopbit></port>"
                   % (rng.choice([9600, 19200, 38400]), rng.choice(["none", "even", "odd"])))

    inconsistent = rng.random() < 0.12
    names = []
    device_count = rng.randrange(1, 9)
    odd_device = rng.randrange(device_count)
    for d in range(device_count):
        name = "Dev%d-%s" % (d, "".join(rng.choice("ABCDEFGHJK") for _ in range(3)))
        if rng.random() < 0.15:
            name += rng.choice(NAME_EXTRAS)
        names.append(name)
        r = rng.random()
        code = rng.randrange(0, 256) if r < 0.5 else rng.randrange(256, 0x1000) if r < 0.8 else rng.randrange(0x1000, 0xFFF8)
        code_text = ("0x%X" % code) if rng.random() < 0.2 else str(code)
        files = []
        for f in range(rng.choice([1, 1, 1, 2, 2, 3, 4, 7])):
            disk = "d%d_%d.hex" % (d, f)
            if rng.random() < 0.1:
                disk = "sub\\" + disk
            v = version + 1 if inconsistent and d == odd_device and f == 0 else version
            write_file(disk, hex_file(rng, version_address, v & 0xFF))
            catalogued = disk.upper() if rng.random() < 0.15 else disk
            files.append(catalogued)
        parts = ["<name>%s</name>" % name, "<code>%s</code>" % code_text,
                 "".join("<file>%s</file>" % f for f in files), "<image>%d</image>" % rng.randrange(9)]
        if rng.random() < 0.2:
            rng.shuffle(parts)  # the order of the children does not matter
        xml.append("  <device>%s</device>" % "".join(parts))
        if rng.random() < 0.1:
            xml.append("  <!-- a comment between devices -->")
        if rng.random() < 0.08:
            # Dropped while loading: it keeps its position all the same.
            xml.append("  <device><name>Gone%d</name><code>1</code><file>missing%d.hex</file><image>0</image></device>"
                       % (d, d))

    r = rng.random()
    password = ACCESS_CODE if r < 0.12 else ("not-the-code" if r < 0.18 else None)
    xml_body = "\n".join(xml)
    with open(os.path.join(root, "Device", "devices.xml"), "w", encoding="utf-8") as f:
        f.write(xml_body + "\n</Veltro>\n")
    # The right checksum text, unless this case is about a wrong one.
    checksum = ib.load_catalogue(root).checksum
    crc = "%08X" % checksum
    r = rng.random()
    if r < 0.08:
        crc = "%08X" % ((checksum + 1) & 0xFFFFFFFF)
    elif r < 0.12:
        crc = crc.lower()
    tail = "  <CRC>%s</CRC>\n" % crc
    if password is not None:
        tail += "  <password>%s</password>\n" % password
    with open(os.path.join(root, "Device", "devices.xml"), "w", encoding="utf-8") as f:
        f.write(xml_body + "\n" + tail + "</Veltro>\n")

    # A configuration of up to seven files; a device may come more than once.
    catalogue = ib.load_catalogue(root)
    if not catalogue.devices:
        raise RuntimeError("the generated catalogue has no device")
    chosen = []
    slots = 0
    while True:
        fitting = [i for i, dev in enumerate(catalogue.devices) if slots + len(dev.files) <= 7]
        if not fitting or (chosen and rng.random() < 0.3):
            break
        i = rng.choice(fitting)
        chosen.append(i)
        slots += len(catalogue.devices[i].files)
    if rng.random() < 0.1:
        spoil(rng, root, catalogue, [catalogue.devices[i] for i in chosen])
    return catalogue, chosen


def spoil(rng, root, catalogue, devices):
    """Spoils one file that the build reads, after loading has read the versions."""
    targets = [(catalogue.base_image, True)]
    for index, dev in enumerate(devices):
        targets += [(f, index < len(devices) - 1) for f in dev.files]
    name, drops_last = rng.choice(targets)
    path = ib.resolve(root, name)
    with open(path, "rb") as f:
        lines = ib.split_lines(f.read())
    how = rng.choice(["text", "checksum", "end"] if drops_last else ["text", "checksum"])
    if how == "end":
        lines = [l for l in lines if l and not ib.is_end_record(l)]
    else:
        data = [k for k, l in enumerate(lines) if l and not ib.is_end_record(l)]
        if not data:
            return
        k = rng.choice(data[1:] or data)
        if how == "text":
            lines[k] = rng.choice([b"hello world", b":0000000\x001FF", b"", lines[k] + b" "])
        else:
            last = lines[k][-1:]
            lines[k] = lines[k][:-1] + (b"0" if last != b"0" else b"1")
    with open(path, "wb") as f:
        f.write(b"".join(l + b"\r\n" for l in lines))


def run_case(crvuctl, seed, index, select, keep_root, verbose):
    rng = random.Random("%d-%d" % (seed, index))
    root = tempfile.mkdtemp(prefix="crvu-check-%d-" % index, dir=keep_root)
    catalogue, chosen = random_case(rng, root)
    devices = [catalogue.devices[i] for i in chosen]
    expected = ib.build_image(root, catalogue, devices)
    positions = [catalogue.listed.index(d) + 1 for d in devices]
    args = [str(p) for p in positions] if select == "index" else [d.name for d in devices]
    out = os.path.join(root, "KV550M.hex")
    proc = subprocess.run([crvuctl, "build", "-o", out] + args, cwd=root, capture_output=True, timeout=120)

    problem = None
    if expected is None:
        if proc.returncode != 1:
            problem = "expected a refused build (exit 1), got exit %d" % proc.returncode
        elif os.path.exists(out):
            problem = "a refused build left %s" % out
    elif proc.returncode != 0:
        problem = "expected exit 0, got %d" % proc.returncode
    else:
        want = b"".join(line + b"\r\n" for line in expected)
        with open(out, "rb") as f:
            got = f.read()
        if got != want:
            want_lines, got_lines = want.split(b"\r\n"), got.split(b"\r\n")
            at = next((i for i, (a, b) in enumerate(zip(want_lines, got_lines)) if a != b),
                      min(len(want_lines), len(got_lines)))
            problem = "image differs at line %d: expected %r, got %r (%d vs %d bytes)" % (
                at + 1, want_lines[at] if at < len(want_lines) else b"<end>",
                got_lines[at] if at < len(got_lines) else b"<end>", len(want), len(got))

    if problem:
        print("case %d (seed %d) in %s: %s" % (index, seed, root, problem))
        print("  command: %s build -o %s %s" % (crvuctl, out, " ".join(args)))
        if proc.stderr:
            print("  stderr: " + proc.stderr.decode("utf-8", "replace").strip().replace("\n", "\n          "))
        return False
    if verbose:
        print("case %d: %s, %d devices chosen" % (index, "refused" if expected is None else "built", len(chosen)))
    if keep_root is None:
        shutil.rmtree(root)
    return True


def main(argv):
    ap = argparse.ArgumentParser(description="Checks crvuctl build against the independent builder.")
    ap.add_argument("crvuctl")
    ap.add_argument("--cases", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--select", choices=("name", "index"), default="name")
    ap.add_argument("--keep")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args(argv)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    failed = sum(not run_case(os.path.abspath(args.crvuctl), args.seed, i, args.select, args.keep, args.verbose)
                 for i in range(args.cases))
    print("%d of %d cases agree" % (args.cases - failed, args.cases))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
