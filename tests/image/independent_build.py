#!/usr/bin/env python3
"""Builds the executable image of a KV550/M configuration, independently of the C++ code.

Written from the rules of the catalogue and the image, for checking `crvuctl build`
byte for byte. Standard library only; it imports nothing of ours.

Usage:
    independent_build.py WORKDIR [-o OUT] [--select name|index] DEVICE...

WORKDIR holds Device/devices.xml and Files/. Each DEVICE names a catalogue device by its
name (default) or by its 1-based position among the device elements of the catalogue,
taken or not (--select index); the order is the configuration order, and a device may be
named more than once.
Every line that goes into the image must be an Intel HEX record (':' and hexadecimal
digits, as many as the byte count says, a right checksum); the last line of the base image
and of the files of every device but the last is left out and must be the end-of-file
record; an empty last line passes both rules. Otherwise the build is refused.
The image is written to OUT (standard output when absent) with CR LF line ends.
Exit status: 0 built; 1 the build was refused or failed (the messages go to standard
error, one per line, as the tool shows them); 2 usage.

As a module: load_catalogue(workdir) -> Catalogue, build_image(catalogue, devices)
-> list of lines or None when refused (messages in catalogue.messages).
"""
import argparse
import os
import sys
import xml.etree.ElementTree as ET

ACCESS_CODE = "QM-RHOW-TKLN-ZPV"
FILE_NUMBER_ADDRESS = 0x8000
FREE_SLOT = 0xFFFF


# ---------------------------------------------------------------- text files

def split_lines(data):
    """Lines of a file's bytes: LF or CR LF ends removed, no empty line for a final end."""
    lines = []
    start = 0
    while start < len(data):
        end = data.find(b"\n", start)
        if end < 0:
            lines.append(data[start:])
            break
        line = data[start:end]
        if line.endswith(b"\r"):
            line = line[:-1]
        lines.append(line)
        start = end + 1
    return lines


def resolve(workdir, backslash_path):
    """'Files\\x.hex' -> a real path. Each part of the path whose exact name is missing
    is matched in its folder without regard to letter case. None when there is no such file."""
    path = workdir
    for part in backslash_path.split("\\"):
        exact = os.path.join(path, part)
        if os.path.exists(exact):
            path = exact
            continue
        try:
            matches = sorted(e for e in os.listdir(path) if e.lower() == part.lower())
        except OSError:
            return None
        if not matches:
            return None
        path = os.path.join(path, matches[0])
    return path if os.path.isfile(path) else None


def read_lines(workdir, backslash_path):
    path = resolve(workdir, backslash_path)
    if path is None:
        raise FileNotFoundError(backslash_path)
    with open(path, "rb") as f:
        return split_lines(f.read())


# ---------------------------------------------------------------- Intel HEX

def record_checksum(line):
    total = 0
    high = True
    for ch in line[1:]:
        v = int(ch, 16)
        total = (total + (16 * v if high else v)) % 256
        high = not high
    return (256 - total) % 256


def make_record(address, record_type, data):
    line = ":%02X%04X%02X%s" % (len(data) // 2, address, record_type, data)
    return line + "%02X" % record_checksum(line)


def is_record(line):
    if not line.startswith(b":") or len(line) < 11 or len(line) % 2 == 0:
        return False
    digits = line[1:]
    if any(c not in b"0123456789abcdefABCDEF" for c in digits):
        return False
    body = bytes.fromhex(digits.decode("ascii"))
    return len(line) == 11 + 2 * body[0] and sum(body) % 256 == 0


def is_end_record(line):
    return is_record(line) and len(line) == 11 and line[7:9] == b"01"


def lines_fault(lines, drops_last):
    """None when the file's lines may go into the image, else why not."""
    for k, line in enumerate(lines):
        last = k == len(lines) - 1
        if last and line == b"":
            return None
        if last and drops_last:
            return None if is_end_record(line) else "last line %d is not the end-of-file record" % (k + 1)
        if not is_record(line):
            return "line %d is not a record" % (k + 1)
    return None


def read_byte(lines, address):
    """The byte at address in a HEX file's lines, 0 when no valid record holds it."""
    for raw in lines:
        line = raw.decode("latin-1")
        count = int(line[1:3], 16)
        start = int(line[3:7], 16)
        data = line[9:9 + 2 * count]
        if len(line) < 9 + 2 * count:
            raise ValueError("line too short: %r" % line)
        if record_checksum(line) != 0:
            continue
        if start <= address <= start + count - 1:
            off = 2 * (address - start)
            return int(data[off:off + 2], 16)
    return 0


# ---------------------------------------------------------------- catalogue

def checksum_step(checksum, text_bytes):
    h = 3132874868
    for b in text_bytes:
        c = b - 256 if b > 127 else b
        h = (h + c * h) & 0xFFFFFFFF
    g = ~h & 0xFFFFFFFF
    return (((g ^ 0x5AB35CA7) * g) + checksum + 1) & 0xFFFFFFFF


def to_8bit(text):
    return text.encode("cp1252", errors="replace")


def to_int(text):
    """Decimal, or hexadecimal after a 0x prefix."""
    if text[:2].lower() == "0x":
        return int(text[2:], 16)
    return int(text, 10)


class Device:
    def __init__(self):
        self.name = ""
        self.code = 0
        self.files = []
        self.image = 0
        self.version = 0


class Catalogue:
    def __init__(self):
        self.devices = []
        self.listed = []  # every device element, in order: its Device, or None when dropped
        self.base_image = ""
        self.table_address = 0
        self.version_address = 0
        self.checksum = 0
        self.stored_checksum = ""
        self.password = ""
        self.versions_consistent = False
        self.service_mode = False
        self.messages = []


def local_name(tag):
    if not isinstance(tag, str):
        return None  # a comment
    return tag.rsplit("}", 1)[-1].rsplit(":", 1)[-1]


def text_of(element):
    return element.text or ""


def first_child(element, name):
    for child in element:
        if local_name(child.tag) == name:
            return child
    return None


def load_catalogue(workdir):
    cat = Catalogue()
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True))
    root = ET.parse(os.path.join(workdir, "Device", "devices.xml"), parser).getroot()
    if local_name(root.tag) != "Veltro":
        return cat

    def feed(text):
        cat.checksum = checksum_step(cat.checksum, to_8bit(text))

    for node in root:
        name = local_name(node.tag)
        if name == "page0":
            cat.base_image = "Files\\" + text_of(node)
            if resolve(workdir, cat.base_image) is None:
                cat.messages.append("Device file %s error !" % cat.base_image)
            feed(text_of(node))
        elif name == "device":
            load_device(workdir, cat, node, feed)
        elif name == "addresses":
            table = first_child(node, "table")
            if table is not None:
                cat.table_address = int("0x" + text_of(table), 16)
                feed(text_of(table))
            version = first_child(node, "version")
            if version is not None:
                cat.version_address = int("0x" + text_of(version), 16)
                feed(text_of(version))
        elif name == "port":
            for child_name in ("baud", "parity", "stopbit"):
                child = first_child(node, child_name)
                if child is not None:
                    feed(text_of(child))
        elif name == "CRC":
            cat.stored_checksum = text_of(node)
        elif name == "password":
            cat.password = text_of(node)

    if cat.password == ACCESS_CODE:
        cat.service_mode = True
        cat.messages.append("Password Correct!")
    elif cat.password:
        cat.messages.append("Wrong Password !")

    for dev in cat.devices:
        dev.version = read_byte(read_lines(workdir, dev.files[0]), cat.version_address)
        for f in dev.files[1:]:
            if read_byte(read_lines(workdir, f), cat.version_address) != dev.version:
                dev.version = -1
    cat.versions_consistent = True
    for dev in cat.devices[1:]:
        if dev.version != cat.devices[0].version:
            cat.messages.append("Device files have different versions !")
            cat.versions_consistent = False
            break
    return cat


def load_device(workdir, cat, node, feed):
    dev = Device()
    cat.listed.append(None)
    found = 0
    el = first_child(node, "name")
    if el is not None:
        dev.name = to_8bit(text_of(el)).decode("cp1252", errors="replace")
        found += 1
        feed(text_of(el))
    el = first_child(node, "code")
    if el is not None:
        dev.code = to_int(text_of(el))
        found += 1
        feed(text_of(el))
    children = list(node)
    first = next((i for i, c in enumerate(children) if local_name(c.tag) == "file"), None)
    if first is not None:
        found += 1
        i = first
        while i < len(children) and local_name(children[i].tag) == "file" and len(dev.files) < 7:
            dev.files.append("Files\\" + text_of(children[i]))
            feed(text_of(children[i]))
            i += 1
    el = first_child(node, "image")
    if el is not None:
        dev.image = to_int(text_of(el))
        found += 1
        feed(text_of(el))
    if found < 4:
        cat.messages.append("<device> tag error !")
        return
    for f in dev.files:
        if resolve(workdir, f) is None:
            cat.messages.append("Device file %s error ! (missing)" % f)
            return
    cat.devices.append(dev)
    cat.listed[-1] = dev


# ---------------------------------------------------------------- image

def build_image(workdir, cat, chosen):
    """chosen: Device objects in configuration order. None when refused."""
    digits = "%08X" % cat.checksum
    if not cat.service_mode and (digits != cat.stored_checksum or not cat.versions_consistent):
        if digits != cat.stored_checksum:
            cat.messages.append("Device file CRC error !")
        if not cat.versions_consistent:
            cat.messages.append("Device files have different versions !")
        return None

    base = read_lines(workdir, cat.base_image)
    fault = lines_fault(base, True)
    if fault:
        cat.messages.append("%s: %s" % (cat.base_image, fault))
        return None
    image = base[:-1]

    # The table lists every device file of the image; its first record takes whole
    # devices until it holds at least four entries, the second fills up to seven.
    entries = []
    for dev in chosen:
        entries.append([dev.code + j for j in range(len(dev.files))])
    first, rest, taken = [], [], 0
    for group in entries:
        (first if taken < 4 else rest).extend(group)
        taken += len(group)
    while len(first) < 4:
        first.append(FREE_SLOT)
    while len(first) + len(rest) < 7:
        rest.append(FREE_SLOT)
    if not rest:
        rest.append(FREE_SLOT)  # the second record always holds one entry at least

    def entry_text(number, value):
        return "%02X00%02X%02X" % (number, value & 0xFF, value >> 8)

    t1 = "".join(entry_text(k + 1, v) for k, v in enumerate(first))
    t2 = "".join(entry_text(len(first) + k + 1, v) for k, v in enumerate(rest))
    image.append(make_record(cat.table_address, 0, t1).encode())
    image.append(make_record(cat.table_address + 4 * len(first), 0, t2).encode())

    number = 0
    for index, dev in enumerate(chosen):
        last = index == len(chosen) - 1
        for f in dev.files:
            number += 1
            image.append(make_record(FILE_NUMBER_ADDRESS, 0, "%02X" % number).encode())
            lines = read_lines(workdir, f)
            fault = lines_fault(lines, not last)
            if fault:
                cat.messages.append("%s: %s" % (f, fault))
                return None
            image.extend(lines if last else lines[:-1])
    return image


def select(cat, names, how):
    chosen = []
    for n in names:
        if how == "index":
            dev = cat.listed[int(n) - 1]
            if dev is None:
                raise KeyError("the device at position %s was not taken" % n)
            chosen.append(dev)
        else:
            matches = [d for d in cat.devices if d.name == n]
            if not matches:
                raise KeyError("no device named %r" % n)
            chosen.append(matches[0])
    return chosen


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("workdir")
    ap.add_argument("-o", "--output")
    ap.add_argument("--select", choices=("name", "index"), default="name")
    ap.add_argument("devices", nargs="+")
    args = ap.parse_args(argv)
    cat = load_catalogue(args.workdir)
    image = build_image(args.workdir, cat, select(cat, args.devices, args.select))
    for m in cat.messages:
        print(m, file=sys.stderr)
    if image is None:
        return 1
    data = b"".join(line + b"\r\n" for line in image)
    if args.output:
        with open(args.output, "wb") as f:
            f.write(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
