#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_linebuffer: the cases of the line-buffer
table test, in the fuzzer's input format (see fuzz_linebuffer.cpp)."""

import os
import sys

CRLF, LF, AAB, CRLF2 = 0, 5, 6, 7


def encode(reads, limit=80, editing=True, line_end=CRLF, utf8=False):
    settings = (0 if editing else 1) | (line_end << 1) | (0x20 if utf8 else 0)
    head = bytes([settings, limit & 0xFF])
    if limit > 0xFF:
        head = bytes([settings | 0x10, limit & 0xFF, limit >> 8])
    body = b""
    for r in reads:
        assert 0 < len(r) < 256, "reads of 1..255 bytes"
        body += bytes([len(r)]) + r
    return head + body


x80 = b"x" * 80
cases = {
    "only_crlf": encode([b"\r\n"]),
    "cr_cr_lf": encode([b"abc\r\r\n"]),
    "lf_cr_lf": encode([b"abc\n\r\n"]),
    "lone_cr_lf": encode([b"ab\rcd\r\n", b"ab\ncd\r\n"]),
    "lf_then_crlf": encode([b"abc\n", b"def\r\n"]),
    "cr_lf_split": encode([b"abc\r", b"\ndef"]),
    "one_byte_reads": encode([b"h", b"i", b"\r", b"\n", b"x"]),
    "two_lines_and_start": encode([b"one\r\ntwo\r\nthr"]),
    "80_then_crlf": encode([x80, b"\r\n"]),
    "81_waiting": encode([x80 + b"y"]),
    "80_cr_then_lf": encode([x80 + b"\r", b"\n"]),
    "100_crlf_one_read": encode([b"z" * 100 + b"\r\n"]),
    "90_then_rest": encode([b"z" * 90, b"z" * 10 + b"\r\n"]),
    "line_then_81": encode([b"hello\r\n" + b"y" * 81]),
    "limit_after_editing": encode([b"y" * 81 + b"\b"]),
    "bs": encode([b"ab\bc\r\n", b"\bx\r\n", b"a\b\b\bx\r\n"]),
    "bs_later_read": encode([b"abc", b"\b\b\b\bz\r\n"]),
    "bs_after_line_end": encode([b"one\r\n\btwo\r\n"]),
    "bs_removes_cr": encode([b"ab\r\b\n", b"\r\n"]),
    "bs_leaves_cr_last": encode([b"xy\rz", b"\b\n"]),
    "bs_delivered_line": encode([b"a\r\n" + b"x" * 20, b"\b" * 25 + b"z\r\n"]),
    "tabs": encode([b"a\tb\r\n", b"abcdefgh\tX\r\n", b"ab\r\n\tX\r\n"]),
    "tab_after_partial": encode([b"ab\r\ncdefghijk", b"\tX"]),
    "tab_second_line": encode([b"ab\r\n\tX\r\n"]),
    "eleven_tabs": encode([b"\t" * 11]),
    "tabs_with_line_end": encode([b"\t" * 20 + b"\r\n"]),
    "long_read_edits": encode([b"a" * 50 + b"\b" + b"b" * 20 + b"\t\r\n"]),
    "del_nul_high": encode([b"a\x7fb\x00c\xe9\xff\r\n"]),
    "editing_off": encode([b"a\bb\tc\r\n", b"\t" * 11], editing=False),
    "lf_line_end": encode([b"one\rtwo\nthree\n"], line_end=LF),
    "aab_line_end": encode([b"xaaab", b"aab"], line_end=AAB),
    "crlfcrlf_line_end": encode([b"GET /\r\nHost: x\r\n\r", b"\nbody"], line_end=CRLF2),
    "long_line_pieces": encode([(b"ab\rcd\nefgh" * 30)[:250]] * 12 + [b"\r\ntail"], limit=4000),
    "utf8_bs": encode(["h\u00e9\b\u2713\b\U0001f600\bx\r\n".encode(), b"\xe2\x9c", b"\x93\b\r\n"], utf8=True),
    "utf8_tab": encode(["\u00e9\t\u4e2d\u2713\tX\r\n".encode(), b"\xe9\x80\x80\t\b\bY\r\n"], utf8=True),
    "utf8_stray_bs": encode([b"a\r\n\x80\x80\b", b"b\x80\x80\bc\r\n"], utf8=True),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out, exist_ok=True)
for name, data in cases.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(cases)} seeds in {out}")
