"""The log parsers: what they accept, what they give, and the line they name when a
log is malformed."""

from __future__ import annotations

import numpy as np
import pytest

from pagestress_report import ReportError
from pagestress_report.logs import (
    bits_of_word,
    parse_error_summary,
    parse_info_log,
    parse_rate_log,
    parse_record,
    parse_time_log,
)

RATE_CASES = [
    ("header only", "touch write access\n", [], 0),
    ("header without newline", "touch write access", [], 0),
    ("lines", "touch write access\n1 2 3\n0 0 0\n40 5 45\n", [(1, 2, 3), (0, 0, 0), (40, 5, 45)], 0),
    ("large counts", "touch write access\n9007199254740993 0 1\n", [(9007199254740993, 0, 1)], 0),
    ("cut last line is dropped", "touch write access\n1 2 3\n4 5", [(1, 2, 3)], 1),
    ("whole last line without newline", "touch write access\n1 2 3\n4 5 6", [(1, 2, 3), (4, 5, 6)], 0),
]


@pytest.mark.parametrize("name,text,rows,cut", RATE_CASES, ids=[c[0] for c in RATE_CASES])
def test_rate_log_accepted(name: str, text: str, rows: list[tuple[int, int, int]], cut: int) -> None:
    log = parse_rate_log(text)
    got = list(zip(log.touch.tolist(), log.write.tolist(), log.access.tolist()))
    assert got == rows
    assert log.seconds == len(rows)
    assert log.cut_lines == cut
    assert log.touch.dtype == np.int64


RATE_BAD = [
    ("empty", "", 1),
    ("wrong header", "touch write\n1 2 3\n", 1),
    ("time log header", "atime\n5\n", 1),
    ("two numbers", "touch write access\n1 2 3\n1 2\n", 3),
    ("four numbers", "touch write access\n1 2 3 4\n", 2),
    ("negative", "touch write access\n1 -2 3\n", 2),
    ("tab separated", "touch write access\n1\t2\t3\n", 2),
    ("blank line", "touch write access\n1 2 3\n\n4 5 6\n", 3),
    ("text", "touch write access\nnan 2 3\n", 2),
    ("trailing space", "touch write access\n1 2 3 \n", 2),
    ("CRLF", "touch write access\r\n1 2 3\r\n", 1),
]


@pytest.mark.parametrize("name,text,line", RATE_BAD, ids=[c[0] for c in RATE_BAD])
def test_rate_log_refused_names_the_line(name: str, text: str, line: int) -> None:
    with pytest.raises(ReportError) as e:
        parse_rate_log(text, "x.access_rate.out")
    assert str(e.value).startswith(f"x.access_rate.out: line {line} ")
    assert "\n" not in str(e.value)


TIME_CASES = [
    ("header only", "atime\n", [], 0),
    ("values", "atime\n41000\n23\n0\n", [41000, 23, 0], 0),
    ("cut last line kept when whole", "atime\n41000\n23", [41000, 23], 0),
]


@pytest.mark.parametrize("name,text,values,cut", TIME_CASES, ids=[c[0] for c in TIME_CASES])
def test_time_log_accepted(name: str, text: str, values: list[int], cut: int) -> None:
    log = parse_time_log(text)
    assert log.cycles.tolist() == values
    assert log.cut_lines == cut


TIME_BAD = [
    ("empty", "", 1),
    ("rate header", "touch write access\n1 2 3\n", 1),
    ("two values on a line", "atime\n1 2\n", 2),
    ("negative", "atime\n5\n-3\n", 3),
    ("fraction", "atime\n5.5\n", 2),
    ("blank line", "atime\n5\n\n6\n", 3),
]


@pytest.mark.parametrize("name,text,line", TIME_BAD, ids=[c[0] for c in TIME_BAD])
def test_time_log_refused_names_the_line(name: str, text: str, line: int) -> None:
    with pytest.raises(ReportError) as e:
        parse_time_log(text, "t.out")
    assert str(e.value).startswith(f"t.out: line {line} ")


RECORD = (
    "Error: 812: VerifyRandom bad page 4 offset 2052 expected 0x1234abcd found 0x1234abcf xor 0x00000002"
    " reread 0x1234abcf stuck words 2 bits 3 virtual 0x7f12a0004804 physical 0x3c1f2804"
    " backing /temp/file.812:18436"
)


def test_record_line_gives_the_summary_shape() -> None:
    pid, record = parse_record(RECORD)  # type: ignore[misc]
    assert pid == 812
    assert record == {
        "checker": "VerifyRandom",
        "page": 4,
        "offset": 2052,
        "expected": "0x1234abcd",
        "found": "0x1234abcf",
        "xor": "0x00000002",
        "reread": "0x1234abcf",
        "state": "stuck",
        "words": 2,
        "bits": 3,
        "virtual": "0x7f12a0004804",
        "physical": "0x3c1f2804",
        "backing": "/temp/file.812:18436",
    }


@pytest.mark.parametrize(
    "line,checker,physical,backing",
    [
        (RECORD.replace("physical 0x3c1f2804", "physical unknown"), "VerifyRandom", None, "/temp/file.812:18436"),
        (RECORD.replace("backing /temp/file.812:18436", "backing anonymous"), "VerifyRandom", "0x3c1f2804", "anonymous"),
        (RECORD.replace("VerifyRandom", "VerifyNULL"), "VerifyNULL", "0x3c1f2804", "/temp/file.812:18436"),
        (RECORD.replace("/temp/file.812", "/mnt/my huge fs/file812"), "VerifyRandom", "0x3c1f2804",
         "/mnt/my huge fs/file812:18436"),
    ],
)
def test_record_line_variants(line: str, checker: str, physical: str | None, backing: str) -> None:
    parsed = parse_record(line)
    assert parsed is not None
    assert (parsed[1]["checker"], parsed[1]["physical"], parsed[1]["backing"]) == (checker, physical, backing)


@pytest.mark.parametrize(
    "line",
    [
        "Error: 812: VerifyRandom at page 4",
        RECORD.replace("0x1234abcd", "0x1234ABCD"),  # hex is lower case
        RECORD.replace("0x1234abcd", "0x234abcd"),  # expected is 8 digits
        RECORD.replace("stuck", "sticky"),
        RECORD.replace("VerifyRandom", "VerifyBogus"),
        RECORD.replace(" backing /temp/file.812:18436", ""),
        "Info: " + RECORD[7:],
    ],
)
def test_not_a_record(line: str) -> None:
    assert parse_record(line) is None


@pytest.mark.parametrize(
    "line,want",
    [
        (
            "Error: 9: VerifyFF 3 bad pages, 7 bad words, bits in error 0:2,5:4,31:1, physical 0x1000 to 0x9ff8",
            (9, "VerifyFF", {"bad_pages": 3, "bad_words": 7, "bits": {"0": 2, "5": 4, "31": 1},
                             "physical_low": "0x1000", "physical_high": "0x9ff8"}),
        ),
        (
            "Error: 9: VerifyCycle 1 bad pages, 1 bad words, bits in error 12:1, physical unknown",
            (9, "VerifyCycle", {"bad_pages": 1, "bad_words": 1, "bits": {"12": 1},
                                "physical_low": None, "physical_high": None}),
        ),
    ],
)
def test_error_summary_line(line: str, want: tuple[int, str, dict[str, object]]) -> None:
    assert parse_error_summary(line) == want


def test_info_log_collects_pids_records_and_failures() -> None:
    text = "\n".join(
        [
            "log info access",
            "Info: 100: Created worker thread for WRITE",
            "Info: 102: MemSize increase 0 to 4194304 bytes (4096 KB). Now 1024 pages.",
            "Info: 101: MemSize increase 0 to 4194304 bytes (4096 KB). Now 1024 pages.",
            "Error: 101: VerifyRandom at page 4",
            RECORD.replace("812", "101"),
            "Error: 101: VerifyRandom 1 bad pages, 2 bad words, bits in error 1:2, physical 0x3c1f2804 to 0x3c1f2804",
            RECORD.replace("812", "101").replace("bad page 4", "bad page 9"),
            "101: Return code: -13",
            "Info: SetThread 2. Now 2 threads.",
            "",
        ]
    )
    info = parse_info_log(text)
    assert info.pids == [100, 102, 101]
    assert info.failures == [(101, "Error: 101: VerifyRandom at page 4")]
    assert [(pid, n, r["page"]) for pid, n, r in info.records] == [(101, 0, 4), (101, 1, 9)]
    assert [(pid, n, s["bad_words"]) for pid, n, s in info.error_summaries] == [(101, 0, 2)]
    assert info.return_codes == [(101, -13)]


def test_info_log_needs_its_header() -> None:
    with pytest.raises(ReportError, match="not the header 'log info access'"):
        parse_info_log("Info: 1: x\n", "1.long_info.out")


@pytest.mark.parametrize("word,bits", [(0, []), (1, [0]), (0x80000001, [0, 31]), (0xF0, [4, 5, 6, 7])])
def test_bits_of_word(word: int, bits: list[int]) -> None:
    assert bits_of_word(word) == bits


# Lines of a real run (the aliasing test's library, pages 2 and 9 on one page of memory).
MARCH_LINE = ("Error: 13825: March bad page 9 element 2 up(r0,w1) offset 0 expected 0x00000000 found 0xffffffff"
              " xor 0xffffffff reread 0x00000000 transient words 1024 bits 32768 virtual 0x00007f9e5dd40000"
              " physical 0x0000000384c8c000 backing anonymous")
ADDR_LINE = ("Error: 13830: VerifyAddress bad page 2 holds page 9 offset 0 expected 0x5dd47000 found 0x5dd40000"
             " xor 0x00007000 reread 0x5dd40000 stuck words 512 bits 1536 virtual 0x00007f9e5dd47000"
             " physical unknown backing anonymous")


@pytest.mark.parametrize("line, pid, extra", [
    (MARCH_LINE, 13825, {"checker": "March", "page": 9, "element": "2 up(r0,w1)"}),
    (ADDR_LINE, 13830, {"checker": "VerifyAddress", "page": 2, "holds_page": 9}),
])
def test_records_of_march_and_verifyaddr_keep_their_note(line: str, pid: int, extra: dict) -> None:
    parsed = parse_record(line)
    assert parsed is not None
    assert parsed[0] == pid
    assert {k: parsed[1][k] for k in extra} == extra
    assert parsed[1]["offset"] == 0 and parsed[1]["backing"] == "anonymous"
