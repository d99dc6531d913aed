#!/usr/bin/env python3
"""Generates mime/charset_tables.cpp, the built-in code-page tables of the charset converter.

Rerun from the repository root after changing this script, and commit both files:

    python3 mime/gen_charset_tables.py > mime/charset_tables.cpp

The code points come from the C library's own converter (iconv(3), called through ctypes), so
the tables follow the code pages as the system publishes them. Three choices differ on purpose:
ISO-8859-7 is the 1987 edition (0xA4, 0xA5 and 0xAA unassigned), CP895 is the Kamenicky code
page written out below (the C library has none), and unassigned bytes hold U+FFFD.
tests/mime/charset_tables_test.cpp checks the committed tables against the converter again.

A second set of tables serves charsets beyond the first 25: the Mac code pages that the C
library has no converter for, taken from Python's codecs (built from the published Apple
mappings), and code pages 437 and 850 from the C library, so that text in them still reads
right with the converter off.
"""

import ctypes
import ctypes.util
import errno
import sys

REPLACEMENT = 0xFFFD

# Table charsets in the order of TMimeChar 0 to 24, with the name the C library knows them by.
CHARSETS = [
    ("ISO_8859_1", "ISO-8859-1"), ("ISO_8859_2", "ISO-8859-2"), ("ISO_8859_3", "ISO-8859-3"),
    ("ISO_8859_4", "ISO-8859-4"), ("ISO_8859_5", "ISO-8859-5"), ("ISO_8859_6", "ISO-8859-6"),
    ("ISO_8859_7", "ISO-8859-7"), ("ISO_8859_8", "ISO-8859-8"), ("ISO_8859_9", "ISO-8859-9"),
    ("ISO_8859_10", "ISO-8859-10"), ("ISO_8859_13", "ISO-8859-13"),
    ("ISO_8859_14", "ISO-8859-14"), ("ISO_8859_15", "ISO-8859-15"),
    ("CP1250", "CP1250"), ("CP1251", "CP1251"), ("CP1252", "CP1252"), ("CP1253", "CP1253"),
    ("CP1254", "CP1254"), ("CP1255", "CP1255"), ("CP1256", "CP1256"), ("CP1257", "CP1257"),
    ("CP1258", "CP1258"), ("KOI8_R", "KOI8-R"), ("CP895", None), ("CP852", "CP852"),
]

# Charsets of the second set, in the order of ExtraTableCharsets in charset_internal.h: the
# TMimeChar name, then where the table comes from.
EXTRA_CHARSETS = [
    ("MACICE", "python", "mac_iceland"), ("MACCRO", "python", "mac_croatian"),
    ("MACRO", "python", "mac_romanian"), ("MACGR", "python", "mac_greek"),
    ("MACTU", "python", "mac_turkish"), ("CP437", "iconv", "CP437"), ("CP850", "iconv", "CP850"),
]

# ISO-8859-7:1987 left these unassigned; the 2003 edition put the euro, drachma and
# ypogegrammeni signs there.
ISO_8859_7_1987_UNASSIGNED = (0xA4, 0xA5, 0xAA)

# Kamenicky (CP895): 0x80 to 0xAD are its own, the rest is code page 437 with six changes.
CP895_OWN = [
    0x010C, 0x00FC, 0x00E9, 0x010F, 0x00E4, 0x010E, 0x0164, 0x010D,
    0x011B, 0x011A, 0x0139, 0x00CD, 0x013E, 0x013A, 0x00C4, 0x00C1,
    0x00C9, 0x017E, 0x017D, 0x00F4, 0x00F6, 0x00D3, 0x016F, 0x00DA,
    0x00FD, 0x00D6, 0x00DC, 0x0160, 0x013D, 0x00DD, 0x0158, 0x0165,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x0148, 0x0147, 0x016E, 0x00D4,
    0x0161, 0x0159, 0x0155, 0x0154, 0x00BC, 0x00A7,
]
CP895_CP437_CHANGES = {0xE1: 0x03B2, 0xE6: 0x03BC, 0xED: 0x2205, 0xF8: 0x2218, 0xF9: 0x00B7,
                       0xFA: 0x2219}

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv.restype = ctypes.c_size_t
_libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                        ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_char_p),
                        ctypes.POINTER(ctypes.c_size_t)]
_libc.iconv_close.argtypes = [ctypes.c_void_p]
_FAILED = ctypes.c_void_p(-1).value


def decode_byte(cd, byte):
    """The code point of one byte, or None when the converter rejects it."""
    _libc.iconv(cd, None, None, None, None)  # back to the initial state
    src = ctypes.create_string_buffer(bytes([byte]), 1)
    dst = ctypes.create_string_buffer(16)
    in_ptr = ctypes.c_char_p(ctypes.addressof(src))
    out_ptr = ctypes.c_char_p(ctypes.addressof(dst))
    in_left = ctypes.c_size_t(1)
    out_left = ctypes.c_size_t(len(dst))
    if _libc.iconv(cd, ctypes.byref(in_ptr), ctypes.byref(in_left), ctypes.byref(out_ptr),
                   ctypes.byref(out_left)) == ctypes.c_size_t(-1).value:
        if ctypes.get_errno() in (errno.EILSEQ, errno.EINVAL):
            return None
        raise OSError(ctypes.get_errno(), "iconv")
    # Stateful code pages hold a base letter back until they know no combining mark follows.
    _libc.iconv(cd, None, None, ctypes.byref(out_ptr), ctypes.byref(out_left))
    out = dst.raw[:len(dst) - out_left.value]
    if len(out) != 4:
        raise ValueError("byte 0x%02X does not map to exactly one character" % byte)
    code = int.from_bytes(out, "big")
    if code > 0xFFFF:
        raise ValueError("byte 0x%02X maps outside the 16-bit range" % byte)
    return code


def converter_table(name):
    cd = _libc.iconv_open(b"UTF-32BE", name.encode())
    if cd in (None, _FAILED):
        raise OSError("the C library cannot convert from " + name)
    try:
        return [decode_byte(cd, b) for b in range(0x80, 0x100)]
    finally:
        _libc.iconv_close(cd)


def build_table(value, name):
    if value == "CP895":
        table = CP895_OWN + converter_table("CP437")[len(CP895_OWN):]
        for byte, code in CP895_CP437_CHANGES.items():
            table[byte - 0x80] = code
    else:
        table = converter_table(name)
    if value == "ISO_8859_7":
        for byte in ISO_8859_7_1987_UNASSIGNED:
            table[byte - 0x80] = None
    return [REPLACEMENT if code is None else code for code in table]


def python_table(codec):
    table = []
    for byte in range(0x80, 0x100):
        try:
            text = bytes([byte]).decode(codec)
        except UnicodeDecodeError:
            table.append(REPLACEMENT)
            continue
        if len(text) != 1:
            raise ValueError("%s byte 0x%02X does not map to exactly one character" % (codec, byte))
        table.append(ord(text))
    return table


def extra_table(source, name):
    table = python_table(name) if source == "python" else converter_table(name)
    return [REPLACEMENT if code is None else code for code in table]


def write_table(out, value, table):
    out.write("    // %s: bytes 0x80 to 0xFF\n    {{\n" % value)
    for row in range(0, 128, 8):
        out.write("        " + ", ".join("0x%04X" % c for c in table[row:row + 8]) + ",\n")
    out.write("    }},\n")


def main():
    out = sys.stdout
    out.write("// Generated by mime/gen_charset_tables.py from the C library's converter and Python's\n"
              "// codecs; do not edit.\n")
    out.write("// Rerun: python3 mime/gen_charset_tables.py > mime/charset_tables.cpp\n")
    out.write('#include "mime/charset_internal.h"\n\n')
    out.write("namespace tarvex::charset_detail {\n\n")
    # The rows stay eight to a line, as written here.
    out.write("// clang-format off\n")
    out.write("const std::array<std::array<std::uint16_t, kTableSize>, kTableCharsetCount> "
              "kCodePageTables = {{\n")
    for value, name in CHARSETS:
        write_table(out, value, build_table(value, name))
    out.write("}};\n\n")
    out.write("const std::array<std::array<std::uint16_t, kTableSize>, kExtraTableCharsets.size()> "
              "kExtraCodePageTables = {{\n")
    for value, source, name in EXTRA_CHARSETS:
        write_table(out, value, extra_table(source, name))
    out.write("}};\n// clang-format on\n\n}  // namespace tarvex::charset_detail\n")


if __name__ == "__main__":
    main()
